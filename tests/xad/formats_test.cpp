// Archives made by real tools from one small tree: each format lists the
// tree and gives back its files.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "xad/detail/clients.h"
#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

struct FormatCase {
    const char* label;
    const char* tool;
    std::vector<std::string> command;  // "@" stands for the archive's path
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c)
{
    return out << c.label;
}

const std::string kReadme = "hello\n";

class Formats : public testing::TestWithParam<FormatCase> {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new ScratchDir;
        std::string tree = *scratch_ / "tree";
        mkdir(tree.c_str(), 0755);
        mkdir((tree + "/docs").c_str(), 0755);
        mkdir((tree + "/docs/deep").c_str(), 0755);
        xad_test::WriteFile(tree + "/readme.txt", kReadme);
        xad_test::WriteFile(tree + "/docs/guide.txt", xad_test::SampleBytes(3000, 1));
        xad_test::WriteFile(tree + "/docs/deep/data.bin", xad_test::SampleBytes(70000, 2));
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }

    static ScratchDir* scratch_;
};

ScratchDir* Formats::scratch_ = nullptr;

// Entry names with a trailing "/" for directories, a leading "./" dropped.
std::string Plain(std::string name)
{
    if (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    return name;
}

TEST_P(Formats, ListsTheTreeAndExtractsItsFiles)
{
    const FormatCase& c = GetParam();
    XAD_REQUIRE_TOOL(c.tool);
    std::string archive = *scratch_ / (std::string("archive-") + c.label + ".arc");
    std::vector<std::string> command;
    for (const std::string& part : c.command)
        command.push_back(part == "@" ? archive : part);
    ASSERT_EQ(xad_test::Run(command, *scratch_ / "tree"), 0) << "making the archive failed";

    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK) << xadGetErrorText(listing.error);
    const std::pair<std::string, std::string> files[] = {
        {"readme.txt", kReadme},
        {"docs/guide.txt", xad_test::SampleBytes(3000, 1)},
        {"docs/deep/data.bin", xad_test::SampleBytes(70000, 2)},
    };
    ScratchDir out;
    for (const auto& [name, content] : files) {
        auto it = std::find_if(listing.names.begin(), listing.names.end(),
                               [&](const std::string& n) { return Plain(n) == name; });
        ASSERT_NE(it, listing.names.end()) << name << " is not listed";
        auto index = static_cast<ULONG>(it - listing.names.begin());
        EXPECT_EQ(listing.flags[index] & (XADFIF_DIRECTORY | XADFIF_LINK), 0u) << name;
        EXPECT_EQ(listing.sizes[index], content.size()) << name;
        std::string target = out / std::to_string(index + 1);
        ASSERT_EQ(xad_test::Extract(archive, index + 1, target), XADERR_OK) << name;
        EXPECT_EQ(xad_test::ReadFile(target), content) << name;
    }
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
        std::string plain = Plain(listing.names[i]);
        if (plain == "docs/" || plain == "docs/deep/") {
            EXPECT_TRUE(listing.flags[i] & XADFIF_DIRECTORY) << plain;
        }
        bool directory = listing.flags[i] & XADFIF_DIRECTORY;
        EXPECT_EQ(listing.names[i].back() == '/', directory) << listing.names[i];
    }
}

const std::vector<std::string> kTree = {"readme.txt", "docs"};

std::vector<std::string> Cmd(std::initializer_list<std::string> head, bool tree = true)
{
    std::vector<std::string> command(head);
    if (tree)
        command.insert(command.end(), kTree.begin(), kTree.end());
    return command;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Formats,
    testing::Values(
        FormatCase{"zip-deflate", "zip", Cmd({"zip", "-qrX", "@"})},
        FormatCase{"zip-stored", "zip", Cmd({"zip", "-qrX0", "@"})},
        FormatCase{"zip-bzip2", "zip", Cmd({"zip", "-qrX", "-Z", "bzip2", "@"})},
        FormatCase{"zip-lzma", "7zz", Cmd({"7zz", "a", "-bd", "-tzip", "-mm=LZMA", "@"})},
        FormatCase{"zip-xz", "7zz", Cmd({"7zz", "a", "-bd", "-tzip", "-mm=XZ", "@"})},
        FormatCase{"zip-by-bsdtar", "bsdtar", Cmd({"bsdtar", "--format", "zip", "-cf", "@"})},
        FormatCase{"7z-solid", "7zz", Cmd({"7zz", "a", "-bd", "-t7z", "-ms=on", "@"})},
        FormatCase{"7z-nonsolid", "7zz", Cmd({"7zz", "a", "-bd", "-t7z", "-ms=off", "@"})},
        FormatCase{"7z-ppmd", "7zz", Cmd({"7zz", "a", "-bd", "-t7z", "-m0=PPMd", "@"})},
        FormatCase{"7z-bzip2", "7zz", Cmd({"7zz", "a", "-bd", "-t7z", "-m0=BZip2", "@"})},
        FormatCase{"tar", "bsdtar", Cmd({"bsdtar", "-cf", "@"})},
        FormatCase{"tar-gnu", "bsdtar", Cmd({"bsdtar", "--format", "gnutar", "-cf", "@"})},
        FormatCase{"tar-gzip", "bsdtar", Cmd({"bsdtar", "-czf", "@"})},
        FormatCase{"tar-bzip2", "bsdtar", Cmd({"bsdtar", "-cjf", "@"})},
        FormatCase{"tar-xz", "bsdtar", Cmd({"bsdtar", "-cJf", "@"})},
        FormatCase{"tar-zstd", "bsdtar", Cmd({"bsdtar", "--zstd", "-cf", "@"})},
        FormatCase{"tar-lzip", "bsdtar", Cmd({"bsdtar", "--lzip", "-cf", "@"})},
        FormatCase{"cpio-newc", "bsdtar", Cmd({"bsdtar", "--format", "newc", "-cf", "@"})},
        FormatCase{"cpio-odc", "bsdtar", Cmd({"bsdtar", "--format", "odc", "-cf", "@"})},
        FormatCase{"iso9660", "bsdtar", Cmd({"bsdtar", "--format", "iso9660", "-cf", "@"})},
        FormatCase{"xar", "bsdtar", Cmd({"bsdtar", "--format", "xar", "-cf", "@"})},
        FormatCase{"7z-by-bsdtar", "bsdtar", Cmd({"bsdtar", "--format", "7zip", "-cf", "@"})},
        FormatCase{"lha", "jlha", Cmd({"jlha", "cq", "@", "readme.txt", "docs/guide.txt", "docs/deep/data.bin"}, false)},
        FormatCase{"odt", "python3",
                   {"python3", "-c",
                    "import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                    "z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')\n"
                    "for n in ('readme.txt', 'docs/guide.txt', 'docs/deep/data.bin'):\n"
                    "    z.write(n, n, zipfile.ZIP_DEFLATED)\n"
                    "z.close()\n",
                    "@"}}),
    [](const testing::TestParamInfo<FormatCase>& info) {
        std::string name = info.param.label;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Content decides, not the name.
TEST(Recognition, FormatFollowsContentNotName)
{
    XAD_REQUIRE_TOOL("zip");
    XAD_REQUIRE_TOOL("bsdtar");
    ScratchDir dir;
    xad_test::WriteFile(dir / "a.txt", "A\n");
    ASSERT_EQ(xad_test::Run({"zip", "-q", dir / "zip-named.tar", "a.txt"}, dir.path()), 0);
    ASSERT_EQ(xad_test::Run({"bsdtar", "-czf", dir / "tgz-named.zip", "a.txt"}, dir.path()), 0);
    for (const char* name : {"zip-named.tar", "tgz-named.zip"}) {
        xad_test::Listing listing = xad_test::List(dir / name);
        ASSERT_EQ(listing.error, XADERR_OK) << name;
        EXPECT_EQ(listing.names, std::vector<std::string>{"a.txt"}) << name;
        ASSERT_EQ(xad_test::Extract(dir / name, 1, dir / "out"), XADERR_OK);
        EXPECT_EQ(xad_test::ReadFile(dir / "out"), "A\n");
    }
}

// libarchive has no deflate64; the entry says so instead of failing silently.
TEST(Recognition, MissingMethodIsNotSupported)
{
    XAD_REQUIRE_TOOL("7zz");
    ScratchDir dir;
    xad_test::WriteFile(dir / "a.txt", xad_test::SampleBytes(20000, 3));
    ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", "-mm=Deflate64", dir / "d64.zip", "a.txt"}, dir.path()), 0);
    ASSERT_EQ(xad_test::List(dir / "d64.zip").error, XADERR_OK);
    EXPECT_EQ(xad_test::Extract(dir / "d64.zip", 1, dir / "out"), XADERR_NOTSUPPORTED);
    EXPECT_FALSE(xad_test::PathExists(dir / "out"));
}

}  // namespace

// The zip end record is found behind a comment of any length, a zip64 one
// through its locator just before it.
TEST(Recognition, ZipEndRecordBehindAnyComment)
{
    XAD_REQUIRE_TOOL("python3");
    static const char* const kMakeZip = R"(
import sys, zipfile
path, comment, zip64 = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
if zip64:
    zipfile.ZIP_FILECOUNT_LIMIT = 0  # end records in zip64 form even for one entry
with zipfile.ZipFile(path, "w") as z:
    z.writestr("a.txt", "A\n")
    z.comment = b"PK\x05\x06"[:2] + b"c" * (comment - 2) if comment >= 2 else b"c" * comment
if zip64:
    # Leave the zip64 records as the only ones that hold the directory.
    data = bytearray(open(path, "rb").read())
    end = len(data) - 22 - comment
    data[end + 8:end + 20] = b"\xff" * 12
    open(path, "wb").write(data)
)";
    ScratchDir dir;
    for (const char* zip64 : {"0", "1"}) {
        for (int comment : {0, 990, 1002, 1010, 5000, 65535}) {
            const std::string label = std::string(zip64) + "/" + std::to_string(comment);
            const std::string archive = dir / "c.zip";
            ASSERT_EQ(xad_test::Python(kMakeZip, {archive, std::to_string(comment), zip64}), 0) << label;
            // The zip client itself takes it, not a later one.
            xad::Source source(open(archive.c_str(), O_RDONLY | O_CLOEXEC), nullptr);
            LONG error = XADERR_OK;
            auto reader = xad::kZipClient.open(source, xad::Password{}, &error);
            ASSERT_NE(reader, nullptr) << label;
            EXPECT_EQ(reader->Entries().entries.size(), 1u) << label;
            xad_test::Listing listing = xad_test::List(archive);
            ASSERT_EQ(listing.error, XADERR_OK) << label;
            EXPECT_EQ(listing.names, std::vector<std::string>{"a.txt"}) << label;
            ASSERT_EQ(xad_test::Extract(archive, 1, dir / "out"), XADERR_OK) << label;
            EXPECT_EQ(xad_test::ReadFile(dir / "out"), "A\n") << label;
        }
    }
}
