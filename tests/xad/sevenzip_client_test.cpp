// The 7z client: its own reading of the header against libarchive's
// listing of the whole archive, the data read through both, the archives it
// leaves to libarchive, and damage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/detail/sevenzip_coders.h"
#include "xad/xadmaster.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Data;
using client_test::Opened;
using client_test::PasswordOf;
using client_test::ReadEntry;
using client_test::SourceOf;
using client_test::Utf8Locale;

using xad_test::ScratchDir;

// ---- Reading through the client and through libarchive alone ----------

Opened OpenOurs(const std::string& path, const char* password = nullptr)
{
    Opened o;
    o.source = SourceOf(path);
    o.reader = xad::kSevenZipClient.open(*o.source, PasswordOf(password), &o.error);
    return o;
}

Opened OpenWhole(const std::string& path, const char* password = nullptr)
{
    Opened o;
    o.source = SourceOf(path);
    o.reader = xad::OpenWithLibarchive(*o.source, PasswordOf(password), xad::LibarchiveStream::Formats::SevenZip,
                                       {}, &o.error);
    return o;
}

// Whether the client reads the directory itself rather than leaving the
// archive to libarchive.
LONG ReadsItself(const std::string& path)
{
    auto source = SourceOf(path);
    xad::Directory d;
    return xad::ReadSevenZipDirectory(*source, &d);
}

std::string Describe(const xad::Directory& d, const xad::WorkerEntry& e)
{
    std::ostringstream out;
    out << d.Name(e) << " flags " << e.flags << " size " << e.size << (e.sizeKnown ? "" : "?") << " mtime "
        << e.mtime << "." << e.mtimeNanos << " mode " << std::oct << e.mode << std::dec << " link '" << d.Link(e)
        << "' crc " << e.hasCrc32;
    return out.str();
}

constexpr std::size_t kCompared = 1u << 20;

// The client lists what libarchive lists, fails as it fails, and every
// entry reads the same through both, in order and backwards.
void ExpectSameAsLibarchive(const std::string& path, const char* password = nullptr)
{
    SCOPED_TRACE(path);
    Opened ours = OpenOurs(path, password);
    Opened whole = OpenWhole(path, password);
    ASSERT_EQ(ours.error, whole.error);
    if (whole.error != XADERR_OK)
        return;
    const xad::Directory& a = ours.reader->Entries();
    const xad::Directory& b = whole.reader->Entries();
    EXPECT_EQ(a.archiveFlags, b.archiveFlags);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    std::vector<Data> expected;
    for (std::uint32_t n = 1; n <= a.entries.size(); ++n) {
        EXPECT_EQ(Describe(a, a.entries[n - 1]), Describe(b, b.entries[n - 1])) << "entry " << n;
        expected.push_back(ReadEntry(*whole.reader, n, kCompared));
        EXPECT_EQ(ReadEntry(*ours.reader, n, kCompared), expected.back()) << "entry " << n;
    }
    for (auto n = static_cast<std::uint32_t>(a.entries.size()); n >= 1; --n)
        EXPECT_EQ(ReadEntry(*ours.reader, n, kCompared), expected[n - 1]) << "entry " << n << " read backwards";
}

Opened OpenDecoding(const std::string& path, const char* password = nullptr)
{
    Opened o;
    o.source = SourceOf(path);
    o.reader = xad::OpenSevenZipDecoding(*o.source, PasswordOf(password), &o.error);
    return o;
}

// Every entry of the archive, read through our own coders, is the file or
// directory of its name in `tree`, and the tree holds nothing else.
void ExpectSameAsTree(const std::string& archive, const char* password, const std::string& tree)
{
    SCOPED_TRACE(archive);
    Opened ours = OpenDecoding(archive, password);
    ASSERT_EQ(ours.error, XADERR_OK);
    const xad::Directory& d = ours.reader->Entries();
    std::size_t inTree = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(tree)) {
        (void)item;
        ++inTree;
    }
    EXPECT_EQ(d.entries.size(), inTree);
    for (std::uint32_t n = 1; n <= d.entries.size(); ++n) {
        const xad::WorkerEntry& e = d.entries[n - 1];
        std::string path = tree + "/" + std::string(d.Name(e));
        if (e.flags & XADFIF_DIRECTORY)
            EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
        else
            EXPECT_EQ(ReadEntry(*ours.reader, n), (Data{XADERR_OK, xad_test::ReadFile(path)})) << path;
    }
}

// What 7zz itself extracts with the password.
void ExpectSameAsSevenZip(const std::string& archive, const char* password, const ScratchDir& dir)
{
    std::string out = dir / std::filesystem::path(archive).filename().string();
    ASSERT_EQ(xad_test::Run({"7zz", "x", "-bd", "-y", std::string("-p") + password, "-o" + out, archive}), 0);
    ExpectSameAsTree(archive, password, out);
}

// Without the password or with a wrong one, an encrypted header lists
// nothing and encrypted data reads as nothing but XADERR_PASSWORD.
void ExpectPasswordRefused(const std::string& archive)
{
    SCOPED_TRACE(archive);
    for (const char* password : {static_cast<const char*>(nullptr), "wrong", ""}) {
        SCOPED_TRACE(password ? password : "no password");
        Opened ours = OpenOurs(archive, password);
        if (ours.error == XADERR_PASSWORD)
            continue;  // an encrypted header
        ASSERT_EQ(ours.error, XADERR_OK);
        const xad::Directory& d = ours.reader->Entries();
        int refused = 0;
        for (std::uint32_t n = 1; n <= d.entries.size(); ++n) {
            const xad::WorkerEntry& e = d.entries[n - 1];
            if (!(e.flags & XADFIF_CRYPTED) || e.size == 0)
                continue;
            EXPECT_EQ(ReadEntry(*ours.reader, n).error, XADERR_PASSWORD) << d.Name(e);
            ++refused;
        }
        EXPECT_GT(refused, 0);
    }
}

// Our own coders read what libarchive reads, or say they do not know the
// method.
void ExpectOwnCodersAsLibarchive(const std::string& archive)
{
    SCOPED_TRACE(archive);
    Opened ours = OpenDecoding(archive);
    Opened whole = OpenWhole(archive);
    if (ours.error != XADERR_OK || whole.error != XADERR_OK)
        return;  // headers ours does not take are compared above
    ASSERT_EQ(ours.reader->Entries().entries.size(), whole.reader->Entries().entries.size());
    for (std::uint32_t n = 1; n <= ours.reader->Entries().entries.size(); ++n) {
        Data mine = ReadEntry(*ours.reader, n, kCompared);
        Data theirs = ReadEntry(*whole.reader, n, kCompared);
        if (mine.error == XADERR_NOTSUPPORTED || theirs.error == XADERR_NOTSUPPORTED)
            continue;  // zstd is libarchive's alone, deflate with PowerPC branches ours
        EXPECT_EQ(mine, theirs) << "entry " << n;
    }
}

// ---- Archives made from known bytes -----------------------------------

std::string Le(std::uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The format's variable-length number.
std::string Num(std::uint64_t v)
{
    int n = 0;
    while (n < 8 && v >= (std::uint64_t{1} << (7 * (n + 1))))
        ++n;
    unsigned first = n == 8 ? 0xFF : ((0xFF00u >> n) & 0xFF) | static_cast<unsigned>(v >> (8 * n));
    return static_cast<char>(first) + Le(v, n);
}

std::uint32_t Crc(std::string_view s)
{
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::uint64_t Le64Of(const std::string& s, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string Bits(const std::vector<bool>& bits)
{
    std::string s((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            s[i / 8] = static_cast<char>(s[i / 8] | (0x80 >> (i % 8)));
    return s;
}

std::string Property(unsigned char id, const std::string& data) { return static_cast<char>(id) + Num(data.size()) + data; }

struct File {
    std::string name;  // ASCII
    std::string data;
    bool directory = false;
    std::uint32_t attributes = 0;  // 0: none stored
    std::uint64_t mtime = 0;       // FILETIME, 0: none stored
};

// A 7z archive with a plain header and one solid copy folder.
std::string SevenZip(const std::vector<File>& files, std::uint64_t claimedFiles = 0)
{
    std::string packed;
    std::size_t streams = 0;
    std::vector<bool> emptyStream, emptyFile;
    bool anyEmpty = false;
    for (const File& f : files) {
        bool empty = f.data.empty();
        emptyStream.push_back(empty);
        anyEmpty = anyEmpty || empty;
        if (empty) {
            emptyFile.push_back(!f.directory);
        } else {
            ++streams;
            packed += f.data;
        }
    }
    // The sizes written are those of all streams but the last.
    std::string substreamSizes;
    {
        std::size_t seen = 0;
        for (const File& f : files) {
            if (f.data.empty())
                continue;
            if (++seen < streams)
                substreamSizes += Num(f.data.size());
        }
    }
    std::string h(1, '\x01');
    if (streams > 0) {
        h += '\x04';
        h += "\x06" + Num(0) + Num(1) + "\x09" + Num(packed.size()) + '\0';
        h += "\x07\x0B" + Num(1) + '\0' + Num(1) + "\x01" + '\0' + "\x0C" + Num(packed.size()) + '\0';
        h += "\x08\x0D" + Num(streams);
        if (streams > 1)
            h += "\x09" + substreamSizes;
        h += '\0';
        h += '\0';
    }
    h += '\x05' + Num(claimedFiles ? claimedFiles : files.size());
    if (anyEmpty) {
        h += Property(0x0E, Bits(emptyStream));
        h += Property(0x0F, Bits(emptyFile));
    }
    std::string names(1, '\0');
    for (const File& f : files) {
        for (char c : f.name)
            names += std::string{c, '\0'};
        names += std::string(2, '\0');
    }
    h += Property(0x11, names);
    std::vector<bool> hasTime, hasAttributes;
    std::string times, attributes;
    for (const File& f : files) {
        hasTime.push_back(f.mtime != 0);
        if (f.mtime)
            times += Le(f.mtime, 8);
        hasAttributes.push_back(f.attributes != 0);
        if (f.attributes)
            attributes += Le(f.attributes, 4);
    }
    h += Property(0x14, std::string(1, '\0') + Bits(hasTime) + '\0' + times);
    bool allAttributes = std::find(hasAttributes.begin(), hasAttributes.end(), false) == hasAttributes.end();
    h += Property(0x15, allAttributes ? "\x01" + std::string(1, '\0') + attributes
                                      : std::string(1, '\0') + Bits(hasAttributes) + '\0' + attributes);
    h += '\0';
    h += '\0';
    std::string start = Le(packed.size(), 8) + Le(h.size(), 8) + Le(Crc(h), 4);
    return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + Le(Crc(start), 4) + start + packed + h;
}

// FILETIME of a Unix time and 100 ns ticks.
constexpr std::uint64_t FileTime(std::int64_t seconds, std::uint64_t ticks = 0)
{
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000 + ticks;
}

// ---- The differential tests ---------------------------------------------

TEST(SevenZipClient, CorpusReadsAsLibarchiveReadsIt)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::error_code ignored;
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus + "/7z", ignored)) {
        std::string name = file.path().filename().string();
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".7z") != 0)
            continue;
        // The password its sources give, where the listing needs one.
        const char* password = nullptr;
        if (name.find("encryption_header") != std::string::npos)
            password = "12345678";
        else if (name.find("LZMA2.Aes") != std::string::npos)
            password = "testpassword";
        else if (name.find("bla.encrypted") != std::string::npos)
            password = "foo";
        if (password)
            ExpectSameAsSevenZip(file.path().string(), password, dir);
        else
            ExpectSameAsLibarchive(file.path().string());
        if (password)
            ExpectPasswordRefused(file.path().string());
        else
            ExpectOwnCodersAsLibarchive(file.path().string());
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// What 7zz writes: solid and not, plain and packed headers, empty files
// and directories, non-ASCII names, encrypted data and headers, links.
TEST(SevenZipClient, SevenZipArchivesReadAsLibarchiveReadsThem)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = dir / "tree";
    std::filesystem::create_directories(tree + "/sub/deeper");
    std::filesystem::create_directories(tree + "/empty dir");
    xad_test::WriteFile(tree + "/a.txt", xad_test::SampleBytes(5000, 1));
    xad_test::WriteFile(tree + "/sub/b.bin", xad_test::SampleBytes(70000, 2));
    xad_test::WriteFile(tree + "/sub/deeper/c", "c");
    xad_test::WriteFile(tree + "/empty", "");
    xad_test::WriteFile(tree + "/Ölfässer €.txt", "grüß");
    xad_test::WriteFile(tree + "/\xF0\x9F\x98\x80 smile", "non-BMP");
    chmod((tree + "/a.txt").c_str(), 0600);
    chmod((tree + "/sub/deeper/c").c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* password;
        LONG ownReading;  // what ReadSevenZipDirectory answers
    };
    const Case cases[] = {
        {"solid.7z", {}, nullptr, XADERR_OK},
        {"nonsolid.7z", {"-ms=off"}, nullptr, XADERR_OK},
        {"plainheader.7z", {"-mhc=off"}, nullptr, XADERR_OK},
        {"lzma.7z", {"-m0=lzma"}, nullptr, XADERR_OK},
        {"copy.7z", {"-m0=copy", "-mhc=off"}, nullptr, XADERR_OK},
        {"bcj.7z", {"-mf=BCJ"}, nullptr, XADERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = dir / c.name;
        std::vector<std::string> argv = {"7zz", "a", "-bd", "-y", archive, "."};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(xad_test::Run(argv, tree), 0);
        EXPECT_EQ(ReadsItself(archive), c.ownReading);
        ExpectSameAsLibarchive(archive, c.password);
        ExpectOwnCodersAsLibarchive(archive);
    }

    // Symbolic links, whose targets are their data, are libarchive's to read.
    std::filesystem::create_symlink("a.txt", tree + "/link");
    std::string linked = dir / "links.7z";
    ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-y", "-snl", linked, "."}, tree), 0);
    EXPECT_EQ(ReadsItself(linked), XADERR_FILETYPE);
    ExpectSameAsLibarchive(linked);
    Opened ours = OpenOurs(linked);
    ASSERT_EQ(ours.error, XADERR_OK);
    bool sawLink = false;
    for (const xad::WorkerEntry& e : ours.reader->Entries().entries)
        sawLink = sawLink || ((e.flags & XADFIF_LINK) && ours.reader->Entries().Link(e) == "a.txt");
    EXPECT_TRUE(sawLink);
}

// The tree the encrypted archives below are made of: a directory, an
// empty file, text that packs well, bytes that do not, and a file of
// several LZMA2 chunks and AES buffers.
std::string MakeTree(const ScratchDir& dir)
{
    std::string tree = dir / "tree";
    std::filesystem::create_directories(tree + "/sub/deeper");
    xad_test::WriteFile(tree + "/a.txt", xad_test::SampleBytes(5000, 1));
    xad_test::WriteFile(tree + "/sub/b.bin", xad_test::SampleBytes(300000, 2));
    xad_test::WriteFile(tree + "/sub/deeper/c", "c");
    xad_test::WriteFile(tree + "/empty", "");
    std::string noise(40000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    xad_test::WriteFile(tree + "/noise", noise);
    xad_test::WriteFile(tree + "/Ölfässer €.txt", "grüß");
    return tree;
}

// Packs `files` (all when none are named) of `tree` with 7zz -pSECRET and
// `options`; the archive's path, or empty when 7zz failed.
std::string PackEncrypted(const ScratchDir& dir, const std::string& tree, const std::string& name,
                          const std::vector<std::string>& options, const std::vector<std::string>& files = {"."})
{
    std::string archive = dir / name;
    std::vector<std::string> argv = {"7zz", "a", "-bd", "-y", "-pSECRET", archive};
    argv.insert(argv.end(), files.begin(), files.end());
    argv.insert(argv.end(), options.begin(), options.end());
    return xad_test::Run(argv, tree) == 0 ? archive : std::string();
}

// What 7zz -p writes, over each method our coders decode, solid and not,
// with the header packed and encrypted: the right password reads the tree
// back, a wrong one reads nothing but XADERR_PASSWORD.
TEST(SevenZipClient, EncryptedArchivesReadWithTheirPassword)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeTree(dir);
    const std::vector<std::vector<std::string>> methods = {
        {"-m0=lzma2"},
        {"-m0=lzma2", "-ms=off"},
        {"-m0=lzma"},
        {"-mf=BCJ", "-m0=lzma2"},
        {"-mf=ARM64", "-m0=lzma2"},
        {"-mf=Delta:4", "-m0=lzma"},
        {"-m0=deflate"},
        {"-m0=bzip2", "-mmt=2"},
        {"-m0=copy"},
        {"-m0=lzma2", "-mhe=on"},
        {"-m0=bzip2", "-ms=off", "-mhe=on"},
        // PPMd of small and large orders, its model restarted many times in
        // a small memory, solid and with the header encrypted.
        {"-m0=PPMd:o=2"},
        {"-m0=PPMd:o=6:mem=64k"},
        {"-m0=PPMd:o=32:mem=1m", "-mhe=on"},
        {"-m0=PPMd:o=6", "-ms=off"},
    };
    int made = 0;
    for (const auto& options : methods) {
        SCOPED_TRACE(options[0] + (options.size() > 1 ? " " + options[1] : ""));
        std::string archive = PackEncrypted(dir, tree, "made" + std::to_string(made++) + ".7z", options);
        ASSERT_FALSE(archive.empty());
        ExpectSameAsTree(archive, "SECRET", tree);
        ExpectPasswordRefused(archive);
    }
}

// A method our coders do not have is said to be so, never misread as a
// wrong password.
TEST(SevenZipClient, EncryptedUnknownMethodIsNotSupported)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeTree(dir);
    std::string archive = PackEncrypted(dir, tree, "deflate64.7z", {"-m0=deflate64"});
    ASSERT_FALSE(archive.empty());
    Opened ours = OpenOurs(archive, "SECRET");
    ASSERT_EQ(ours.error, XADERR_OK);
    for (std::uint32_t n = 1; n <= ours.reader->Entries().entries.size(); ++n) {
        if (ours.reader->Entries().entries[n - 1].size > 0) {
            EXPECT_EQ(ReadEntry(*ours.reader, n).error, XADERR_NOTSUPPORTED);
        }
    }
}

// Two small x86-64 programs and some text, which 7zz -mx=9 packs with BCJ2
// over LZMA2 and LZMA.
std::string MakeProgramTree(const ScratchDir& dir)
{
    std::string tree = dir / "programs";
    std::filesystem::create_directories(tree + "/bin");
    for (const char* program : {"/bin/true", "/bin/echo"}) {
        // 7zz takes only executable files for programs.
        std::string copy = tree + "/bin/" + std::filesystem::path(program).filename().string();
        xad_test::WriteFile(copy, xad_test::ReadFile(program));
        chmod(copy.c_str(), 0755);
    }
    xad_test::WriteFile(tree + "/notes.txt", xad_test::SampleBytes(20000, 3));
    return tree;
}

// Whether 7zz lists `method` among the archive's methods.
bool UsesMethod(const std::string& archive, const char* password, const std::string& method, const ScratchDir& dir)
{
    std::string listing = dir / "listing.txt";
    std::string command = "7zz l -slt -p" + std::string(password) + " '" + archive + "' > '" + listing + "'";
    return xad_test::Run({"sh", "-c", command}) == 0 &&
           xad_test::ReadFile(listing).find("Method = " + method) != std::string::npos;
}

// BCJ2's four streams, each encrypted, the header too: the programs read
// back; a wrong password reads nothing.
TEST(SevenZipClient, EncryptedBcj2ReadsWithItsPassword)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeProgramTree(dir);
    for (const auto& options : std::vector<std::vector<std::string>>{{"-mx=9", "-mhe=on"}, {"-mx=9", "-ms=off"}}) {
        SCOPED_TRACE(options[1]);
        std::string archive = PackEncrypted(dir, tree, "bcj2" + options[1] + ".7z", options);
        ASSERT_FALSE(archive.empty());
        ASSERT_TRUE(UsesMethod(archive, "SECRET", "BCJ2", dir));
        ExpectSameAsTree(archive, "SECRET", tree);
        ExpectPasswordRefused(archive);
    }
}

// Through the library and its sandboxed worker, which must give the PPMd
// model its memory: encrypted headers list and every file unpacks.
TEST(SevenZipClient, EncryptedBcj2AndPpmdUnpackThroughTheWorker)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeProgramTree(dir);
    for (const char* method : {"-mx=9", "-m0=PPMd:o=8:mem=32m"}) {
        SCOPED_TRACE(method);
        std::string archive = PackEncrypted(dir, tree, "worker.7z", {method, "-mhe=on"});
        ASSERT_FALSE(archive.empty());
        xad_test::Listing listing = xad_test::List(archive, "SECRET");
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_EQ(listing.names.size(), 4u);  // bin, its two programs, notes.txt
        for (ULONG n = 1; n <= listing.names.size(); ++n) {
            if (listing.flags[n - 1] & XADFIF_DIRECTORY)
                continue;
            std::string out = dir / "out";
            EXPECT_EQ(xad_test::Extract(archive, n, out, "SECRET"), XADERR_OK) << listing.names[n - 1];
            EXPECT_EQ(xad_test::ReadFile(out), xad_test::ReadFile(tree + "/" + listing.names[n - 1]))
                << listing.names[n - 1];
        }
        std::filesystem::remove(archive);
    }
}

// Reads every entry through our own coders: each is the file of its name
// in `tree` or an error, never other bytes; how many were errors.
int FailedEntries(const std::string& archive, const char* password, const std::string& tree)
{
    Opened ours = OpenDecoding(archive, password);
    if (ours.error != XADERR_OK)
        return 1;
    const xad::Directory& d = ours.reader->Entries();
    int failed = 0;
    for (std::uint32_t n = 1; n <= d.entries.size(); ++n) {
        const xad::WorkerEntry& e = d.entries[n - 1];
        if (e.flags & XADFIF_DIRECTORY)
            continue;
        Data got = ReadEntry(*ours.reader, n);
        if (got.error != XADERR_OK)
            ++failed;
        else
            EXPECT_EQ(got.bytes, xad_test::ReadFile(tree + "/" + std::string(d.Name(e)))) << d.Name(e);
    }
    return failed;
}

// The archive with `cut` bytes taken from the end of its packed streams,
// the plain header after them kept: the last stream runs into the header
// and ends early.
std::string CutPackedStreams(std::string archive, std::uint64_t cut)
{
    const std::uint64_t packed = Le64Of(archive, 12);
    archive.erase(32 + packed - cut, cut);
    archive.replace(12, 8, Le(packed - cut, 8));
    archive.replace(8, 4, Le(Crc(std::string_view(archive).substr(12, 20)), 4));
    return archive;
}

// Damage to the packed streams of PPMd and BCJ2 folders, plain and
// encrypted: no entry reads as other bytes than its file's, and a stream
// cut short fails.
TEST(SevenZipClient, DamagedBcj2AndPpmdStreamsNeverReadAsData)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeProgramTree(dir);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* password;
    };
    const Case cases[] = {
        {"ppmd.7z", {"-m0=PPMd:o=6"}, nullptr},
        {"ppmd-aes.7z", {"-m0=PPMd:o=16:mem=256k", "-pSECRET"}, "SECRET"},
        {"bcj2.7z", {"-mx=9"}, nullptr},
        {"bcj2-aes.7z", {"-mx=9", "-ms=off", "-pSECRET"}, "SECRET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = dir / c.name;
        std::vector<std::string> argv = {"7zz", "a", "-bd", "-y", "-mhc=off", archive, "."};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(xad_test::Run(argv, tree), 0);
        const std::string good = xad_test::ReadFile(archive);
        ASSERT_EQ(FailedEntries(archive, c.password, tree), 0);
        std::string damaged = dir / "damaged.7z";
        const std::uint64_t packed = Le64Of(good, 12);
        for (std::uint64_t cut : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{64}, packed / 2}) {
            SCOPED_TRACE("cut " + std::to_string(cut));
            xad_test::WriteFile(damaged, CutPackedStreams(good, cut));
            int failed = FailedEntries(damaged, c.password, tree);
            if (cut >= 64) {
                EXPECT_GT(failed, 0);
            }
        }
        for (std::uint64_t i = 0; i < 16; ++i) {
            std::string bad = good;
            std::size_t at = 32 + packed * i / 16;
            SCOPED_TRACE("byte " + std::to_string(at));
            bad[at] = static_cast<char>(bad[at] ^ 0x5A);
            xad_test::WriteFile(damaged, bad);
            FailedEntries(damaged, c.password, tree);
        }
    }
}

namespace sz = xad::sevenzip;

// What OpenFolder answers for folder `f` over 64 packed bytes, expecting
// no stream.
LONG RefusalOf(const sz::FolderLayout& f)
{
    ScratchDir dir;
    std::string file = dir / "packed";
    xad_test::WriteFile(file, std::string(64, 'x'));
    auto source = SourceOf(file);
    sz::Keys keys{xad::Password{}};
    LONG error = XADERR_OK;
    EXPECT_EQ(sz::OpenFolder(*source, f, keys, &error), nullptr);
    return error;
}

// A folder whose stream feeds two coders would decode it twice, and BCJ2's
// four inputs let such sharing grow the coders exponentially: refused.
TEST(SevenZipClient, StreamBoundTwiceIsRefused)
{
    sz::FolderLayout f;
    f.coders = {sz::CoderInfo{sz::kCoderBcj2, 4, 1}, sz::CoderInfo{sz::kCoderCopy}, sz::CoderInfo{sz::kCoderCopy}};
    f.packedInStreams = {4, 5};
    f.packOffsets = {0, 32};
    f.packSizes = {32, 32};
    f.unpackSizes = {64, 32, 32};
    f.bindPairs = {{0, 1}, {1, 1}, {2, 2}, {3, 2}};
    EXPECT_EQ(RefusalOf(f), XADERR_ILLEGALDATA);
}

// PPMd properties out of the model's range, or asking more memory than
// the worker gives a model, are refused before any memory is taken.
TEST(SevenZipClient, PpmdPropertiesOutOfRangeAreRefused)
{
    struct Case {
        std::string properties;  // order, then memory (little-endian)
        LONG error;
    };
    const Case cases[] = {
        {"\x01" + Le(1u << 20, 4), XADERR_NOTSUPPORTED},   // order below 2
        {"\x41" + Le(1u << 20, 4), XADERR_NOTSUPPORTED},   // order above 64
        {"\x06" + Le(2047, 4), XADERR_NOTSUPPORTED},       // memory below 2 KiB
        {"\x06" + Le(1u << 20, 3), XADERR_NOTSUPPORTED},   // properties cut short
        {"\x06" + Le((1u << 30) + 1, 4), XADERR_NOMEMORY},  // more than 1 GiB
        {"\x06" + Le(0xFFFFFFFF, 4), XADERR_NOMEMORY},
    };
    for (const Case& c : cases) {
        sz::FolderLayout f;
        f.coders = {sz::CoderInfo{sz::kCoderPpmd, 1, 1, reinterpret_cast<const unsigned char*>(c.properties.data()),
                                  c.properties.size()}};
        f.packedInStreams = {0};
        f.packOffsets = {0};
        f.packSizes = {64};
        f.unpackSizes = {1000};
        EXPECT_EQ(RefusalOf(f), c.error);
    }
}

// Through the library and its worker: the wrong password unpacks nothing
// and leaves the file that was there; the right one unpacks.
TEST(SevenZipClient, WrongPasswordLeavesExistingFile)
{
    XAD_REQUIRE_TOOL("7zz");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = MakeTree(dir);
    std::string archive = PackEncrypted(dir, tree, "header.7z", {"-mhe=on"}, {"a.txt"});
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(xad_test::List(archive, "wrong").error, XADERR_PASSWORD);
    EXPECT_TRUE(xad_test::List(archive, "wrong").names.empty());
    std::string out = dir / "out.txt";
    xad_test::WriteFile(out, "kept");
    EXPECT_EQ(xad_test::Extract(archive, 1, out, "wrong", true, false), XADERR_PASSWORD);
    EXPECT_EQ(xad_test::ReadFile(out), "kept");
    std::string data = PackEncrypted(dir, tree, "data.7z", {}, {"sub/b.bin"});
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(xad_test::Extract(data, 1, out, "wrong", true, false), XADERR_PASSWORD);
    EXPECT_EQ(xad_test::ReadFile(out), "kept");
    EXPECT_EQ(xad_test::Extract(data, 1, out, "SECRET"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(out), xad_test::ReadFile(tree + "/sub/b.bin"));
}

// Headers without Unix modes, as Windows archivers write them: the
// attributes give directories and read-only files; times as stored.
TEST(SevenZipClient, AttributesAndTimesAsLibarchiveDerivesThem)
{
    Utf8Locale locale;
    ScratchDir dir;
    const std::vector<File> files = {
        {"plain.txt", "data", false, 0x20, FileTime(1700000000, 1234567)},
        {"readonly.txt", "more", false, 0x21, FileTime(1)},
        {"archive", "x", false, 0x20, 0},
        {"emptyfile", "", false, 0x20, FileTime(1600000000)},
        {"dir", "", true, 0x10, FileTime(1500000000, 9999999)},
        {"attrdir", "", false, 0x10, 0},
        {"readonlydir", "", true, 0x11, 0},
        {"dir/with unix mode", "u", false, 0x8000u | (0100640u << 16), FileTime(-5)},
        {"unixdir", "", true, 0x8000u | (040700u << 16), FileTime(0)},
        {"dir with file mode", "", true, 0x8000u | (0100600u << 16), 0},
        {"file with dir mode", "", false, 0x8000u | (040755u << 16), 0},
        {"device", "", false, 0x8000u | (020644u << 16), 0},
        {"old", "o", false, 0x20, 1},
    };
    std::string archive = dir / "made.7z";
    xad_test::WriteFile(archive, SevenZip(files));
    EXPECT_EQ(ReadsItself(archive), XADERR_OK);
    ExpectSameAsLibarchive(archive);
    Opened ours = OpenOurs(archive);
    ASSERT_EQ(ours.error, XADERR_OK);
    ASSERT_EQ(ours.reader->Entries().entries.size(), files.size());
    const xad::WorkerEntry& first = ours.reader->Entries().entries[0];
    EXPECT_EQ(first.mtime, 1700000000);
    EXPECT_EQ(first.mtimeNanos, 123456700u);

    // Attributes that some files lack are libarchive's to judge.
    std::vector<File> partly = files;
    partly[2].attributes = 0;
    xad_test::WriteFile(archive, SevenZip(partly));
    EXPECT_EQ(ReadsItself(archive), XADERR_FILETYPE);
    ExpectSameAsLibarchive(archive);
}

// ---- Damage ---------------------------------------------------------------

// Every cut of the file and every byte of the header changed: no crash,
// and the answer libarchive gives.
TEST(SevenZipClient, DamageFailsAsLibarchiveFails)
{
    Utf8Locale locale;
    ScratchDir dir;
    std::vector<File> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i), xad_test::SampleBytes(100 + i, i), false, 0x20, FileTime(i)});
    files.push_back({"d", "", true, 0x10, 0});
    const std::string good = SevenZip(files);
    std::string archive = dir / "damaged.7z";
    for (std::size_t cut = 0; cut < good.size(); cut += 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        xad_test::WriteFile(archive, good.substr(0, cut));
        ExpectSameAsLibarchive(archive);
    }
    // Changed bytes in the signature header and in the header itself
    // break a CRC; both are refused as libarchive refuses them.
    std::size_t header = 32 + 4 * 100 + 6;  // after the packed data
    for (std::size_t at : {std::size_t{8}, std::size_t{13}, std::size_t{28}, header, good.size() - 3}) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x40);
        xad_test::WriteFile(archive, bad);
        EXPECT_EQ(ReadsItself(archive), XADERR_FILETYPE);
        ExpectSameAsLibarchive(archive);
    }
}

// Counts far beyond what the header holds, with valid CRCs.
TEST(SevenZipClient, HugeCountsAreRefused)
{
    Utf8Locale locale;
    ScratchDir dir;
    std::string archive = dir / "huge.7z";
    std::vector<File> files = {{"a", "aa", false, 0x20, 0}, {"b", "", false, 0x20, 0}};
    for (std::uint64_t claimed : {std::uint64_t{3}, std::uint64_t{1} << 20, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        SCOPED_TRACE(claimed);
        xad_test::WriteFile(archive, SevenZip(files, claimed));
        EXPECT_NE(ReadsItself(archive), XADERR_OK);
        Opened ours = OpenOurs(archive);
        Opened whole = OpenWhole(archive);
        EXPECT_EQ(ours.error, whole.error);
    }
}

// A file changed after listing is never read as the entry it replaced.
TEST(SevenZipClient, ChangedFileIsCaughtOnSeek)
{
    Utf8Locale locale;
    ScratchDir dir;
    std::string archive = dir / "changing.7z";
    xad_test::WriteFile(archive, SevenZip({{"one", "first", false, 0x20, 0}, {"two", "second", false, 0x20, 0}}));
    Opened ours = OpenOurs(archive);
    ASSERT_EQ(ours.error, XADERR_OK);
    // Same names and count, other sizes: the reader opens afresh on the
    // first Seek and reads the new file.
    std::string changed = SevenZip({{"one", "1", false, 0x20, 0}, {"two", "changed!", false, 0x20, 0}});
    int fd = open(archive.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, changed.data(), changed.size()), static_cast<ssize_t>(changed.size()));
    close(fd);
    EXPECT_NE(ReadEntry(*ours.reader, 2).error, XADERR_OK);
}

}  // namespace
