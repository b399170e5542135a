#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive_test_support.h"
#include "entry/libraries.h"
#include "exec/resident.h"
#include "mui/mui.h"
#include "ui/objects.h"
#include "xad/xadmaster.h"
#include "xad_spy.h"

using namespace quillobrandex;
using namespace archive_test;

namespace {

using Rows = std::vector<std::string>;

// Directory entries may come with or without their closing "/".
std::string Plain(std::string name)
{
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

Rows PlainRows(Object* list)
{
    Rows rows = RowsOf(list);
    std::transform(rows.begin(), rows.end(), rows.begin(), Plain);
    return rows;
}

std::vector<std::string> Sequence(const std::string& path, bool read)
{
    std::vector<std::string> lines = {
        "open xadmaster.library 0 ok",
        "xadAllocObject 1 TAG_DONE -> object",
        "xadGetInfoA XAD_INFILENAME=\"" + path + "\" TAG_IGNORE XAD_LISTING=1 TAG_DONE" + (read ? " -> 0" : " -> error"),
    };
    if (read)
        lines.push_back("xadFreeInfo");
    lines.push_back("xadFreeObject TAG_DONE");
    lines.push_back("close xadmaster.library");
    return lines;
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override
    {
        EntryList = NewEntryListSpy();
        ASSERT_TRUE(MakeZip(first_, {{"one.txt", "1"}, {"two.txt", "2"}})) << "python3 is needed";
    }
    void TearDown() override
    {
        DisposeSpy(EntryList);
        EntryList = nullptr;
        ResetResidentLibraries();
    }
    // Fills the list with the rows of a small archive of two entries.
    void ListFirst()
    {
        ListArchive(first_.c_str());
        ASSERT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
        ListCallsOf(EntryList).clear();
    }

    ScratchDir scratch_;
    std::string first_ = scratch_ / "first.zip";
};

}  // namespace

TEST_F(Listing, ShowsEveryEntryInArchiveOrder)
{
    const std::string path = scratch_ / "nested.zip";
    ASSERT_TRUE(MakeZip(path, {{"docs/", ""},
                               {"docs/readme.txt", "r"},
                               {"z.txt", "z"},
                               {"a.txt", "a"},
                               {"dup.txt", "first"},
                               {"docs/sub/deep.txt", "d"},
                               {"dup.txt", "second"}}));
    XadSpy spy;
    EXPECT_EQ(ListArchive(path.c_str()), XADERR_OK);
    EXPECT_EQ(PlainRows(EntryList),
              (Rows{"docs", "docs/readme.txt", "z.txt", "a.txt", "dup.txt", "docs/sub/deep.txt", "dup.txt"}));
    const auto& calls = ListCallsOf(EntryList);
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].method, MUIM_List_Clear);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, MUIM_List_InsertSingle);
        EXPECT_EQ(static_cast<LONG>(calls[i].position), MUIV_List_Insert_Bottom);
    }
    EXPECT_EQ(spy.log(), Sequence(path, true));
}

TEST_F(Listing, ShowsTheEntriesOfEachArchiver)
{
    const Entries tree = {{"docs/readme.txt", "readme\n"}, {"a.txt", "a\n"}, {"docs/sub/deep.txt", "deep\n"}};
    const std::set<std::string> files = {"docs/readme.txt", "a.txt", "docs/sub/deep.txt"};
    const std::set<std::string> dirs = {"docs", "docs/sub"};
    struct Tool {
        const char* program;
        const char* archive;
        const char* command;
    };
    const Tool tools[] = {
        {"zip", "t.zip", "zip -qr ../t.zip docs a.txt"},
        {"7zz", "t.7z", "7zz a ../t.7z docs a.txt"},
        {"7zz", "t-solid.7z", "7zz a -ms=on ../t-solid.7z docs a.txt"},
        {"jlha", "t.lzh", "jlha a ../t.lzh docs a.txt"},
        {"bsdtar", "t.tar.gz", "bsdtar -czf ../t.tar.gz docs a.txt"},
    };
    MakeTree(scratch_ / "src", tree);
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.archive);
        if (!HaveTool(tool.program)) {
            std::printf("skipping %s: %s is missing\n", tool.archive, tool.program);
            continue;
        }
        ASSERT_EQ(RunIn(scratch_ / "src", tool.command), 0);
        ListFirst();
        ListArchive((scratch_ / "" + tool.archive).c_str());
        // Every file once; directories as the archiver chose to store them.
        std::multiset<std::string> seenFiles;
        for (const std::string& row : PlainRows(EntryList)) {
            if (files.count(row))
                seenFiles.insert(row);
            else
                EXPECT_TRUE(dirs.count(row)) << row;
        }
        EXPECT_EQ(seenFiles, std::multiset<std::string>(files.begin(), files.end()));
    }
}

TEST_F(Listing, AnEmptyArchiveEmptiesTheList)
{
    ListFirst();
    const std::string path = scratch_ / "empty.zip";
    ASSERT_TRUE(MakeZip(path, {}));
    ListArchive(path.c_str());
    EXPECT_TRUE(RowsOf(EntryList).empty());
    ASSERT_EQ(ListCallsOf(EntryList).size(), 1u);
    EXPECT_EQ(ListCallsOf(EntryList)[0].method, MUIM_List_Clear);
}

TEST_F(Listing, AnUnreadableArchiveLeavesTheListAsItWas)
{
    const std::string text = scratch_ / "notes.zip";
    WriteFile(text, "These are notes, not an archive.\n");
    const std::string cut = scratch_ / "cut.zip";
    WriteFile(cut, ReadFile(first_).substr(0, 20));
    std::vector<std::pair<std::string, LONG>> paths = {
        {scratch_ / "missing.zip", XADERR_OPENFILE}, {text, XADERR_FILETYPE}, {cut, XADERR_ILLEGALDATA},
        {scratch_.path().string(), XADERR_INPUT}};
    if (HaveTool("7zz"))  // encrypted headers: the directory cannot be read without the password
        paths.emplace_back(MakeLocked7z(scratch_.path().string()), XADERR_PASSWORD);
    for (const auto& [path, error] : paths) {
        SCOPED_TRACE(path);
        ListFirst();
        XadSpy spy;
        EXPECT_EQ(ListArchive(path.c_str()), error);
        EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
        EXPECT_TRUE(ListCallsOf(EntryList).empty());
        EXPECT_EQ(spy.log(), Sequence(path, false));
    }
}

// The listing hands XAD the password it is given, as the extraction does.
// An encrypted directory asked for with the empty text of a blank field is
// refused as wanting a password, not as a method XAD lacks.
TEST_F(Listing, GivesXadThePasswordAndAnEncryptedDirectoryWantsOne)
{
    XadSpy plainSpy;
    EXPECT_EQ(ListArchive(first_.c_str(), "pw"), XADERR_OK);
    ASSERT_GE(plainSpy.log().size(), 3u);
    EXPECT_EQ(plainSpy.log()[2], "xadGetInfoA XAD_INFILENAME=\"" + first_ + "\" XAD_PASSWORD=\"pw\" XAD_LISTING=1 TAG_DONE -> 0");
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));

    if (!HaveTool("7zz"))
        GTEST_SKIP() << "7zz is missing";
    const std::string locked = MakeLocked7z(scratch_.path().string());
    ListCallsOf(EntryList).clear();
    EXPECT_EQ(ListArchive(locked.c_str(), ""), XADERR_PASSWORD);
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
    EXPECT_TRUE(ListCallsOf(EntryList).empty());
}

TEST_F(Listing, AnEncryptedDirectoryListsWithItsPasswordOnly)
{
    if (!HaveTool("7zz"))
        GTEST_SKIP() << "7zz is missing";
    const std::string locked = MakeLocked7z(scratch_.path().string());
    ListFirst();
    EXPECT_EQ(ListArchive(locked.c_str(), "wrong"), XADERR_PASSWORD);
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
    EXPECT_EQ(ListArchive(locked.c_str(), "secret"), XADERR_OK);
    EXPECT_EQ(RowsOf(EntryList), (Rows{"hidden.txt"}));
}

TEST_F(Listing, WithoutXadNothingChanges)
{
    ListFirst();
    SetResidentVersion("xadmaster.library", RESIDENT_ABSENT);
    XadSpy spy;
    EXPECT_EQ(ListArchive(first_.c_str()), ARCERR_NOLIBRARY);
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
    EXPECT_TRUE(ListCallsOf(EntryList).empty());
    EXPECT_EQ(spy.log(), (std::vector<std::string>{"open xadmaster.library 0 null"}));
    EXPECT_EQ(XadMasterBase, nullptr);
}

TEST_F(Listing, AFailedAllocationOnlyClosesTheLibrary)
{
    ListFirst();
    XadSpy spy;
    spy.failNextAllocation();
    EXPECT_EQ(ListArchive(first_.c_str()), XADERR_NOMEMORY);
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
    EXPECT_EQ(spy.log(), (std::vector<std::string>{"open xadmaster.library 0 ok", "xadAllocObject 1 TAG_DONE -> null",
                                                   "close xadmaster.library"}));
    EXPECT_EQ(XadMasterBase, nullptr);
}

TEST_F(Listing, ListingTwiceShowsTheRowsOnce)
{
    ListFirst();
    ListArchive(first_.c_str());
    EXPECT_EQ(RowsOf(EntryList), (Rows{"one.txt", "two.txt"}));
}

TEST_F(Listing, ShowsCorpusArchivesLikeTheirReferenceTool)
{
    const std::string corpus = CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << "the corpus is not there";
    const char* samples[] = {
        "zip/hstimager_dirs-files.zip",
        "lha/commonscompress_test-amiga-l2.lha",
        "7z/commonscompress_COMPRESS-320_LZMA2-solid.7z",
        "tar/test_compat_gtar_1.tar",
    };
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        const std::string expectedPath = corpus + "/../listings/" + sample + ".expected.tsv";
        std::multiset<std::string> expected;
        std::istringstream lines(ReadFile(expectedPath));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                expected.insert(Plain(line.substr(0, line.find('\t'))));
        ASSERT_FALSE(expected.empty()) << expectedPath;
        ListFirst();
        ListArchive((corpus + "/" + sample).c_str());
        const Rows rows = PlainRows(EntryList);
        EXPECT_EQ(std::multiset<std::string>(rows.begin(), rows.end()), expected);
    }
}
