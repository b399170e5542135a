// The LHA client: its own walk over the headers against libarchive's
// reading of the whole archive, names, damage, and entries read in any order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/detail/names.h"
#include "xad/xadmaster.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Data;
using client_test::Le16;
using client_test::Le32;
using client_test::Opened;
using client_test::ReadEntry;
using client_test::SourceOf;
using client_test::Utf8Locale;

using xad_test::ScratchDir;
using namespace std::literals;

// ---- Archives made from known bytes -----------------------------------


unsigned Crc16(std::string_view bytes)
{
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

constexpr std::uint32_t kDosTime = 0x5821a000;  // 2024-01-01 20:00 local
constexpr std::uint32_t kUnixTime = 1262304000;  // 2010-01-01 00:00 UTC

struct Extension {
    unsigned char type;
    std::string data;
};

// Fields 7 to 20 of every level: sizes, time, attribute, level.
std::string Sizes(std::size_t compressed, std::string_view data, std::uint32_t time, unsigned char attribute,
                  int level)
{
    return Le32(static_cast<std::uint32_t>(compressed)) + Le32(static_cast<std::uint32_t>(data.size())) + Le32(time) +
           static_cast<char>(attribute) + static_cast<char>(level);
}

std::string WithChecksum(const std::string& body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    return std::string{static_cast<char>(body.size()), static_cast<char>(sum & 0xFF)} + body;
}

// A stored entry with a level 0 header; `unixArea` as LHa for Unix adds it.
std::string Level0(std::string_view name, std::string_view data, std::string_view unixArea = {},
                   std::string_view method = "-lh0-")
{
    std::string body = std::string(method) + Sizes(data.size(), data, kDosTime, 0x20, 0) +
                       static_cast<char>(name.size()) + std::string(name) + Le16(Crc16(data)) + std::string(unixArea);
    return WithChecksum(body) + std::string(data);
}

// A stored entry with a level 1 header and extensions after it.
std::string Level1(std::string_view name, std::string_view data, const std::vector<Extension>& extensions = {},
                   unsigned char attribute = 0x20)
{
    std::string chain;
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        unsigned next = i + 1 < extensions.size() ? extensions[i + 1].data.size() + 3 : 0;
        chain += static_cast<char>(extensions[i].type) + extensions[i].data + Le16(next);
    }
    unsigned first = extensions.empty() ? 0 : extensions[0].data.size() + 3;
    std::string body = "-lh0-" + Sizes(data.size() + chain.size(), data, kDosTime, attribute, 1) +
                       static_cast<char>(name.size()) + std::string(name) + Le16(Crc16(data)) + "U" + Le16(first);
    return WithChecksum(body) + chain + std::string(data);
}

// A stored entry with a level 2 header: its CRC extension first, as LHa
// writes it.
std::string Level2(std::string_view data, const std::vector<Extension>& extensions, unsigned char reserved = 0x20,
                   std::string_view method = "-lh0-")
{
    std::string chain = Le16(5) + std::string(1, '\0') + Le16(0);
    for (const Extension& e : extensions)
        chain += Le16(e.data.size() + 3) + static_cast<char>(e.type) + e.data;
    chain += Le16(0);
    std::size_t size = 24 + chain.size();
    if ((size & 0xFF) == 0) {
        chain += '\0';
        ++size;
    }
    std::string header = Le16(size) + std::string(method) + Sizes(data.size(), data, kUnixTime, reserved, 2) +
                         Le16(Crc16(data)) + "U" + chain;
    std::string crc = Le16(Crc16(header));
    header.replace(27, 2, crc);
    return header + std::string(data);
}

// What LHa for Unix adds to a level 0 header: version, time, mode, user, group.
std::string UnixArea(unsigned mode)
{
    return "U" + std::string(1, '\0') + Le32(kUnixTime) + Le16(mode) + Le16(1) + Le16(1);
}

// ---- Reading through the client ----------------------------------------

using Opener = std::unique_ptr<xad::ArchiveReader> (*)(xad::Source&, const xad::Password&, LONG*);

Opened Open(const std::string& path, Opener opener)
{
    Opened o;
    o.source = SourceOf(path);
    o.reader = opener(*o.source, xad::Password{}, &o.error);
    return o;
}

Opened OpenOurs(const std::string& path) { return Open(path, xad::kLhaClient.open); }
Opened OpenWhole(const std::string& path) { return Open(path, &xad::OpenLhaWithLibarchive); }

std::vector<std::string> Names(const xad::ArchiveReader& reader)
{
    std::vector<std::string> names;
    for (const xad::WorkerEntry& e : reader.Entries().entries)
        names.emplace_back(reader.Entries().Name(e));
    return names;
}

// What the listing shows of an entry, but its name.
std::string Describe(const xad::Directory& d, const xad::WorkerEntry& e)
{
    std::ostringstream out;
    out << "flags " << e.flags << " size " << e.size << (e.sizeKnown ? "" : "?") << " mtime " << e.mtime << "."
        << e.mtimeNanos << " mode " << std::oct << e.mode << std::dec << " link " << d.Link(e).size();
    return out.str();
}

// libarchive reads names as ISO 8859-1 even where they are UTF-8.
bool SameName(std::string_view ours, std::string_view libarchive)
{
    return ours == libarchive || xad::LegacyToUtf8(ours, xad::LegacyCodePage::Latin1) == libarchive;
}

// Of larger entries (the corpus holds gigabytes of zeros) only the start
// is compared.
constexpr std::size_t kCompared = 1u << 20;

// The walk lists what libarchive's reading lists, and every entry's data
// reads the same through both, in order and backwards.
void ExpectSameAsLibarchive(const std::string& path)
{
    SCOPED_TRACE(path);
    Opened ours = OpenOurs(path);
    Opened whole = OpenWhole(path);
    if (whole.error != XADERR_OK) {
        // The walk may read what libarchive refuses (see below); what it
        // lists then reads without harm.
        if (ours.error == XADERR_OK) {
            for (std::uint32_t n = 1; n <= ours.reader->Entries().entries.size(); ++n)
                (void)ReadEntry(*ours.reader, n, kCompared);  // any answer but a crash
        }
        return;
    }
    ASSERT_EQ(ours.error, XADERR_OK);
    const xad::Directory& a = ours.reader->Entries();
    const xad::Directory& b = whole.reader->Entries();
    EXPECT_EQ(a.archiveFlags, b.archiveFlags);
    ASSERT_EQ(a.entries.size(), b.entries.size()) << testing::PrintToString(Names(*ours.reader));
    std::vector<Data> expected;
    for (std::uint32_t n = 1; n <= a.entries.size(); ++n) {
        const xad::WorkerEntry& x = a.entries[n - 1];
        const xad::WorkerEntry& y = b.entries[n - 1];
        SCOPED_TRACE("entry " + std::to_string(n) + " " + std::string(a.Name(x)));
        EXPECT_TRUE(SameName(a.Name(x), b.Name(y))) << b.Name(y);
        EXPECT_TRUE(SameName(a.Link(x), b.Link(y))) << b.Link(y);
        EXPECT_EQ(Describe(a, x), Describe(b, y));
        expected.push_back(ReadEntry(*whole.reader, n, kCompared));
        EXPECT_EQ(ReadEntry(*ours.reader, n, kCompared), expected.back());
    }
    for (std::uint32_t n = static_cast<std::uint32_t>(a.entries.size()); n >= 1; --n)
        EXPECT_EQ(ReadEntry(*ours.reader, n, kCompared), expected[n - 1]) << "entry " << n << " read backwards";
}

bool IsLha(const std::string& name)
{
    auto ends = [&](const char* suffix) {
        std::string s = suffix;
        return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    return ends(".lha") || ends(".lzh");
}

TEST(LhaClient, CorpusReadsAsLibarchiveReadsIt)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    Utf8Locale locale;
    std::error_code ignored;
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus + "/lha", ignored)) {
        if (IsLha(file.path().filename().string())) {
            ExpectSameAsLibarchive(file.path().string());
            ++seen;
        }
    }
    EXPECT_GT(seen, 0);
}

// jlha's header levels, with a subdirectory and an empty file; compressed
// and stored.
TEST(LhaClient, JlhaArchivesReadAsLibarchiveReadsThem)
{
    XAD_REQUIRE_TOOL("jlha");
    Utf8Locale locale;
    ScratchDir dir;
    std::string tree = dir / "tree";
    std::filesystem::create_directories(tree + "/docs/deep");
    xad_test::WriteFile(tree + "/readme.txt", "read me\n");
    xad_test::WriteFile(tree + "/empty.txt", "");
    xad_test::WriteFile(tree + "/docs/guide.txt", xad_test::SampleBytes(3000, 1));
    xad_test::WriteFile(tree + "/docs/deep/data.bin", xad_test::SampleBytes(70000, 2));
    for (const char* command : {"c0q", "c1q", "c2q", "c2zq"}) {
        std::string archive = dir / (std::string(command) + ".lzh");
        ASSERT_EQ(xad_test::Run({"jlha", command, archive, "readme.txt", "empty.txt", "docs"}, tree), 0) << command;
        ExpectSameAsLibarchive(archive);
        Opened ours = OpenOurs(archive);
        ASSERT_EQ(ours.error, XADERR_OK);
        std::vector<std::string> names = Names(*ours.reader);
        auto data = std::find(names.begin(), names.end(), "docs/deep/data.bin");
        ASSERT_NE(data, names.end()) << command;
        EXPECT_EQ(ReadEntry(*ours.reader, static_cast<std::uint32_t>(data - names.begin() + 1)).bytes,
                  xad_test::SampleBytes(70000, 2))
            << command;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"docs/", "docs/deep/", "docs/deep/data.bin", "docs/guide.txt",
                                                   "empty.txt", "readme.txt"}))
            << command;
    }
}

// ---- Names ---------------------------------------------------------------

TEST(LhaClient, NamesAsTheHeadersStoreThem)
{
    Utf8Locale locale;
    ScratchDir dir;
    struct Case {
        std::string header;
        std::string name;
        std::string link;
    };
    const std::vector<Case> cases = {
        {Level0("K\xE4se.txt", "1"), "K\xC3\xA4se.txt", ""},                          // ISO 8859-1
        {Level2("2", {{1, "\xC3\x96l.txt"}}), "\xC3\x96l.txt", ""},                    // UTF-8 stays
        {Level0("notes.txt\0an Amiga comment"sv, "3"), "notes.txt", ""},                 // comment after the name
        {Level0("dos\\path\\a.txt", "4"), "dos/path/a.txt", ""},                       // MS-DOS separators
        {Level1("b.txt", "5", {{2, "sub\xFF" "dir\xFF"}}), "sub/dir/b.txt", ""},       // directory extension
        {Level1("", "6", {{1, "long name.txt"}}), "long name.txt", ""},                // name extension
        {Level2("7", {{2, "a\xFF"}, {1, "c.txt"}, {2, "b\xFF"}}), "b/c.txt", ""},      // the later one counts
        {Level2("", {{2, "empty dir\xFF"}}, 0x20, "-lhd-"), "empty dir/", ""},
        {Level2("", {{1, "ln|../t\xE4rget"}, {0x50, Le16(0120755)}}, 0x20, "-lhd-"), "ln", "../t\xC3\xA4rget"},
        {Level0("dos\\ln|x\\y", "", UnixArea(0120777), "-lhd-"), "dos/ln", "x/y"},
    };
    std::string archive;
    for (const Case& c : cases)
        archive += c.header;
    xad_test::WriteFile(dir / "names.lzh", archive + '\0');
    ExpectSameAsLibarchive(dir / "names.lzh");
    Opened ours = OpenOurs(dir / "names.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    const xad::Directory& d = ours.reader->Entries();
    ASSERT_EQ(d.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(d.Name(d.entries[i]), cases[i].name) << i;
        EXPECT_EQ(d.Link(d.entries[i]), cases[i].link) << i;
    }
    EXPECT_EQ(d.archiveFlags, 0u);
    EXPECT_EQ(ReadEntry(*ours.reader, 2).bytes, "2");
    EXPECT_EQ(ReadEntry(*ours.reader, 6).bytes, "6");
}

std::string Utf16(std::u16string_view text)
{
    std::string out;
    for (char16_t unit : text)
        out += Le16(unit);
    return out;
}

// Archivers on Windows store a UTF-16 name and directory beside the 8-bit
// ones, where each letter beyond their code page is a "_": the UTF-16 ones
// count, and each part that has none is read as before. One that is not
// whole UTF-16 is damage, as libarchive reads it.
TEST(LhaClient, Utf16NamesArePreferred)
{
    Utf8Locale locale;
    ScratchDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Level2("1", {{1, "______.txt"}, {0x44, Utf16(u"\u00DC\u00D6\u00C4\u00FC\u00F6\u00E4.txt")}}),
         "\u00DC\u00D6\u00C4\u00FC\u00F6\u00E4.txt"},
        {Level2("2", {{2, "D_rfer\xFF" "_ber\xFF"}, {0x45, Utf16(u"D\u00F6rfer\uFFFF\u00FCber\uFFFF")}, {1, "b.txt"}}),
         "D\u00F6rfer/\u00FCber/b.txt"},
        {Level2("3", {{2, "K\xE4se\xFF"}, {0x44, Utf16(u"\U0001F600.txt")}}), "K\u00E4se/\U0001F600.txt"},
        {Level1("______.txt", "4", {{0x44, Utf16(u"\u00DF.txt")}, {0x45, Utf16(u"sub/")}}), "sub/\u00DF.txt"},
    };
    std::string archive;
    for (const auto& c : cases)
        archive += c.first;
    xad_test::WriteFile(dir / "utf16.lzh", archive + '\0');
    Opened ours = OpenOurs(dir / "utf16.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(ours.reader->Entries().archiveFlags, 0u);
    std::vector<std::string> expected;
    for (const auto& c : cases)
        expected.push_back(c.second);
    EXPECT_EQ(Names(*ours.reader), expected);
    for (std::uint32_t n = 1; n <= cases.size(); ++n)
        EXPECT_EQ(ReadEntry(*ours.reader, n).bytes, std::to_string(n));
    ExpectSameAsLibarchive(dir / "utf16.lzh");

    for (const std::string& bad : {Utf16(u"x") + Le16(0xD800) + Utf16(u"y"), Utf16(u"x") + Le16(0xDC00),
                                   Utf16(u"odd") + "!"}) {
        xad_test::WriteFile(dir / "bad.lzh", archive + Level2("5", {{1, "bad.txt"}, {0x44, bad}}) + '\0');
        ExpectSameAsLibarchive(dir / "bad.lzh");
        ours = OpenOurs(dir / "bad.lzh");
        ASSERT_EQ(ours.error, XADERR_OK);
        EXPECT_EQ(Names(*ours.reader), expected);
        EXPECT_TRUE(ours.reader->Entries().archiveFlags & XADAIF_DAMAGED);
    }
}

// Modes and times: the Unix fields where they are, MS-DOS ones otherwise.
TEST(LhaClient, ModesAndTimesFollowTheHeader)
{
    Utf8Locale locale;
    ScratchDir dir;
    std::string archive = Level0("plain", "a") + Level0("unix", "b", UnixArea(0100640)) +
                          Level1("readonly", "c", {{0x40, Le16(1)}}) +
                          Level2("d", {{1, "times"}, {0x54, Le32(1000000)}, {0x50, Le16(0100600)}}) +
                          Level2("", {{2, "ro dir\xFF"}, {0x40, Le16(1)}}, 0x20, "-lhd-") +
                          Level2("e", {{1, "big"}, {0x42, Le32(1) + Le32(0) + Le32(705032704) + Le32(1)}});
    xad_test::WriteFile(dir / "modes.lzh", archive + '\0');
    ExpectSameAsLibarchive(dir / "modes.lzh");
    Opened ours = OpenOurs(dir / "modes.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    const auto& e = ours.reader->Entries().entries;
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].mode, 0666u);
    EXPECT_EQ(e[1].mode, 0640u);
    EXPECT_EQ(e[1].mtime, std::int64_t{kUnixTime});
    EXPECT_EQ(e[2].mode, 0444u);
    EXPECT_EQ(e[3].mode, 0600u);
    EXPECT_EQ(e[3].mtime, 1000000);
    EXPECT_EQ(e[4].mode, 0555u);
    EXPECT_EQ(e[5].size, 5000000000u);
}

// Amiga and MorphOS archivers keep other values at offset 19 of level 1
// and 2 headers; libarchive reads them mended.
TEST(LhaClient, AmigaAttributeBytesAreMendedForLibarchive)
{
    ScratchDir dir;
    std::string archive = Level1("one", "first", {}, 0x00) + Level2("second", {{1, "two"}}, 0x07) +
                          Level1("three", "third", {{0x50, Le16(0100644)}}, 0x15);
    xad_test::WriteFile(dir / "amiga.lha", archive + '\0');
    ExpectSameAsLibarchive(dir / "amiga.lha");
    Opened ours = OpenOurs(dir / "amiga.lha");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(Names(*ours.reader), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(ReadEntry(*ours.reader, 3).bytes, "third");
    EXPECT_EQ(ReadEntry(*ours.reader, 1).bytes, "first");
    EXPECT_EQ(ReadEntry(*ours.reader, 2).bytes, "second");
}

// Headers that libarchive refuses: a directory extension without a final
// separator (Amiga LHA 1.22), a Unix link without its target.
TEST(LhaClient, ReadsWhatLibarchiveRefuses)
{
    ScratchDir dir;
    std::string archive = Level1("hello.txt", "hello world\n", {{2, "subdir\xFFsubdir2"}}, 0x00) +
                          Level2("level 2", {{2, "a\xFF" "b"}, {1, "c.txt"}}, 0x07) +
                          Level0("no target", "", UnixArea(0120777)) + Level0("last", "last entry");
    xad_test::WriteFile(dir / "refused.lha", archive + '\0');
    EXPECT_NE(OpenWhole(dir / "refused.lha").error, XADERR_OK);  // at the first header already
    Opened ours = OpenOurs(dir / "refused.lha");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(Names(*ours.reader), (std::vector<std::string>{"subdir/subdir2/hello.txt", "a/b/c.txt", "no target",
                                                              "last"}));
    EXPECT_EQ(ours.reader->Entries().archiveFlags, 0u);
    EXPECT_EQ(ReadEntry(*ours.reader, 4).bytes, "last entry");
    EXPECT_EQ(ReadEntry(*ours.reader, 1).bytes, "hello world\n");
    EXPECT_EQ(ReadEntry(*ours.reader, 2).bytes, "level 2");
    const xad::WorkerEntry& link = ours.reader->Entries().entries[2];
    EXPECT_TRUE(link.flags & XADFIF_LINK);
    EXPECT_TRUE(ours.reader->Entries().Link(link).empty());

    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ours = OpenOurs(corpus + "/lha/lhasa_lha_amiga_122__level1.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(Names(*ours.reader), std::vector<std::string>{"subdir/subdir2/hello.txt"});
    EXPECT_EQ(ReadEntry(*ours.reader, 1).bytes, "hello world\n");
    ours = OpenOurs(corpus + "/lha/test_read_format_lha_symlink_missing_target.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(Names(*ours.reader), (std::vector<std::string>{"bad_symlink", "second"}));
    EXPECT_EQ(ReadEntry(*ours.reader, 2).bytes, "hello world");
}

// ---- Order of reading ------------------------------------------------------

TEST(LhaClient, EntriesReadInAnyOrder)
{
    ScratchDir dir;
    std::string archive;
    std::vector<std::string> contents;
    for (int i = 0; i < 40; ++i) {
        contents.push_back(xad_test::SampleBytes(50 + 31 * i, static_cast<unsigned>(i)));
        std::string name = "f" + std::to_string(i);
        archive += i % 3 == 0 ? Level0(name, contents.back())
                   : i % 3 == 1 ? Level1(name, contents.back())
                                : Level2(contents.back(), {{1, name}});
    }
    xad_test::WriteFile(dir / "order.lzh", archive + '\0');
    Opened ours = OpenOurs(dir / "order.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    ASSERT_EQ(ours.reader->Entries().entries.size(), 40u);
    // Behind, repeated, a little ahead, far ahead, then everything in order.
    std::vector<std::uint32_t> order = {3, 1, 1, 2, 5, 39, 40, 20};
    for (std::uint32_t n = 1; n <= 40; ++n)
        order.push_back(n);
    for (std::uint32_t n : order) {
        Data d = ReadEntry(*ours.reader, n);
        EXPECT_EQ(d.error, XADERR_OK) << "entry " << n;
        EXPECT_TRUE(d.bytes == contents[n - 1]) << "entry " << n;
    }
    EXPECT_EQ(ours.reader->Seek(41), XADERR_ENTRYNUMBER);
    EXPECT_EQ(ours.reader->Seek(0), XADERR_ENTRYNUMBER);
}

// ---- Damage ------------------------------------------------------------------

// Three entries, one per level: damage in one keeps those before it.
TEST(LhaClient, DamageKeepsTheEntriesBeforeIt)
{
    ScratchDir dir;
    const std::string one = Level0("one", "first");
    const std::string two = Level2("second", {{1, "two"}});
    const std::string three = Level1("three", "third", {{0x54, Le32(kUnixTime)}});
    const std::string whole = one + two + three + '\0';
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    struct Case {
        const char* label;
        std::string archive;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"level 1 checksum", one + two + flip(three, 1) + '\0', {"one", "two"}},
        {"level 2 CRC", one + flip(two, 10) + three + '\0', {"one"}},
        {"level 1 name under its checksum", one + two + flip(three, 23) + '\0', {"one", "two"}},
        {"level 2 size past the end", one + Le16(0xFFF0) + two.substr(2) + three, {"one"}},
        {"level 2 extension past its header", one + two.substr(0, 24) + Le16(0x7000) + two.substr(26) + three,
         {"one"}},
        // The size of the extension after the first, beyond the header's sum.
        {"level 1 extension past the end", one + two + three.substr(0, 37) + Le16(0xFFFF) + three.substr(39),
         {"one", "two"}},
        {"data cut short", whole.substr(0, whole.size() - 3), {"one", "two", "three"}},
        {"junk after the entries", one + two + "not an LHA header at all", {"one", "two"}},
        {"a level 3 header after the entries", one + two.substr(0, 20) + '\3' + two.substr(21), {"one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        xad_test::WriteFile(dir / "damaged.lzh", c.archive);
        Opened ours = OpenOurs(dir / "damaged.lzh");
        ASSERT_EQ(ours.error, XADERR_OK);
        EXPECT_EQ(Names(*ours.reader), c.names);
        EXPECT_TRUE(ours.reader->Entries().archiveFlags & XADAIF_DAMAGED);
        EXPECT_EQ(ReadEntry(*ours.reader, 1).bytes, "first");
    }
    // The data cut short fails when it is read, not before.
    xad_test::WriteFile(dir / "cut.lzh", whole.substr(0, whole.size() - 3));
    Opened cut = OpenOurs(dir / "cut.lzh");
    ASSERT_EQ(cut.error, XADERR_OK);
    EXPECT_NE(ReadEntry(*cut.reader, 3).error, XADERR_OK);
    EXPECT_EQ(ReadEntry(*cut.reader, 2).bytes, "second");
}

// The file cut after every byte: never a crash, never an entry that is not
// there, and the whole entries before the cut are listed.
TEST(LhaClient, EveryTruncationIsSafe)
{
    ScratchDir dir;
    const std::vector<std::string> parts = {Level0("one", "first"), Level1("two", "second", {{1, "two"}}),
                                            Level2("third", {{1, "three"}, {2, "d\xFF"}})};
    std::string whole;
    std::vector<std::size_t> ends;
    for (const std::string& p : parts) {
        whole += p;
        ends.push_back(whole.size());
    }
    const std::vector<std::string> names = {"one", "two", "d/three"};
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        xad_test::WriteFile(dir / "cut.lzh", whole.substr(0, cut));
        Opened ours = OpenOurs(dir / "cut.lzh");
        std::size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut)
            ++complete;
        if (cut < ends[0] - 5) {
            EXPECT_NE(ours.error, XADERR_OK);  // not even a whole first header
            continue;
        }
        ASSERT_EQ(ours.error, XADERR_OK);
        std::vector<std::string> got = Names(*ours.reader);
        ASSERT_GE(got.size(), complete);
        ASSERT_LE(got.size(), complete + 1);
        EXPECT_EQ(got, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(got.size())));
        bool exact = std::find(ends.begin(), ends.end(), cut) != ends.end();
        EXPECT_EQ((ours.reader->Entries().archiveFlags & XADAIF_DAMAGED) != 0, !exact);
        for (std::uint32_t n = 1; n <= got.size(); ++n) {
            Data d = ReadEntry(*ours.reader, n);
            if (n <= complete)
                EXPECT_EQ(d.error, XADERR_OK) << "entry " << n;
            else
                EXPECT_NE(d.error, XADERR_OK) << "entry " << n;
        }
    }
}

// Damaged data ends in the error libarchive's reading gives it.
TEST(LhaClient, DamagedDataGivesTheSameErrors)
{
    Utf8Locale locale;
    ScratchDir dir;
    std::string archive = Level0("one", "first entry") + Level2("second entry", {{1, "two"}});
    std::string bad = archive;
    bad[bad.size() - 3] ^= 1;  // a byte of the second entry's data
    xad_test::WriteFile(dir / "bad.lzh", bad + '\0');
    ExpectSameAsLibarchive(dir / "bad.lzh");
    Opened ours = OpenOurs(dir / "bad.lzh");
    ASSERT_EQ(ours.error, XADERR_OK);
    EXPECT_EQ(ReadEntry(*ours.reader, 2).error, XADERR_CHECKSUM);
    EXPECT_EQ(ReadEntry(*ours.reader, 1).bytes, "first entry");
}

}  // namespace
