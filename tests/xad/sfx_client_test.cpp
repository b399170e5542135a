// Self-extracting archives: a zip, 7z or RAR archive after a PE or ELF
// stub lists and reads as the plain archive does; a program without an
// archive is left to the other clients; damage gives errors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/xadmaster.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Data;
using client_test::Le16;
using client_test::Le32;
using client_test::Le64;
using xad_test::ScratchDir;

// A 64-bit ELF header whose one program segment covers `image` bytes, padded
// to them.
std::string ElfStub(std::uint64_t image = 0x200)
{
    std::string h = "\x7F" "ELF";
    h += std::string{"\x02\x01\x01", 3} + std::string(9, '\0');
    h += Le16(2) + Le16(62) + Le32(1) + Le64(0x400000) + Le64(0x40) + Le64(0) + Le32(0);
    h += Le16(64) + Le16(56) + Le16(1) + Le16(64) + Le16(0) + Le16(0);
    h += Le32(1) + Le32(5) + Le64(0) + Le64(0x400000) + Le64(0x400000) + Le64(image) + Le64(image) + Le64(0x1000);
    h.resize(image, '\xC3');
    return h;
}

// A PE with one section whose raw data ends at `imageEnd`, padded to `size`
// bytes (a stub may claim more or less than it has).
std::string PeStub(std::uint32_t imageEnd = 0x400, std::size_t size = 0x400)
{
    std::string h = "MZ";
    h.resize(0x3C, '\0');
    h += Le32(0x40);
    h += std::string("PE\0\0", 4) + Le16(0x14C) + Le16(1) + Le32(0) + Le32(0) + Le32(0) + Le16(0) + Le16(0x102);
    h += std::string(".text\0\0\0", 8) + Le32(0x200) + Le32(0x1000) + Le32(imageEnd - 0x200) + Le32(0x200);
    h += std::string(16, '\0');
    h.resize(size, '\x90');
    return h;
}

std::string TrueStub()
{
    return xad_test::ReadFile("/bin/true");
}

struct Content {
    LONG error = -1;
    std::vector<std::pair<std::string, Data>> entries;
};

// What the worker makes of the file: the client that takes it, each entry's
// name and data.
Content Read(const std::string& path)
{
    client_test::Utf8Locale utf8;
    Content c;
    auto source = client_test::SourceOf(path);
    auto reader = xad::OpenArchive(*source, client_test::PasswordOf(nullptr), &c.error);
    if (!reader)
        return c;
    const xad::Directory& d = reader->Entries();
    for (std::uint32_t n = 1; n <= d.entries.size(); ++n) {
        Data data;
        if (!(d.entries[n - 1].flags & XADFIF_DIRECTORY))
            data = client_test::ReadEntry(*reader, n);
        c.entries.emplace_back(std::string(d.Name(d.entries[n - 1])), data);
    }
    return c;
}

class Sfx : public testing::Test {
protected:
    void SetUp() override
    {
        xad_test::WriteFile(dir_ / "a.txt", xad_test::SampleBytes(20000, 1));
        xad_test::WriteFile(dir_ / "b.bin", xad_test::SampleBytes(70000, 2));
    }
    // The archive made by `argv` (its name last but the files), or empty
    // when the tool is absent.
    std::string Make(const std::string& name, std::vector<std::string> argv)
    {
        if (!xad_test::HaveTool(argv[0].c_str()))
            return {};
        argv.push_back(dir_ / name);
        argv.insert(argv.end(), {"a.txt", "b.bin"});
        EXPECT_EQ(xad_test::Run(argv, dir_.path()), 0) << name;
        return dir_ / name;
    }
    std::string Zip() { return Make("plain.zip", {"zip", "-q", "-9"}); }
    std::string SevenZip() { return Make("plain.7z", {"7zz", "a", "-bd", "-t7z"}); }
    // `stub` followed by the bytes of `archive`.
    std::string Join(const std::string& name, const std::string& stub, const std::string& archive)
    {
        xad_test::WriteFile(dir_ / name, stub + xad_test::ReadFile(archive));
        return dir_ / name;
    }

    ScratchDir dir_;
};

// The same entries with the same bytes, whatever the stub and however far
// from the image's end the archive lies.
TEST_F(Sfx, ReadsAsThePlainArchive)
{
    std::string corpus = xad_test::CorpusDir();
    struct Case {
        const char* name;
        std::string stub;
        std::string archive;
    };
    std::vector<Case> cases = {
        {"zip-elf", ElfStub(), Zip()},
        {"zip-pe", PeStub(), Zip()},
        {"7z-pe", PeStub(), SevenZip()},
        {"7z-true", TrueStub(), SevenZip()},
        // An image end that lies: the archive is found by the search.
        {"7z-pe-past", PeStub(0x400, 0x1234), SevenZip()},
        {"zip-pe-beyond", PeStub(0x7FFFFFF0), Zip()},
        // Past the searched span, found where the image ends.
        {"7z-pe-large", PeStub(5u << 20, 5u << 20), SevenZip()},
    };
    if (!corpus.empty()) {
        cases.push_back({"rar4-pe", PeStub(), corpus + "/rar/sharpcompress_Rar4.rar"});
        cases.push_back({"rar5-elf", ElfStub(), corpus + "/rar5/sharpcompress_Rar5.none.rar"});
        cases.push_back({"rar5-true", TrueStub(), corpus + "/rar5/sharpcompress_Rar5.solid.rar"});
    }
    for (const Case& c : cases) {
        if (c.archive.empty())
            continue;
        Content plain = Read(c.archive);
        ASSERT_EQ(plain.error, XADERR_OK) << c.name;
        ASSERT_FALSE(plain.entries.empty()) << c.name;
        Content sfx = Read(Join(c.name, c.stub, c.archive));
        EXPECT_EQ(sfx.error, XADERR_OK) << c.name;
        EXPECT_EQ(sfx.entries, plain.entries) << c.name;
    }
}

// A zip whose offsets were adjusted to count from the file's start, as zip
// makes it with -A, reads as well as one appended unchanged.
TEST_F(Sfx, ZipWithAdjustedOffsets)
{
    std::string zip = Zip();
    XAD_REQUIRE_TOOL("zip");
    Content plain = Read(zip);
    std::string sfx = Join("adjusted.exe", PeStub(), zip);
    const std::string appended = xad_test::ReadFile(sfx);
    ASSERT_EQ(xad_test::Run({"zip", "-q", "-A", sfx}, dir_.path()), 0);
    ASSERT_NE(xad_test::ReadFile(sfx), appended) << "-A changed nothing";
    Content read = Read(sfx);
    EXPECT_EQ(read.error, XADERR_OK);
    EXPECT_EQ(read.entries, plain.entries);
}

// Signatures inside the stub's code, with no valid header behind them, are
// passed over for the archive after it.
TEST_F(Sfx, FalseSignaturesInTheStub)
{
    std::string archive = SevenZip();
    XAD_REQUIRE_TOOL("7zz");
    std::string stub = PeStub(0x400, 0x800);
    const std::string decoys = std::string("7z\xBC\xAF\x27\x1C\0\4", 8) + std::string(24, 'x') +
                               std::string("Rar!\x1A\x07\x00", 7) + std::string(20, 'y') +
                               std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(20, 'z') + "PK\3\4" +
                               std::string(40, 'w');
    stub.replace(0x200, decoys.size(), decoys);
    Content read = Read(Join("decoys.exe", stub, archive));
    EXPECT_EQ(read.error, XADERR_OK);
    EXPECT_EQ(read.entries, Read(archive).entries);
}

// A program without an archive, or one whose archive is damaged, is no
// self-extractor: the files go on to libarchive's bidding, which refuses
// them too, or fail reading their entries.
TEST_F(Sfx, StubsAloneAndDamage)
{
    for (const auto& [name, stub] : {std::pair{"elf", ElfStub()}, std::pair{"pe", PeStub()},
                                     std::pair{"true", TrueStub()}}) {
        xad_test::WriteFile(dir_ / name, stub);
        EXPECT_EQ(Read(dir_ / name).error, XADERR_FILETYPE) << name;
        EXPECT_EQ(xad_test::List(dir_ / name).error, XADERR_FILETYPE) << name;
    }
    std::string archive = SevenZip();
    XAD_REQUIRE_TOOL("7zz");
    const std::string stub = PeStub();
    const std::string bytes = xad_test::ReadFile(archive);
    // Cut short, a start header that fails its check, a flipped byte in the
    // packed data: errors, never the plain archive's entries.
    std::string cut = stub + bytes.substr(0, bytes.size() / 2);
    std::string header = stub + bytes;
    header[stub.size() + 20] ^= 0x55;
    std::string data = stub + bytes;
    data[stub.size() + 32 + 100] ^= 0x55;
    Content plain = Read(archive);
    for (const auto& [name, file] : {std::pair{"cut", cut}, std::pair{"header", header}, std::pair{"data", data}}) {
        xad_test::WriteFile(dir_ / name, file);
        Content read = Read(dir_ / name);
        bool failed = read.error != XADERR_OK;
        for (const auto& [entry, d] : read.entries)
            failed = failed || d.error != XADERR_OK;
        EXPECT_TRUE(failed) << name;
    }
}

// Through the library, as the program lists and unpacks: the samples of
// other people's self-extractors match their listings.
TEST(SfxCorpus, ListsAndUnpacks)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    struct Sample {
        const char* file;
        std::vector<std::string> names;
    };
    const Sample samples[] = {
        {"rar/test_read_format_rar_sfx.exe",
         {"test.txt", "testshortcut.lnk", "testdir/test.txt", "testdir/", "testemptydir/"}},
        {"rar5/test_read_format_rar5_sfx.exe", {"test.txt.txt"}},
        {"7z/test_read_format_7zip_sfx_pe.exe", {"test.txt.txt"}},
    };
    for (const Sample& s : samples) {
        xad_test::Listing listing = xad_test::List(corpus + "/" + s.file);
        ASSERT_EQ(listing.error, XADERR_OK) << s.file;
        EXPECT_EQ(listing.names, s.names) << s.file;
        for (ULONG n = 1; n <= listing.names.size(); ++n)
            EXPECT_EQ(xad_test::Extract(corpus + "/" + s.file, n, dir / ("out" + std::to_string(n))), XADERR_OK)
                << s.file << " " << n;
    }
}

}  // namespace
