// The Amiga LZX client: archives made by the tests' builder read back
// whole (stored and compressed entries, merged groups, names, dates,
// protection bits), damage gives errors where it lies, the real samples
// read as their listings say, and the library lists and unpacks through it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "posix/fd.h"
#include "posix/io.h"
#include "support/lzx_archive.h"
#include "support/lzx_encoder.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Data;
using client_test::Opened;
using client_test::ReadEntry;
using qbx_test::BuildLzx;
using qbx_test::LzxArchive;
using qbx_test::LzxEntry;
using qbx_test::LzxGroup;
using xad_test::SampleBytes;
using xad_test::ScratchDir;

// Whether compressed entries decode: until the decoder of the method is
// merged, they answer XADERR_NOTSUPPORTED.
constexpr bool kDecodes = true;

// The pack mode byte Compressed() writes and Expected() looks for. Stored() writes 0 instead, and
// the refusal test uses 3 as a mode the client does not support.
constexpr unsigned char kNormal = 2;

// Entries passed together form one merged group, so a test that wants separate groups calls this
// once for each. `packed` stays empty because pack mode 0 needs no encoded stream.
LzxGroup Stored(std::vector<LzxEntry> entries)
{
    return LzxGroup{std::move(entries), 0, {}};
}

// The group is made first with nothing packed, so that LzxGroupData can join the entries' data.
// The joined bytes are then encoded as one stream, which is why an entry in the middle can only be
// reached by decoding the entries ahead of it.
LzxGroup Compressed(std::vector<LzxEntry> entries, qbx_test::LzxEncoding how = {})
{
    LzxGroup g{std::move(entries), kNormal, {}};
    std::string all = qbx_test::LzxGroupData(g);
    std::vector<unsigned char> packed =
        qbx_test::EncodeLzx({reinterpret_cast<const unsigned char*>(all.data()), all.size()}, how);
    g.packed.assign(packed.begin(), packed.end());
    return g;
}

// A name ending in '/' stands for a directory in these tests. Header fields not set here keep the
// defaults of LzxEntry, and callers overwrite the date, attributes, comment or CRC where a test is
// about them.
LzxEntry File(std::string name, std::string data)
{
    LzxEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

// What reading an entry of a group packed in `mode` gives.
Data Expected(const LzxEntry& e, unsigned char mode)
{
    // An empty entry is expected to read as XADERR_OK even without a decoder, since there is
    // nothing in it to decode.
    if (mode == kNormal && !kDecodes && !e.data.empty())
        return {XADERR_NOTSUPPORTED, {}};
    return {XADERR_OK, e.data};
}

// The archive as a file the client opens; `file`, when given, keeps a
// descriptor of that file to change it under the reader.
Opened Open(const std::string& bytes, posix::Fd* file = nullptr)
{
    int fd = memfd_create("lzx-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(posix::WriteAll(fd, bytes.data(), bytes.size()));
    // dup gives a second descriptor on the same memory file, so a pwrite through it is seen by a
    // reader that uses the first.
    if (file)
        *file = posix::Fd(dup(fd));
    Opened o;
    // The reader is opened on a reference to this source, so the two are kept together in the one
    // Opened.
    o.source = std::make_unique<xad::Source>(fd, nullptr);
    o.reader = xad::kLzxClient.open(*o.source, xad::Password{}, &o.error);
    // A reader and an error exclude each other: a null reader must come with an error code, and a
    // reader with XADERR_OK. The tests rely on this when they check only one of the two.
    EXPECT_EQ(!o.reader, o.error != XADERR_OK);
    return o;
}

// Flattens the groups in archive order, so index i of the result is entry number i + 1 of the
// reader. `modes` grows in step with the entries and is appended to, not cleared, so callers pass
// an empty vector.
std::vector<LzxEntry> EntriesOf(const std::vector<LzxGroup>& groups, std::vector<unsigned char>* modes)
{
    std::vector<LzxEntry> all;
    for (const LzxGroup& g : groups) {
        for (const LzxEntry& e : g.entries) {
            all.push_back(e);
            modes->push_back(g.packMode);
        }
    }
    return all;
}

// ---- Round trips ------------------------------------------------------

struct RoundTrip {
    const char* what;
    std::vector<LzxGroup> groups;
    // One name for each entry over all groups, in archive order. They differ from the names in
    // `groups` only where the client converts the character set.
    std::vector<std::string> names;  // as handed out
};

std::vector<RoundTrip> RoundTrips()
{
    // Used for the one case that must meet blocks of every kind. The other compressed groups take
    // the encoding's defaults.
    qbx_test::LzxEncoding rotation;
    rotation.blocks = qbx_test::LzxBlocks::Rotation;
    rotation.blockSize = 5000;
    // In Latin-1, F6 is ö and DF is ß, and the client must hand the name out as UTF-8 "Größe.txt".
    // The literal is split after \xDF because the 'e' that follows would otherwise be read as one
    // more hex digit of the escape.
    LzxEntry latin1 = File("Gr\xF6\xDF" "e.txt", "Umlaute");
    latin1.comment = "a comment the header carries";
    return {
        {"one stored entry", {Stored({File("readme", "Hello, Amiga\n")})}, {"readme"}},
        {"empty files", {Stored({File("empty", "")}), Compressed({File("a", "x"), File("b", ""), File("c", "yz")})},
         {"empty", "a", "b", "c"}},
        {"directories and paths",
         {Stored({File("docs/", ""), File("docs/deep/guide.txt", "guide"), File("docs/deep/", "")}), Stored({latin1})},
         {"docs/", "docs/deep/guide.txt", "docs/deep/", "Größe.txt"}},
        {"a merged stored group", {Stored({File("1", "one"), File("2", "two two"), File("3", "three")})},
         {"1", "2", "3"}},
        {"one compressed entry", {Compressed({File("sample", SampleBytes(40000, 1))})}, {"sample"}},
        {"a merged group over blocks of every kind",
         {Compressed({File("m1", SampleBytes(12000, 2)), File("m2", SampleBytes(30000, 3)), File("m3", "short"),
                      File("m4", SampleBytes(70000, 4))},
                     rotation)},
         {"m1", "m2", "m3", "m4"}},
        {"groups after one another",
         {Stored({File("s1", "stored")}), Compressed({File("c1", SampleBytes(3000, 5)), File("c2", SampleBytes(3000, 6))}),
          Stored({File("s2", "again")}), Compressed({File("c3", SampleBytes(9000, 7))})},
         {"s1", "c1", "c2", "s2", "c3"}},
    };
}

TEST(LzxClient, RoundTripsInAnyOrder)
{
    for (const RoundTrip& c : RoundTrips()) {
        SCOPED_TRACE(c.what);
        LzxArchive a = BuildLzx(c.groups);
        std::vector<unsigned char> modes;
        // The flat list holds the expectation for each entry, whichever group it came from, so
        // that the checks below can go by entry number alone.
        std::vector<LzxEntry> entries = EntriesOf(c.groups, &modes);
        Opened o = Open(a.bytes);
        ASSERT_EQ(o.error, XADERR_OK);
        const xad::Directory& d = o.reader->Entries();
        EXPECT_EQ(d.archiveFlags, 0u);
        ASSERT_EQ(d.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const xad::WorkerEntry& w = d.entries[i];
            EXPECT_EQ(d.Name(w), c.names[i]);
            // The trailing slash of the name is what decides here, and the client has to show the
            // same entry with the directory flag and a size of 0.
            bool directory = entries[i].name.back() == '/';
            EXPECT_EQ((w.flags & XADFIF_DIRECTORY) != 0, directory) << c.names[i];
            EXPECT_EQ(w.size, directory ? 0 : entries[i].data.size()) << c.names[i];
        }
        // In order, as the forward reader goes, then backwards, each entry
        // decoding its group afresh up to itself.
        for (std::uint32_t n = 1; n <= entries.size(); ++n)
            EXPECT_EQ(ReadEntry(*o.reader, n), Expected(entries[n - 1], modes[n - 1])) << c.names[n - 1];
        // Entry numbers start at 1 and n is unsigned, so the loop has to end with n >= 1: the step
        // from 1 to 0 stops it before n could wrap round.
        for (auto n = static_cast<std::uint32_t>(entries.size()); n >= 1; --n)
            EXPECT_EQ(ReadEntry(*o.reader, n), Expected(entries[n - 1], modes[n - 1])) << c.names[n - 1];
    }
}

// An entry read halfway leaves the group's decoder where the next entry
// still finds its start.
TEST(LzxClient, EntryLeftHalfReadDoesNotShiftTheNext)
{
    // Entry "b" starts 200000 bytes into the group's unpacked data. Only 70000 bytes of "a" are
    // asked for first, so the reader has 130000 more to pass over before "b" begins.
    LzxGroup g = Compressed({File("a", SampleBytes(200000, 8)), File("b", SampleBytes(5000, 9))});
    Opened o = Open(BuildLzx({g}).bytes);
    ASSERT_EQ(o.error, XADERR_OK);
    (void)ReadEntry(*o.reader, 1, 70000);
    EXPECT_EQ(ReadEntry(*o.reader, 2), Expected(g.entries[1], kNormal));
}

// Reading a group's entries in order decodes the group once: once the
// first entry is read, the packed bytes it took may be gone.
TEST(LzxClient, ForwardReaderKeepsTheGroupsDecoder)
{
    if (!kDecodes)
        GTEST_SKIP() << "compressed entries do not decode yet";
    LzxGroup g = Compressed({File("a", SampleBytes(50000, 10)), File("b", SampleBytes(50000, 11))});
    LzxArchive a = BuildLzx({g});
    posix::Fd file;
    Opened o = Open(a.bytes, &file);
    ASSERT_EQ(o.error, XADERR_OK);
    // This read has to succeed first, as it brings the group's decoder to the start of entry 2,
    // the state the rest of the test depends on.
    ASSERT_EQ(ReadEntry(*o.reader, 1).error, XADERR_OK);
    const char zeros[16] = {};
    // Wipes the first 16 packed bytes of the group. Entry 2 can then come out right only if the
    // decoder goes on from where entry 1 ended, because decoding from the start would run through
    // the zeros.
    ASSERT_EQ(pwrite(file.get(), zeros, sizeof zeros, static_cast<off_t>(a.dataAt[0])), 16);
    EXPECT_EQ(ReadEntry(*o.reader, 2), Expected(g.entries[1], kNormal));
    // A reader that starts over finds the damage.
    EXPECT_NE(ReadEntry(*o.reader, 1).error, XADERR_OK);
}

TEST(LzxClient, DatesAreLocalTimeAndProtectionBitsPermissions)
{
    const char* previous = std::getenv("TZ");
    // The value is copied because setenv below may invalidate the pointer getenv returned.
    // `previous` is used later only to tell a variable that was unset from one that was set but
    // empty.
    std::string saved = previous ? previous : "";
    struct Case {
        const char* tz;
        // 1428084612 is 2015-04-03 18:10:12 in UTC. Central European summer time began on 29 March
        // that year, so the same clock reading there is two hours ahead of UTC and its time stamp
        // is 7200 seconds smaller.
        std::int64_t mtime;
    } zones[] = {{"UTC0", 1428084612}, {"CET-1CEST,M3.5.0,M10.5.0/3", 1428084612 - 7200}};
    for (const Case& z : zones) {
        setenv("TZ", z.tz, 1);
        // setenv changes only the environment; tzset makes the C library take up the new zone
        // before the entry's date is converted.
        tzset();
        LzxEntry e = File("dated", "x");
        e.date = qbx_test::LzxDate(2015, 4, 3, 18, 10, 12);
        Opened o = Open(BuildLzx({Stored({e})}).bytes);
        ASSERT_EQ(o.error, XADERR_OK);
        EXPECT_EQ(o.reader->Entries().entries[0].mtime, z.mtime) << z.tz;
    }
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // LZX stores read and write set where allowed; the owner keeps both.
    struct Bits {
        unsigned char attributes;
        const char* name;
        // The modes add up from 0600, which the owner keeps: bit 0x01 adds 0444, 0x02 adds 0222
        // and 0x40 adds 0111. So 0x0D gives 0600 | 0444 = 0644, and 0x41 gives 0600 | 0444 | 0111
        // = 0755. Bits 0x04 and 0x08 change nothing, as 0x0F is still 0666. The directory gets
        // 0777 although none of its bits are set.
        std::uint32_t mode;
    } bits[] = {{0x0F, "plain", 0666},  {0x0D, "unwritable", 0644}, {0x00, "nothing allowed", 0600},
                {0x4F, "script", 0777}, {0x41, "readable script", 0755}, {0xFF, "every bit", 0777},
                {0x00, "drawer/", 0777}};
    std::vector<LzxEntry> entries;
    for (const Bits& b : bits) {
        LzxEntry e = File(b.name, "");
        e.attributes = b.attributes;
        entries.push_back(e);
    }
    Opened o = Open(BuildLzx({Stored(entries)}).bytes);
    ASSERT_EQ(o.error, XADERR_OK);
    for (std::size_t i = 0; i < std::size(bits); ++i)
        EXPECT_EQ(o.reader->Entries().entries[i].mode, bits[i].mode) << bits[i].name;
}

// ---- Errors -----------------------------------------------------------

TEST(LzxClient, DataThatFailsItsCrcIsAChecksumError)
{
    LzxEntry bad = File("bad", "these bytes are not the ones summed");
    // A CRC given here goes into the header in place of the right one, so the data itself stays
    // whole and only the comparison at its end fails.
    bad.dataCrc = 0x12345678;
    LzxEntry compressedBad = bad;
    compressedBad.name = "packed bad";
    LzxGroup packed = Compressed({compressedBad, File("next", "fine")});
    Opened o = Open(BuildLzx({Stored({bad}), packed}).bytes);
    ASSERT_EQ(o.error, XADERR_OK);
    // Every byte comes out before the error, for the library to keep.
    EXPECT_EQ(ReadEntry(*o.reader, 1), (Data{XADERR_CHECKSUM, bad.data}));
    const Data second = kDecodes ? Data{XADERR_CHECKSUM, bad.data} : Data{XADERR_NOTSUPPORTED, {}};
    EXPECT_EQ(ReadEntry(*o.reader, 2), second);
    // "next" follows the failing entry in the same merged group. The stream itself is sound, so a
    // wrong CRC on one entry must not stop the decoder from reaching the one after it.
    EXPECT_EQ(ReadEntry(*o.reader, 3), Expected(packed.entries[1], kNormal));
}

TEST(LzxClient, PackModesItDoesNotKnowAreRefused)
{
    // Pack mode 3 comes with its own packed bytes, so the entry is well formed apart from the mode
    // and the headers behind it can still be found.
    LzxGroup unknown = Stored({File("mode 3", "???")});
    unknown.packMode = 3;
    unknown.packed = "???";
    LzxArchive a = BuildLzx({Stored({File("before", "ok")}), unknown, Stored({File("m1", "aa"), File("m2", "bb")})});
    // One entry of a merged group stating another pack mode than the group.
    a.bytes[a.headerAt[2] + qbx_test::kLzxPackModeAt] = 2;
    // The header's CRC has to be made right again after the change. Otherwise the header would
    // count as damaged and end the listing there, and the clash of pack modes would never be
    // reached.
    qbx_test::ResealLzxHeader(a.bytes, a.headerAt[2]);
    Opened o = Open(a.bytes);
    ASSERT_EQ(o.error, XADERR_OK);
    const auto& entries = o.reader->Entries().entries;
    // A mode the client does not support is no error on opening: the entry is listed with its
    // refusal, and reading it gives the same code.
    EXPECT_EQ(entries[1].refusal, XADERR_NOTSUPPORTED);
    EXPECT_EQ(ReadEntry(*o.reader, 2).error, XADERR_NOTSUPPORTED);
    // headerAt counts entries, so index 2 was "m1", which now says 2 while "m2", the header that
    // closes the group, says 0. Only "m1" is refused; "m2" still reads as "bb" below.
    EXPECT_EQ(entries[2].refusal, XADERR_ILLEGALDATA);
    EXPECT_EQ(ReadEntry(*o.reader, 1), (Data{XADERR_OK, "ok"}));
    EXPECT_EQ(ReadEntry(*o.reader, 4), (Data{XADERR_OK, "bb"}));
}

// The damage cases depend on this order. headerAt has one index for each entry: 0 first, 1 to 3 g1
// to g3, 4 dir/, 5 last. dataAt has one for each group, so dataAt[1] is the compressed data.
// Adding or moving an entry shifts the indices and the expected counts.
std::vector<LzxGroup> DamageSample()
{
    return {Stored({File("first", "stored bytes")}),
            Compressed({File("g1", SampleBytes(3000, 12)), File("g2", SampleBytes(2000, 13)), File("g3", "end")}),
            Stored({File("dir/", "")}), Stored({File("last", "the last entry")})};
}

struct Damage {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // change they find through `a`.
    void (*apply)(LzxArchive& a);
    LONG open;                   // what opening gives
    std::size_t listed;          // entries listed
    std::vector<LONG> reads;     // what reading each listed entry gives
};

// Writes the lowest byte first whatever the host's byte order: 100000, or 0x186A0, becomes A0 86
// 01 00. It does not touch the header's CRC, so a caller that changes a header field must reseal
// the header afterwards.
void SetLe32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(LzxClient, DamageIsAnErrorWhereItLies)
{
    const LONG ok = XADERR_OK, bad = XADERR_ILLEGALDATA;
    const LONG packed = kDecodes ? ok : XADERR_NOTSUPPORTED;
    // For a group whose data or closing header is lost: all of its listed entries fail, even one
    // that lies wholly ahead of the damage in the unpacked data.
    const LONG packedBad = kDecodes ? bad : XADERR_NOTSUPPORTED;
    // In the first case the damaged header is that of g2. The list ends after "first" and g1, and
    // g1 cannot be read because the header closing its group is never reached.
    const Damage cases[] = {
        {"a header CRC wrong, a group cut short by it",
         [](LzxArchive& a) { a.bytes[a.headerAt[2] + 1] ^= 1; }, ok, 2, {ok, bad}},
        {"the first header's CRC wrong", [](LzxArchive& a) { a.bytes[a.headerAt[0] + 20] ^= 1; }, bad, 0, {}},
        {"the group's closing header lost",
         [](LzxArchive& a) { a.bytes.resize(a.headerAt[3]); }, ok, 3, {ok, bad, bad}},
        {"a name running past the end",
         [](LzxArchive& a) { a.bytes.resize(a.headerAt[5] + qbx_test::kLzxHeaderSize + 2); }, ok, 5,
         {ok, packed, packed, packed, ok}},
        {"a packed size past the end",
         [](LzxArchive& a) {
             // The packed size in the group's closing header leads to the next header. With 100000
             // that place is past the end, so dir/ and "last" are not listed, while the group's
             // own stream is all there and its three entries still read.
             SetLe32(a.bytes, a.headerAt[3] + qbx_test::kLzxPackedAt, 100000);
             qbx_test::ResealLzxHeader(a.bytes, a.headerAt[3]);
         },
         ok, 4, {ok, packed, packed, packed}},
        {"a group's data cut short",
         [](LzxArchive& a) { a.bytes.resize(a.dataAt[1] + 100); }, ok, 4, {ok, packedBad, packedBad, packedBad}},
        {"an unpacked size beyond the stored data",
         [](LzxArchive& a) {
             // The entry holds 12 stored bytes and now claims 4000. The next header is found
             // through the packed size, which is unchanged, so all six entries are listed and only
             // this one fails.
             SetLe32(a.bytes, a.headerAt[0] + qbx_test::kLzxUnpackedAt, 4000);
             qbx_test::ResealLzxHeader(a.bytes, a.headerAt[0]);
         },
         ok, 6, {bad, packed, packed, packed, ok, ok}},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        LzxArchive a = BuildLzx(DamageSample());
        c.apply(a);
        Opened o = Open(a.bytes);
        ASSERT_EQ(o.error, c.open);
        if (!o.reader)
            continue;
        const xad::Directory& d = o.reader->Entries();
        // Only the damage bit is tested. It must be set in each case that opens, also where every
        // entry that is listed reads well.
        EXPECT_EQ(d.archiveFlags & XADAIF_DAMAGED, XADAIF_DAMAGED);
        ASSERT_EQ(d.entries.size(), c.listed);
        for (std::uint32_t n = 1; n <= c.reads.size(); ++n)
            EXPECT_EQ(ReadEntry(*o.reader, n).error, c.reads[n - 1]) << "entry " << n;
    }
}

// Cut anywhere, the archive lists what lies before the cut, reads those
// entries right, calls itself damaged and gives each later entry right or
// not at all; cut between groups, it is a shorter archive.
TEST(LzxClient, CutAnywhereNeverReadsWrong)
{
    std::vector<LzxGroup> groups = DamageSample();
    std::vector<unsigned char> modes;
    std::vector<LzxEntry> entries = EntriesOf(groups, &modes);
    LzxArchive whole = BuildLzx(groups);
    std::vector<std::size_t> groupEnds;  // where each entry's group's data ends
    for (std::size_t g = 0, n = 0; g < groups.size(); ++g) {
        // n counts the entries of the groups already passed, so n plus this group's size is the
        // index of the next group's first header. For g1 to g3, n is 1 and the end is headerAt[4],
        // the header of dir/. The last group ends with the archive.
        std::size_t end = g + 1 < groups.size() ? whole.headerAt[n + groups[g].entries.size()] : whole.bytes.size();
        for (std::size_t i = 0; i < groups[g].entries.size(); ++i, ++n)
            groupEnds.push_back(end);
    }
    for (std::size_t cut = 0; cut < whole.bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::string bytes = whole.bytes.substr(0, cut);
        // The whole of the cut archive is copied into this buffer, so DamageSample has to stay
        // small enough to build into at most 4096 bytes.
        unsigned char head[4096] = {};
        std::copy(bytes.begin(), bytes.end(), head);
        if (!xad::kLzxClient.recognise(head, bytes.size(), bytes.size())) {
            // The info header is ten bytes long, so only a cut inside it may keep the client from
            // recognising the archive.
            EXPECT_LT(cut, 10u);
            continue;
        }
        Opened o = Open(bytes);
        if (!o.reader) {
            EXPECT_EQ(o.error, XADERR_ILLEGALDATA);
            continue;
        }
        // A cut right after the info header leaves an archive of no entries, and a cut at a
        // group's end leaves a shorter one. Neither can be told from a whole archive, so the
        // damage flag must be clear there and set at every other cut that opens.
        bool boundary = cut == 10 || std::find(groupEnds.begin(), groupEnds.end(), cut) != groupEnds.end();
        EXPECT_EQ((o.reader->Entries().archiveFlags & XADAIF_DAMAGED) != 0, !boundary);
        for (std::uint32_t n = 1; n <= o.reader->Entries().entries.size(); ++n) {
            Data got = ReadEntry(*o.reader, n);
            // The group's data ends at or before the cut, so nothing this entry needs is gone and
            // it must read exactly as in the whole archive.
            if (groupEnds[n - 1] <= cut) {
                EXPECT_EQ(got, Expected(entries[n - 1], modes[n - 1])) << "entry " << n;
            } else if (got.error == XADERR_OK) {
                // Its bytes lay before the cut, and their CRC says so.
                EXPECT_EQ(got.bytes, entries[n - 1].data) << "entry " << n;
            }
        }
    }
}

TEST(LzxClient, TakesOnlyWhatBeginsWithItsInfoHeader)
{
    LzxArchive a = BuildLzx({Stored({File("a", "b")})}, 0x01);
    // Text that opens with the same three letters as an archive, to show that the letters alone
    // are not enough.
    std::string text = "LZX is a compression method and an archiver";
    auto recognise = [](const std::string& s) {
        return xad::kLzxClient.recognise(reinterpret_cast<const unsigned char*>(s.data()), s.size(), s.size());
    };
    EXPECT_TRUE(recognise(a.bytes));
    EXPECT_TRUE(recognise(a.bytes.substr(0, 10)));  // an archive of no entries
    EXPECT_FALSE(recognise(text));
    EXPECT_FALSE(recognise("LZX"));
    // The registration puts the client where OpenArchive finds it.
    int fd = memfd_create("lzx-any", MFD_CLOEXEC);
    ASSERT_TRUE(posix::WriteAll(fd, a.bytes.data(), a.bytes.size()));
    xad::Source source(fd, nullptr);
    // Starts as something other than XADERR_OK, so that the check below also proves OpenArchive
    // set it.
    LONG error = -1;
    auto reader = xad::OpenArchive(source, xad::Password{}, &error);
    ASSERT_EQ(error, XADERR_OK);
    EXPECT_EQ(ReadEntry(*reader, 1), (Data{XADERR_OK, "b"}));
}

// ---- The real samples -------------------------------------------------

struct Listed {
    // One row of a sample's listing. `crc` stays text, as it is compared with what Crc32Hex
    // returns, and `compressed` is filled in later from the header dump.
    std::string name;
    std::uint64_t size = 0;
    bool directory = false;
    std::string crc;
    bool compressed = false;
};

// Two tabs in a row give an empty field, but a tab at the end of the line adds none, and an empty
// line gives no fields at all.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        f.push_back(field);
    return f;
}

// The listing of `file` and, from its header dump, which entries are packed.
std::vector<Listed> ListingOf(const std::string& listings, const std::string& file)
{
    std::vector<Listed> listed;
    // If the listing cannot be opened, the loop does not run and the result is empty, which the
    // corpus test catches before it opens the sample.
    std::ifstream in(listings + "/" + file + ".expected.tsv");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = Fields(line);
        // Leaves out blank lines, lines starting with '#' and rows with fewer than the four fields
        // used below. What passes must have a number in its second field, as std::stoull throws on
        // anything else.
        if (line.empty() || line[0] == '#' || f.size() < 4)
            continue;
        listed.push_back({f[0], std::stoull(f[1]), f[2] == "dir", f[3]});
    }
    std::ifstream dump(listings + "/" + file + ".lzxdump.txt");
    std::map<std::string, bool> packed;
    for (std::string line; std::getline(dump, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() > 3)
            packed[f[0]] = f[3] == "normal";
    }
    // The two files are joined by name. A name the dump does not hold gets false from the map's
    // operator[], so it counts as stored.
    for (Listed& l : listed)
        l.compressed = packed[l.name];
    return listed;
}

// Reads the zip through its own client and maps each name to its bytes. An archive that does not
// open gives an empty map, which leaves the caller with nothing to compare.
std::map<std::string, std::string> ZipContents(const std::string& path)
{
    std::map<std::string, std::string> contents;
    client_test::Opened o;
    o.source = client_test::SourceOf(path);
    o.reader = xad::kZipClient.open(*o.source, xad::Password{}, &o.error);
    if (!o.reader)
        return contents;
    const xad::Directory& d = o.reader->Entries();
    for (std::uint32_t n = 1; n <= d.entries.size(); ++n)
        contents[std::string(d.Name(d.entries[n - 1]))] = ReadEntry(*o.reader, n).bytes;
    return contents;
}

TEST(LzxClient, CorpusSamplesReadAsTheirListingsSay)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    const std::string listings = corpus + "/../listings/lzx";
    // The same files in a zip the Amiga made, for their bytes.
    const std::map<std::string, std::string> twins = {
        {"hstimager_amiga.lzx", "hstimager_amiga.zip"}, {"hstimager_dirs-files.lzx", "hstimager_dirs-files.zip"}};
    const char* files[] = {"hstimager_amiga.lzx", "hstimager_dirs-files.lzx", "libxmp_lzxmerge.lzx",
                           "libxmp_lzxstore.lzx", "verifyfiles_good_testfile.lzx"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        std::vector<Listed> expected = ListingOf(listings, file);
        ASSERT_FALSE(expected.empty());
        Opened o = client_test::Opened{};
        o.source = client_test::SourceOf(corpus + "/lzx/" + file);
        o.reader = xad::kLzxClient.open(*o.source, xad::Password{}, &o.error);
        ASSERT_EQ(o.error, XADERR_OK);
        const xad::Directory& d = o.reader->Entries();
        EXPECT_EQ(d.archiveFlags, 0u);
        ASSERT_EQ(d.entries.size(), expected.size());
        auto twin = twins.find(file);
        std::map<std::string, std::string> reference =
            twin == twins.end() ? std::map<std::string, std::string>{} : ZipContents(corpus + "/zip/" + twin->second);
        for (std::uint32_t n = 1; n <= expected.size(); ++n) {
            // Row n is matched with entry n by position, so the listing has to be in the archive's
            // order.
            const Listed& l = expected[n - 1];
            const xad::WorkerEntry& w = d.entries[n - 1];
            EXPECT_EQ(d.Name(w), l.name);
            EXPECT_EQ((w.flags & XADFIF_DIRECTORY) != 0, l.directory) << l.name;
            EXPECT_EQ(w.size, l.size) << l.name;
            Data got = ReadEntry(*o.reader, n);
            if (l.compressed && !kDecodes) {
                EXPECT_EQ(got.error, XADERR_NOTSUPPORTED) << l.name;
                continue;
            }
            // The reader checks the header's CRC; the listing's is checked here too.
            ASSERT_EQ(got.error, XADERR_OK) << l.name;
            EXPECT_EQ(got.bytes.size(), l.size) << l.name;
            if (l.directory)
                continue;
            EXPECT_EQ(xad_test::Crc32Hex(got.bytes), l.crc) << l.name;
            // Compares the bytes themselves where the twin zip holds a file of the same name.
            // Samples without a twin have an empty map and rest on size and CRC.
            if (auto r = reference.find(l.name); r != reference.end()) {
                EXPECT_EQ(got.bytes, r->second) << l.name;
            }
        }
    }
    // The one damaged sample: its only header fails its CRC.
    Opened o;
    o.source = client_test::SourceOf(corpus + "/lzx/verifyfiles_bad_testfile.lzx");
    o.reader = xad::kLzxClient.open(*o.source, xad::Password{}, &o.error);
    EXPECT_EQ(o.error, XADERR_ILLEGALDATA);
}

// ---- Through the library ----------------------------------------------

TEST(LzxClient, LibraryListsAndUnpacksAMergedGroup)
{
    ScratchDir dir;
    LzxEntry guide = File("docs/guide.txt", SampleBytes(20000, 14));
    std::vector<LzxGroup> groups = {
        Compressed({File("docs/a.txt", SampleBytes(6000, 15)), guide, File("docs/z.txt", "zz")}),
        Stored({File("plain.txt", "stored as it is\n")})};
    xad_test::WriteFile(dir / "t.lzx", BuildLzx(groups).bytes);
    xad_test::Listing listing = xad_test::List(dir / "t.lzx");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"docs/a.txt", "docs/guide.txt", "docs/z.txt", "plain.txt"}));
    // The sizes are those of the unpacked entries, also inside the merged group; the last, 16,
    // counts the newline that ends "stored as it is".
    EXPECT_EQ(listing.sizes, (std::vector<std::uint64_t>{6000, 20000, 2, 16}));
    EXPECT_EQ(xad_test::Extract(dir / "t.lzx", 4, dir / "plain"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "plain"), "stored as it is\n");
    // "docs/guide.txt" starts 6000 bytes into the group's unpacked data, so unpacking it alone
    // means decoding "docs/a.txt" first without writing it out.
    LONG second = xad_test::Extract(dir / "t.lzx", 2, dir / "guide");
    if (kDecodes) {
        ASSERT_EQ(second, XADERR_OK);
        EXPECT_EQ(xad_test::ReadFile(dir / "guide"), guide.data);
    } else {
        EXPECT_EQ(second, XADERR_NOTSUPPORTED);
    }
}

}  // namespace
