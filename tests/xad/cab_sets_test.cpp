// Cabinet sets, built here since no tool at hand writes them: any cabinet
// opens the whole set, a file that runs across cabinets unpacks whole, a
// missing cabinet fails only the files that reach it, and the names in the
// headers lead nowhere but beside the file opened. Single cabinets of the
// corpus read as libarchive read them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Le16;
using client_test::Le32;
using xad_test::ScratchDir;

// ---- Writing cabinets.

enum class Method { None, Mszip };

struct CabFile {
    std::string name;
    std::string bytes;
    std::uint16_t attributes = 0x20;
};

struct SetPlan {
    std::vector<std::vector<CabFile>> folders;
    Method method = Method::None;
    std::size_t blockSize = 32768;             // uncompressed bytes of each data block
    std::vector<std::size_t> blocks;           // data blocks in each cabinet
    std::vector<std::string> names;            // each cabinet's name as the others' headers give it
    bool checksums = true;
};

std::uint32_t Checksum(const unsigned char* p, std::size_t n, std::uint32_t seed)
{
    std::uint32_t sum = seed;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum ^= p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (static_cast<std::uint32_t>(p[i + 3]) << 24);
    std::uint32_t tail = 0;
    for (; i < n; ++i)
        tail = (tail << 8) | p[i];
    return sum ^ tail;
}

std::string Deflated(const std::string& bytes)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return "CK" + out;
}

struct Block {
    std::size_t folder;
    std::size_t from, to;  // uncompressed bytes of the folder it holds
    std::string stored;
    std::size_t cabinet = 0;
    bool split = false;  // its first half ends the cabinet before
};

// A data block's record; the first half of a split block says it holds no
// bytes of its own.
std::string DataBlock(const std::string& stored, std::size_t uncompressed, bool checksums)
{
    std::string sizes = Le16(stored.size()) + Le16(uncompressed);
    std::uint32_t sum = 0;
    if (checksums) {
        sum = Checksum(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), 0);
        sum = Checksum(reinterpret_cast<const unsigned char*>(sizes.data()), sizes.size(), sum);
    }
    return Le32(sum) + sizes + stored;
}

// The cabinets of the plan: every folder's data cut into blocks, the blocks
// dealt out to the cabinets in order, and each file listed in every cabinet
// that holds some of it, marked as going on before or after. Where a folder
// goes on in the next cabinet, the block there is split across the two, as
// the format has it.
std::vector<std::string> BuildSet(const SetPlan& plan)
{
    std::vector<Block> blocks;
    for (std::size_t f = 0; f < plan.folders.size(); ++f) {
        std::string data;
        for (const CabFile& file : plan.folders[f])
            data += file.bytes;
        for (std::size_t at = 0; at < data.size(); at += plan.blockSize) {
            std::string raw = data.substr(at, plan.blockSize);
            blocks.push_back({f, at, at + raw.size(), plan.method == Method::Mszip ? Deflated(raw) : raw});
        }
    }
    const std::size_t count = plan.blocks.size();
    for (std::size_t i = 0, c = 0, left = plan.blocks[0]; i < blocks.size(); ++i) {
        while (left == 0 && c + 1 < count)
            left = plan.blocks[++c];
        blocks[i].cabinet = c;
        blocks[i].split = i > 0 && blocks[i - 1].cabinet + 1 == c && blocks[i - 1].folder == blocks[i].folder;
        --left;
    }
    // The cabinets that hold bytes [from, to) of a folder.
    auto span = [&](std::size_t folder, std::size_t from, std::size_t to) {
        std::size_t first = count, last = 0;
        for (const Block& b : blocks) {
            if (b.folder == folder && b.from < std::max(to, from + 1) && from < b.to) {
                first = std::min(first, b.cabinet - (b.split ? 1 : 0));
                last = std::max(last, b.cabinet);
            }
        }
        return std::pair(first, last);
    };
    std::vector<std::string> cabinets;
    for (std::size_t c = 0; c < count; ++c) {
        std::string names;
        std::uint16_t flags = 0;
        if (c > 0) {
            names += plan.names[c - 1] + '\0' + "disk" + '\0';
            flags |= 1;
        }
        if (c + 1 < count) {
            names += plan.names[c + 1] + '\0' + "disk" + '\0';
            flags |= 2;
        }
        std::vector<std::size_t> folders;  // the folders with blocks here
        for (const Block& b : blocks)
            if (b.cabinet == c && (folders.empty() || folders.back() != b.folder))
                folders.push_back(b.folder);
        std::string files;
        std::size_t fileCount = 0;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            std::size_t at = 0;
            for (const CabFile& file : plan.folders[folders[i]]) {
                const auto [first, last] = span(folders[i], at, at + file.bytes.size());
                if (first <= c && c <= last) {
                    std::uint16_t index = static_cast<std::uint16_t>(i);
                    if (first < c || last > c)
                        index = first < c && last > c ? 0xFFFF : first < c ? 0xFFFD : 0xFFFE;
                    files += Le32(file.bytes.size()) + Le32(at) + Le16(index) + Le16(0x3d9d) + Le16(0x5b1a) +
                             Le16(file.attributes) + file.name + '\0';
                    ++fileCount;
                }
                at += file.bytes.size();
            }
        }
        const std::size_t headerSize = 36 + names.size();
        const std::size_t filesAt = headerSize + 8 * folders.size();
        std::size_t dataAt = filesAt + files.size();
        std::string folderRecords, data;
        for (std::size_t folder : folders) {
            std::size_t n = 0;
            const std::size_t first = dataAt + data.size();
            for (const Block& b : blocks) {
                const std::size_t half = b.stored.size() / 2;
                if (b.cabinet == c && b.folder == folder) {
                    data += b.split ? DataBlock(b.stored.substr(half), b.to - b.from, plan.checksums)
                                    : DataBlock(b.stored, b.to - b.from, plan.checksums);
                    ++n;
                } else if (b.split && b.cabinet == c + 1 && b.folder == folder) {
                    data += DataBlock(b.stored.substr(0, half), 0, plan.checksums);
                    ++n;
                }
            }
            folderRecords += Le32(first) + Le16(n) + Le16(plan.method == Method::Mszip ? 1 : 0);
        }
        const std::size_t total = dataAt + data.size();
        std::string header = "MSCF" + Le32(0) + Le32(total) + Le32(0) + Le32(filesAt) + Le32(0) + "\x03\x01" +
                             Le16(folders.size()) + Le16(fileCount) + Le16(flags) + Le16(0x1234) + Le16(c) + names;
        cabinets.push_back(header + folderRecords + files + data);
    }
    return cabinets;
}

// ---- The set of most tests: a small file and a large one across all
// three cabinets in one folder, and a folder of two files after them. As
// libmspack and the tools that make cabinets have it, a folder continued
// from the cabinet before holds no other files than those continued.

std::vector<CabFile> Files()
{
    return {{"a.txt", xad_test::SampleBytes(3000, 1)},
            {"dir\\b.bin", xad_test::SampleBytes(150000, 2)},
            {"c.txt", xad_test::SampleBytes(2000, 3)},
            {"d.txt", xad_test::SampleBytes(5000, 4)}};
}

const std::vector<std::string> kNames = {"a.txt", "dir/b.bin", "c.txt", "d.txt"};

SetPlan ThreeCabinets(Method method)
{
    std::vector<CabFile> files = Files();
    SetPlan plan;
    plan.folders = {{files[0], files[1]}, {files[2], files[3]}};
    plan.method = method;
    plan.blocks = {2, 2, 2};  // b runs from the first cabinet through the second into the third
    plan.names = {"s1.cab", "s2.cab", "s3.cab"};
    return plan;
}

void WriteSet(const std::string& dir, const SetPlan& plan)
{
    const std::vector<std::string> cabinets = BuildSet(plan);
    for (std::size_t i = 0; i < cabinets.size(); ++i)
        xad_test::WriteFile(dir + "/" + plan.names[i], cabinets[i]);
}

// Each entry listed, by name: its extraction's result, and its bytes where
// it unpacked.
struct Unpacked {
    std::vector<std::string> names;
    std::map<std::string, LONG> results;
    std::map<std::string, std::string> bytes;
};

Unpacked UnpackAll(const std::string& archive, const std::string& out)
{
    Unpacked u;
    xad_test::Listing listing = xad_test::List(archive);
    EXPECT_EQ(listing.error, XADERR_OK) << archive;
    u.names = listing.names;
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
        const std::string& name = listing.names[i];
        LONG r = xad_test::Extract(archive, static_cast<ULONG>(i + 1), out, nullptr, true, false);
        u.results[name] = r;
        if (r == XADERR_OK)
            u.bytes[name] = xad_test::ReadFile(out);
        EXPECT_EQ(r == XADERR_OK, xad_test::PathExists(out)) << name;
        unlink(out.c_str());
    }
    return u;
}

std::map<std::string, std::string> Expected(const std::vector<std::string>& names)
{
    std::map<std::string, std::string> want;
    const std::vector<CabFile> files = Files();
    for (std::size_t i = 0; i < files.size(); ++i)
        if (std::find(names.begin(), names.end(), kNames[i]) != names.end())
            want[kNames[i]] = files[i].bytes;
    return want;
}

TEST(CabSets, AnyCabinetListsAndUnpacksTheWholeSet)
{
    for (Method method : {Method::None, Method::Mszip}) {
        ScratchDir dir;
        const SetPlan plan = ThreeCabinets(method);
        WriteSet(dir.path(), plan);
        for (const std::string& cabinet : plan.names) {
            SCOPED_TRACE(cabinet + (method == Method::Mszip ? " mszip" : " none"));
            Unpacked u = UnpackAll(dir / cabinet, dir / "out");
            EXPECT_EQ(u.names, kNames);
            for (const auto& [name, result] : u.results)
                EXPECT_EQ(result, XADERR_OK) << name;
            EXPECT_EQ(u.bytes, Expected(kNames));
        }
    }
}

struct MissingCase {
    const char* label;
    const char* missing;
    const char* opened;
    std::map<std::string, LONG> results;  // every file listed
};

TEST(CabSets, AMissingCabinetFailsOnlyTheFilesThatReachIt)
{
    const LONG gone = XADERR_OPENFILE;
    const MissingCase cases[] = {
        {"middle, from the first", "s2.cab", "s1.cab",
         {{"a.txt", XADERR_OK}, {"dir/b.bin", gone}, {"c.txt", XADERR_OK}, {"d.txt", XADERR_OK}}},
        {"middle, from the last", "s2.cab", "s3.cab",
         {{"a.txt", XADERR_OK}, {"dir/b.bin", gone}, {"c.txt", XADERR_OK}, {"d.txt", XADERR_OK}}},
        {"first, from the middle", "s1.cab", "s2.cab",
         {{"dir/b.bin", gone}, {"c.txt", XADERR_OK}, {"d.txt", XADERR_OK}}},
        {"last, from the first", "s3.cab", "s1.cab", {{"a.txt", XADERR_OK}, {"dir/b.bin", gone}}},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        WriteSet(dir.path(), ThreeCabinets(Method::Mszip));
        ASSERT_EQ(unlink((dir / c.missing).c_str()), 0);
        Unpacked u = UnpackAll(dir / c.opened, dir / "out");
        EXPECT_EQ(u.results, c.results);
        std::vector<std::string> unpacked;
        for (const auto& [name, result] : c.results)
            if (result == XADERR_OK)
                unpacked.push_back(name);
        EXPECT_EQ(u.bytes, Expected(unpacked));
    }
}

// The next cabinet's name leads out of the directory, names the cabinet
// itself, or a cabinet of another set: it is not read, and the file that
// goes on there fails. A name in other case than the file's is followed, as
// the names are MS-DOS names.
TEST(CabSets, NamesThatLeadElsewhereAreNotFollowed)
{
    const std::map<std::string, LONG> cut = {{"a.txt", XADERR_OK}, {"dir/b.bin", XADERR_OPENFILE}};
    const std::map<std::string, LONG> whole = {
        {"a.txt", XADERR_OK}, {"dir/b.bin", XADERR_OK}, {"c.txt", XADERR_OK}, {"d.txt", XADERR_OK}};
    const std::pair<const char*, const std::map<std::string, LONG>*> cases[] = {
        {"../s2.cab", &cut}, {"sub/s2.cab", &cut}, {"s1.cab", &cut}, {"other.cab", &cut}, {"S2.CAB", &whole}};
    for (const auto& [next, results] : cases) {
        SCOPED_TRACE(next);
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "set").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "set/sub").c_str(), 0755), 0);
        SetPlan plan = ThreeCabinets(Method::None);
        plan.blocks = {2, 4};
        plan.names = {"s1.cab", next};
        const std::vector<std::string> cabinets = BuildSet(plan);
        xad_test::WriteFile(dir / "set/s1.cab", cabinets[0]);
        xad_test::WriteFile(dir / "s2.cab", cabinets[1]);
        xad_test::WriteFile(dir / "set/sub/s2.cab", cabinets[1]);
        if (results == &whole)
            xad_test::WriteFile(dir / "set/s2.cab", cabinets[1]);
        // A cabinet of that name, but of another set.
        std::string other = cabinets[1];
        other[32] ^= 1;
        xad_test::WriteFile(dir / "set/other.cab", other);
        Unpacked u = UnpackAll(dir / "set/s1.cab", dir / "out");
        EXPECT_EQ(u.results, *results);
    }
}

// ---- Damage and reading through the client in process.

struct InProcess {
    explicit InProcess(const std::string& dir, const std::string& name)
        : directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        source = std::make_unique<xad::Source>(open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC), nullptr,
                                               name, directory);
        reader = xad::kCabClient.open(*source, xad::Password{}, &error);
    }
    ~InProcess()
    {
        reader.reset();
        source.reset();
        close(directory);
    }
    int directory;
    std::unique_ptr<xad::Source> source;
    std::unique_ptr<xad::ArchiveReader> reader;
    LONG error = XADERR_OK;
};

// An entry left before its end, then one before it in the same folder, and
// so on: each reads whole.
TEST(CabClient, AnEntryLeftHalfReadSpoilsNoOther)
{
    ScratchDir dir;
    WriteSet(dir.path(), ThreeCabinets(Method::Mszip));
    InProcess cab(dir.path(), "s2.cab");
    ASSERT_TRUE(cab.reader) << cab.error;
    const std::vector<CabFile> files = Files();
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 2, 50000).bytes.substr(0, 50000), files[1].bytes.substr(0, 50000));
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 1).bytes, files[0].bytes);
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 2).bytes, files[1].bytes);
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 3, 100).bytes.substr(0, 100), files[2].bytes.substr(0, 100));
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 4).bytes, files[3].bytes);
    // Left in the middle of an entry when the reader goes.
    EXPECT_EQ(client_test::ReadEntry(*cab.reader, 2, 100).error, XADERR_OK);
}

TEST(CabClient, DamagedBlocksAreReported)
{
    struct Damage {
        const char* label;
        bool checksums;
        std::size_t at;  // from the end of the first data block's header
        std::vector<LONG> want;
    };
    const Damage cases[] = {
        {"checksum", true, 10, {XADERR_CHECKSUM}},
        {"deflate data", false, 0, {XADERR_DECRUNCH, XADERR_ILLEGALDATA}},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.label);
        ScratchDir dir;
        SetPlan plan = ThreeCabinets(Method::Mszip);
        plan.checksums = d.checksums;
        plan.blocks = {6};
        plan.names = {"one.cab"};
        std::string cabinet = BuildSet(plan)[0];
        // The first folder's record follows the 36 bytes of the header.
        const std::size_t firstBlock =
            static_cast<unsigned char>(cabinet[36]) | (static_cast<unsigned char>(cabinet[37]) << 8);
        // Past the block's 8-byte header, "CK", and into the deflate data.
        cabinet[firstBlock + 8 + 2 + d.at] ^= 0x55;
        cabinet[firstBlock + 8 + 2 + d.at + 1] ^= 0xFF;
        xad_test::WriteFile(dir / "one.cab", cabinet);
        InProcess cab(dir.path(), "one.cab");
        ASSERT_TRUE(cab.reader) << cab.error;
        const LONG got = client_test::ReadEntry(*cab.reader, 1).error;
        EXPECT_NE(std::find(d.want.begin(), d.want.end(), got), d.want.end()) << got;
        // The folder of its own still reads.
        EXPECT_EQ(client_test::ReadEntry(*cab.reader, 4).bytes, Files()[3].bytes);
    }
}

// ---- The corpus.

// Single cabinets list and read as libarchive's reader gave them before:
// the corpus's, and one of names with '\' in a legacy multi-byte name or
// flagged as UTF-8, and a file that is read-only.
TEST(CabCorpus, SingleCabinetsReadAsLibarchiveReadThem)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    client_test::Utf8Locale locale;
    ScratchDir dir;
    SetPlan plan;
    plan.folders = {{{"a\\b\\c", "1"}, {"\x95\\x\\y", "2"}, {"u\xc3\xa9\\v", "3", 0xA0}, {"ro.txt", "4", 0x21}}};
    plan.blocks = {1};
    xad_test::WriteFile(dir / "names.cab", BuildSet(plan)[0]);
    std::vector<std::string> paths = {dir / "names.cab"};
    for (const char* name : {"test_fuzz.cab", "test_read_format_cab_2.cab", "test_read_format_cab_filename_cp932.cab",
                             "test_read_format_cab_lzx_e8.cab", "test_read_format_cab_lzx_literal_control.cab",
                             "test_read_format_cab_skip_malformed.cab"})
        paths.push_back(corpus + "/cab/" + name);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto ours = client_test::SourceOf(path);
        auto theirs = client_test::SourceOf(path);
        LONG error = XADERR_OK;
        auto mine = xad::kCabClient.open(*ours, xad::Password{}, &error);
        ASSERT_TRUE(mine) << error;
        auto libarchive = xad::OpenWithLibarchive(*theirs, xad::Password{}, xad::LibarchiveStream::Formats::Cab, {},
                                                  &error);
        ASSERT_TRUE(libarchive) << error;
        const xad::Directory& a = mine->Entries();
        const xad::Directory& b = libarchive->Entries();
        ASSERT_EQ(a.entries.size(), b.entries.size());
        for (std::size_t i = 0; i < a.entries.size(); ++i) {
            const xad::WorkerEntry& x = a.entries[i];
            const xad::WorkerEntry& y = b.entries[i];
            EXPECT_EQ(a.Name(x), b.Name(y));
            EXPECT_EQ(std::tie(x.size, x.mtime, x.mode, x.flags, x.sizeKnown),
                      std::tie(y.size, y.mtime, y.mode, y.flags, y.sizeKnown))
                << a.Name(x);
            const auto n = static_cast<std::uint32_t>(i + 1);
            const client_test::Data want = client_test::ReadEntry(*libarchive, n);
            if (want.error == XADERR_OK) {
                EXPECT_EQ(client_test::ReadEntry(*mine, n), want) << a.Name(x);
            }
        }
    }
}

// The first cabinet of a set whose second is absent: its file lists, and
// fails for want of the rest.
TEST(CabCorpus, TheFirstCabinetOfAnIncompleteSetLists)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    const std::string path = corpus + "/cab/test_read_format_cab_multi.p1.cab";
    xad_test::Listing listing = xad_test::List(path);
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, std::vector<std::string>{"ones"});
    EXPECT_EQ(listing.sizes, std::vector<std::uint64_t>{512});
    EXPECT_EQ(xad_test::Extract(path, 1, dir / "ones", nullptr, true, false), XADERR_OPENFILE);
    EXPECT_FALSE(xad_test::PathExists(dir / "ones"));
}

}  // namespace
