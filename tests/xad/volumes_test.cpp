// Archive sets: any volume opens the whole set, through the real worker,
// which finds the other volumes beside the file itself; a missing volume
// fails the entries it holds and no others.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "xad/detail/service.h"
#include "xad/detail/volumes.h"
#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

// ---- Naming: what each rule makes of a name.

struct NamingCase {
    const char* name;
    xad::SetKind kind;
    std::uint32_t chosen;
    const char* first;   // volume 1's name
    const char* second;  // volume 2's name
};

TEST(SetNaming, EachRuleNamesItsVolumes)
{
    constexpr std::uint32_t kLast = UINT32_MAX;
    const NamingCase cases[] = {
        {"a.part1.rar", xad::SetKind::RarParts, 0, "a.part1.rar", "a.part2.rar"},
        {"a.b.part007.rar", xad::SetKind::RarParts, 6, "a.b.part001.rar", "a.b.part002.rar"},
        {"A.PART02.RAR", xad::SetKind::RarParts, 1, "A.PART01.RAR", "A.PART02.RAR"},
        {"a.rar", xad::SetKind::RarOld, 0, "a.rar", "a.r00"},
        {"a.r00", xad::SetKind::RarOld, 1, "a.rar", "a.r00"},
        {"a.s01", xad::SetKind::RarOld, 102, "a.rar", "a.r00"},
        {"A.R05", xad::SetKind::RarOld, 6, "A.RAR", "A.R00"},
        {"a.7z.001", xad::SetKind::Split, 0, "a.7z.001", "a.7z.002"},
        {"a.zip.0003", xad::SetKind::Split, 2, "a.zip.0001", "a.zip.0002"},
        {"a.z01", xad::SetKind::Zip, 0, "a.z01", "a.z02"},
        {"a.zip", xad::SetKind::Zip, kLast, "a.z01", "a.z02"},
        {"A.Z10", xad::SetKind::Zip, 9, "A.Z01", "A.Z02"},
    };
    for (const NamingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<xad::SetNaming> naming = xad::NamingOf(c.name);
        ASSERT_TRUE(naming);
        EXPECT_EQ(naming->kind, c.kind);
        EXPECT_EQ(naming->chosen, c.chosen);
        EXPECT_EQ(xad::VolumeName(*naming, 0, 5), c.first);
        EXPECT_EQ(xad::VolumeName(*naming, 1, 5), c.second);
    }
    EXPECT_EQ(xad::VolumeName(*xad::NamingOf("a.z01"), 4, 5), "a.zip");   // zip's last volume
    EXPECT_EQ(xad::VolumeName(*xad::NamingOf("a.r99"), 101, 0), "a.s00");  // after .r99
    for (const char* none : {"a.txt", "a.part0.rar", ".rar", "a.", "a.001x", "a.01", "a.z0", "a.000"})
        EXPECT_FALSE(xad::NamingOf(none)) << none;
}

// ---- The set as one source: reads run across volumes and fail in a
// missing one; a window of it keeps every volume's number.

std::unique_ptr<xad::Source> MemorySource(std::string_view bytes)
{
    const int fd = memfd_create("volume", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return std::make_unique<xad::Source>(fd, nullptr);
}

TEST(VolumeSet, ReadsRunAcrossVolumesAndFailInAMissingOne)
{
    std::vector<xad::VolumeSet::Part> parts;
    parts.push_back({nullptr, 0});  // a zip volume missing, of no known size
    parts.push_back({MemorySource("abc"), 3});
    parts.push_back({nullptr, 3});
    parts.push_back({MemorySource("ghi"), 3});
    xad::VolumeSet set(xad::SetKind::Zip, std::move(parts), 1);
    ASSERT_EQ(set.Size(), 9u);
    struct Read {
        std::uint64_t offset;
        std::size_t length;
        ssize_t got;
        const char* bytes;
    };
    const Read reads[] = {{0, 3, 3, "abc"}, {1, 4, 2, "bc"}, {3, 2, -1, ""}, {5, 2, -1, ""},
                          {6, 3, 3, "ghi"}, {8, 5, 1, "i"},  {9, 1, 0, ""}};
    for (const Read& r : reads) {
        SCOPED_TRACE(r.offset);
        char buffer[8] = {};
        const ssize_t got = set.ReadAt(buffer, r.length, r.offset);
        EXPECT_EQ(got, r.got);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), r.bytes);
    }
    xad::Source window(set, 2);
    const std::vector<xad::Volume> volumes = window.Volumes();
    std::vector<std::uint64_t> layout;
    for (const xad::Volume& v : volumes) {
        layout.push_back(v.start);
        layout.push_back(v.size);
        layout.push_back(v.missing);
    }
    EXPECT_EQ(layout, std::vector<std::uint64_t>({0, 0, 1, 0, 1, 0, 1, 3, 1, 4, 3, 0}));
}

// ---- Sets made by the tools.

// Files of the sets: a small one before and after a large one that spans
// several volumes. The large one does not compress, so that it does span.
struct Member {
    std::string name;
    std::string bytes;
};

std::vector<Member> Members()
{
    std::mt19937 random(12);
    std::string big(300000, '\0');
    for (char& c : big)
        c = static_cast<char>(random());
    return {{"a_first.txt", xad_test::SampleBytes(3000, 1)}, {"b_big.bin", big},
            {"c_last.txt", xad_test::SampleBytes(2000, 2)}};
}

struct SetCase {
    const char* label;
    std::vector<std::string> tool;  // the command, the archive's name and members follow
    const char* archive;            // the name given to the tool
    const char* middle;             // a volume in the middle of the set
    const char* password;
};

std::ostream& operator<<(std::ostream& out, const SetCase& c)
{
    return out << c.label;
}

std::vector<std::string> NamesIn(const std::string& dir, const std::string& stem)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(stem, 0) == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names listed as the program lists them, to pick entries from.
std::vector<std::string> ListToPick(const std::string& archive, const char* password)
{
    std::vector<std::string> names;
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    LONG error = xadGetInfo(ai, XAD_INFILENAME, archive.c_str(), password ? XAD_PASSWORD : TAG_IGNORE, password,
                            XAD_LISTING, TRUE, TAG_DONE);
    EXPECT_EQ(error, XADERR_OK) << archive;
    if (error == XADERR_OK) {
        for (xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next)
            names.push_back(fi->xfi_FileName);
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, TAG_DONE);
    return names;
}

// Unpacks every entry of the archive into a fresh drawer, as the program
// does: each entry's result by name.
std::map<std::string, LONG> UnpackAll(const std::string& archive, const std::string& drawer, const char* password)
{
    std::map<std::string, LONG> results;
    const std::vector<std::string> names = ListToPick(archive, password);
    EXPECT_EQ(mkdir(drawer.c_str(), 0755), 0);
    for (ULONG i = 0; i < names.size(); ++i)
        results[names[i]] = xad_test::Extract(archive, i + 1, drawer + "/" + names[i], password, true, false);
    return results;
}

// What a drawer holds: file names and their bytes' CRCs.
std::map<std::string, std::string> Drawer(const std::string& drawer)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : NamesIn(drawer, ""))
        if (name != "." && name != "..")
            files[name] = xad_test::Crc32Hex(xad_test::ReadFile(drawer + "/" + name));
    return files;
}

std::map<std::string, std::string> Expected(const std::set<std::string>& without = {})
{
    std::map<std::string, std::string> files;
    for (const Member& m : Members())
        if (!without.count(m.name))
            files[m.name] = xad_test::Crc32Hex(m.bytes);
    return files;
}

class Sets : public ::testing::TestWithParam<SetCase> {
protected:
    void SetUp() override
    {
        const SetCase& c = GetParam();
        XAD_REQUIRE_TOOL(c.tool[0].c_str());
        ASSERT_EQ(mkdir((scratch_ / "src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(set_.c_str(), 0755), 0);
        std::vector<std::string> argv = c.tool;
        argv.push_back(set_ + "/" + c.archive);
        for (const Member& m : members_) {
            xad_test::WriteFile(scratch_ / ("src/" + m.name), m.bytes);
            argv.push_back(m.name);
        }
        ASSERT_EQ(xad_test::Run(argv, scratch_ / "src"), 0);
        volumes_ = NamesIn(set_, std::string(c.archive).substr(0, std::string(c.archive).find('.')));
        ASSERT_GE(volumes_.size(), 4u) << "the set spans too few volumes to test";
        ASSERT_NE(std::find(volumes_.begin(), volumes_.end(), c.middle), volumes_.end());
    }

    std::map<std::string, LONG> UnpackAll(const std::string& volume, const std::string& drawer)
    {
        return ::UnpackAll(set_ + "/" + volume, drawer, GetParam().password);
    }

    ScratchDir scratch_;
    const std::string set_ = scratch_ / "set";
    std::vector<Member> members_ = Members();
    std::vector<std::string> volumes_;
};

TEST_P(Sets, AnyVolumeListsAndUnpacksTheWholeSet)
{
    const std::vector<std::string> want = {"a_first.txt", "b_big.bin", "c_last.txt"};
    for (const std::string& volume : {volumes_.front(), std::string(GetParam().middle), volumes_.back()}) {
        SCOPED_TRACE(volume);
        xad_test::Listing listing = xad_test::List(set_ + "/" + volume, GetParam().password);
        ASSERT_EQ(listing.error, XADERR_OK);
        std::vector<std::string> names = listing.names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, want);
    }
    const std::string drawer = scratch_ / "out";
    for (const auto& [name, result] : UnpackAll(GetParam().middle, drawer))
        EXPECT_EQ(result, XADERR_OK) << name;
    EXPECT_EQ(Drawer(drawer), Expected());
}

// The middle volume missing, a link to it from elsewhere, or a directory
// in its place: the large entry fails, the others unpack, and nothing but
// them is written. Once it is back, the set lists and unpacks whole again.
TEST_P(Sets, MissingMiddleVolumeFailsOnlyTheEntriesItHolds)
{
    const std::string middle = set_ + "/" + GetParam().middle;
    const std::string elsewhere = scratch_ / "elsewhere";
    ASSERT_EQ(rename(middle.c_str(), elsewhere.c_str()), 0);
    const std::string drawer = scratch_ / "out";
    for (const char* stand : {"absent", "link", "directory"}) {
        SCOPED_TRACE(stand);
        if (std::string(stand) == "link") {
            ASSERT_EQ(symlink(elsewhere.c_str(), middle.c_str()), 0);
        } else if (std::string(stand) == "directory") {
            ASSERT_EQ(unlink(middle.c_str()), 0);
            ASSERT_EQ(mkdir(middle.c_str(), 0755), 0);
        }
        const std::string out = drawer + "-" + stand;
        std::map<std::string, LONG> results = UnpackAll(volumes_.front(), out);
        EXPECT_EQ(results.count("a_first.txt") + results.count("c_last.txt"), 2u);
        EXPECT_EQ(results["a_first.txt"], XADERR_OK);
        EXPECT_EQ(results["c_last.txt"], XADERR_OK);
        EXPECT_NE(results["b_big.bin"], XADERR_OK);
        EXPECT_EQ(Drawer(out), Expected({"b_big.bin"}));
    }
    EXPECT_EQ(NamesIn(scratch_.path(), ""), (std::vector<std::string>{".", "..", "elsewhere", "out-absent",
                                                                         "out-directory", "out-link", "set", "src"}));
    ASSERT_EQ(rmdir(middle.c_str()), 0);
    ASSERT_EQ(rename(elsewhere.c_str(), middle.c_str()), 0);
    for (const auto& [name, result] : UnpackAll(volumes_.front(), drawer + "-back"))
        EXPECT_EQ(result, XADERR_OK) << name;
    EXPECT_EQ(Drawer(drawer + "-back"), Expected());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Sets,
    ::testing::Values(SetCase{"sevenzip", {"7zz", "a", "-bso0", "-v64k", "-ms=off", "-mx=1"}, "s.7z", "s.7z.003", nullptr},
                      SetCase{"sevenzip_encrypted",
                              {"7zz", "a", "-bso0", "-v64k", "-ms=off", "-mx=1", "-mhe=on", "-pX"},
                              "s.7z",
                              "s.7z.003",
                              "X"},
                      SetCase{"sevenzip_zip", {"7zz", "a", "-bso0", "-tzip", "-v64k", "-mx=1"}, "s.zip", "s.zip.003",
                              nullptr},
                      SetCase{"zip_split", {"zip", "-q", "-s", "64k", "-1"}, "s.zip", "s.z03", nullptr},
                      SetCase{"zip_split_zip64", {"zip", "-q", "-fz", "-s", "64k", "-1"}, "s.zip", "s.z02", nullptr}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.label); });

// Zip places each entry by its volume's number: without the first volume,
// the entries beginning there fail and the last one still unpacks.
TEST(ZipSets, WithoutTheFirstVolumeTheOthersUnpack)
{
    XAD_REQUIRE_TOOL("zip");
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    std::vector<std::string> argv = {"zip", "-q", "-s", "64k", "-1", dir / "s.zip"};
    for (const Member& m : Members()) {
        xad_test::WriteFile(dir / ("src/" + m.name), m.bytes);
        argv.push_back(m.name);
    }
    ASSERT_EQ(xad_test::Run(argv, dir / "src"), 0);
    ASSERT_EQ(unlink((dir / "s.z01").c_str()), 0);
    std::map<std::string, LONG> results = UnpackAll(dir / "s.zip", dir / "out", nullptr);
    EXPECT_EQ(results, (std::map<std::string, LONG>{
                           {"a_first.txt", XADERR_OPENFILE}, {"b_big.bin", XADERR_OPENFILE}, {"c_last.txt", XADERR_OK}}));
    EXPECT_EQ(Drawer(dir / "out"), Expected({"a_first.txt", "b_big.bin"}));
}

// ---- RAR sets of the corpus, read by the current RAR clients over the
// volumes one after another. Every set there lacks volumes: a continuation
// volume opens the set from its first volume, whose entries list, and an
// entry reaching into a missing volume fails.

struct CorpusSet {
    const char* volume;                   // a later volume, in the corpus
    std::vector<std::string> firstNames;  // the entries of the set's first volume, in order
};

TEST(CorpusRarSets, ALaterVolumeOpensTheSetFromItsFirst)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    const CorpusSet sets[] = {
        {"rar/sharpcompress_Rar2.multi.r02", {"exe/", "jpg/", "exe/test.exe", "jpg/test.jpg"}},
        {"rar/test_read_format_rar_multivolume.part0003.rar", {"ppmd_lzss_conversion_test.txt"}},
        {"rar/test_rar_multivolume_uncompressed_files.part03.rar", {"testdir/LibarchiveAddingTest2.html"}},
        {"rar5/sharpcompress_Rar5.multi.part03.rar", {"exe/test.exe"}},
    };
    ScratchDir dir;
    for (const CorpusSet& set : sets) {
        SCOPED_TRACE(set.volume);
        const std::string path = corpus + "/" + set.volume;
        xad_test::Listing listing = xad_test::List(path);
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_GE(listing.names.size(), set.firstNames.size());
        EXPECT_EQ(std::vector<std::string>(listing.names.begin(), listing.names.begin() + set.firstNames.size()),
                  set.firstNames);
        // The last entry listed goes on in the volume after, which is missing.
        const std::string out = dir / "out";
        EXPECT_NE(xad_test::Extract(path, static_cast<ULONG>(listing.names.size()), out, nullptr, true, false),
                  XADERR_OK);
        EXPECT_FALSE(xad_test::PathExists(out));
    }
}

// ---- The worker's side: names it takes.

// A request naming the archive with anything but a plain name is no
// request of the library's: the worker ends the conversation.
TEST(SetRequests, NamesThatLeadOutOfTheDirectoryAreRefused)
{
    const std::string overlong(256, 'a');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.7z.001", true}, {std::string(255, 'a'), true}, {"", true},  {"../a.7z.001", false},
        {"sub/a.rar", false}, {"..", false},                 {".", false}, {std::string("a\0b", 3), false},
        {overlong, false},
    };
    for (const auto& [name, taken] : cases) {
        SCOPED_TRACE(name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        xad::proto::Request request{};
        request.op = xad::proto::kOpen;
        request.flags = xad::proto::kHasFd;
        request.nameLength = static_cast<std::uint32_t>(name.size());
        std::string packet(reinterpret_cast<const char*>(&request), sizeof request);
        packet += name;
        ASSERT_EQ(send(pair[0], packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
        xad::Channel channel(pair[1]);
        xad::Incoming in;
        const xad::Channel::Got got = channel.Receive(in, true);
        EXPECT_EQ(got, taken ? xad::Channel::Got::Request : xad::Channel::Got::Closed);
        if (taken) {
            EXPECT_EQ(in.name, name);
        }
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
