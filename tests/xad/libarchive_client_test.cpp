// Formats read through libarchive, extracted through the whole library:
// zisofs files in ISO 9660 images, and hard links in tar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "xad/xadmaster.h"
#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

// Which entry of a listing has this name.
ULONG Number(const xad_test::Listing& listing, const std::string& name)
{
    for (ULONG i = 0; i < listing.names.size(); ++i) {
        if (listing.names[i] == name)
            return i + 1;
    }
    ADD_FAILURE() << name << " is not listed";
    return 0;
}

// xorriso compresses files with zisofs, which stores no block of zeros:
// blocks of zeros at a file's end, in its middle, a file of zeros only,
// and a file too small to compress read back whole.
TEST(Iso9660, ZisofsFilesReadWhole)
{
    XAD_REQUIRE_TOOL("xorriso");
    ScratchDir dir;
    const std::string text = xad_test::SampleBytes(100000, 4);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text.txt", text},
        {"zeros-after.bin", text.substr(0, 40000) + std::string(70000, '\0')},
        {"zeros-between.bin", text.substr(0, 40000) + std::string(100000, '\0') + text.substr(0, 30000)},
        {"zeros.bin", std::string(65536, '\0')},
        {"small.txt", "small\n"},
    };
    mkdir((dir / "tree").c_str(), 0755);
    for (const auto& [name, content] : files)
        xad_test::WriteFile(dir / "tree/" + name, content);
    const std::string image = dir / "zisofs.iso";
    ASSERT_EQ(xad_test::Run({"xorriso", "-outdev", image, "-map", dir / "tree", "/", "-set_filter_r", "--zisofs", "/",
                             "--"}),
              0);
    // The files are compressed: each starts with the zisofs signature.
    const std::string bytes = xad_test::ReadFile(image);
    int compressed = 0;
    for (std::size_t at = bytes.find("\x37\xE4\x53\x96\xC9\xDB\xD6\x07"); at != std::string::npos;
         at = bytes.find("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", at + 1))
        ++compressed;
    EXPECT_EQ(compressed, 4);

    xad_test::Listing listing = xad_test::List(image);
    ASSERT_EQ(listing.error, XADERR_OK);
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const ULONG n = Number(listing, name);
        ASSERT_NE(n, 0u);
        EXPECT_EQ(listing.sizes[n - 1], content.size());
        ASSERT_EQ(xad_test::Extract(image, n, dir / "out"), XADERR_OK);
        EXPECT_TRUE(xad_test::ReadFile(dir / "out") == content);
    }
}

// A tar header block: name, mode, owner, size, time, type and link target,
// with its checksum.
std::string TarHeader(const std::string& name, char type, std::size_t size, const std::string& link = {})
{
    std::string h(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    char octal[16];
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    std::snprintf(octal, sizeof octal, "%011zo", size);
    put(124, octal);
    put(136, "07346545000");
    put(148, "        ");
    h[156] = type;
    put(157, link);
    put(257, "ustar");
    put(263, "00");
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(octal, sizeof octal, "%06o", sum);
    h.replace(148, 7, octal, 7);
    return h;
}

std::string TarFile(const std::string& name, const std::string& data)
{
    return TarHeader(name, '0', data.size()) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string TarHardLink(const std::string& name, const std::string& target)
{
    return TarHeader(name, '1', 0, target);
}

// A hard link takes the data of the nearest entry before it that it names,
// as bsdtar finds it on the disk. Links that name each other, themselves,
// a later entry or none find no data: those entries fail, and nothing is
// written.
TEST(HardLinks, TakeTheDataOfTheEntryBeforeThemThatTheyName)
{
    ScratchDir dir;
    const std::string archive = dir / "links.tar";
    xad_test::WriteFile(archive, TarHardLink("a", "b") + TarHardLink("b", "a") + TarHardLink("self", "self") +
                                     TarFile("t", "target data\n") + TarHardLink("l1", "t") + TarHardLink("l2", "l1") +
                                     TarHardLink("l3", "l2") + TarHardLink("early", "late") +
                                     TarFile("late", "late data\n") + TarHardLink("gone", "nowhere") +
                                     TarFile("dup", "first\n") + TarHardLink("dup1", "dup") +
                                     TarFile("dup", "second\n") + TarHardLink("dup2", "dup") + std::string(1024, '\0'));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", ""},  {"b", ""},     {"self", ""},       {"t", "target data\n"}, {"l1", "target data\n"},
        {"l2", "target data\n"}, {"l3", "target data\n"}, {"early", ""}, {"late", "late data\n"},
        {"gone", ""}, {"dup", "first\n"}, {"dup1", "first\n"}, {"dup", "second\n"}, {"dup2", "second\n"},
    };
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), expected.size());
    for (ULONG n = 1; n <= expected.size(); ++n) {
        const auto& [name, data] = expected[n - 1];
        SCOPED_TRACE(name);
        EXPECT_EQ(listing.names[n - 1], name);
        const std::string out = dir / ("out" + std::to_string(n));
        if (data.empty()) {
            EXPECT_EQ(xad_test::Extract(archive, n, out), XADERR_ILLEGALDATA);
            EXPECT_FALSE(xad_test::PathExists(out));
        } else {
            EXPECT_EQ(xad_test::Extract(archive, n, out), XADERR_OK);
            EXPECT_EQ(xad_test::ReadFile(out), data);
        }
    }
}

}  // namespace
