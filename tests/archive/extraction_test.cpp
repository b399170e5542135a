#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/entry_layout.h"
#include "archive_test_support.h"
#include "entry/libraries.h"
#include "exec/resident.h"
#include "ui/objects.h"
#include "xad/xadmaster.h"
#include "xad_spy.h"

using namespace quillobrandex;
using namespace archive_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;


std::string GetInfoLine(const std::string& archive, const std::string& passwordTag, bool read)
{
    return "xadGetInfoA XAD_INFILENAME=\"" + archive + "\" " + passwordTag + " TAG_DONE" + (read ? " -> 0" : " -> error");
}

std::string UnArcLine(const std::string& output, const std::string& drawer, ULONG entryNumber)
{
    return "xadFileUnArcA XAD_OUTFILENAME=\"" + output + "\" XAD_OUTDRAWER=\"" + drawer +
           "\" XAD_ENTRYNUMBER=" + std::to_string(entryNumber) + " XAD_NOKILLPARTIAL=1 XAD_OVERWRITE=1 TAG_DONE";
}

const char* const kOpened = "open xadmaster.library 0 ok";
const char* const kAllocated = "xadAllocObject 1 TAG_DONE -> object";
const char* const kFreeInfo = "xadFreeInfo";
const char* const kFreeObject = "xadFreeObject TAG_DONE";
const char* const kClosed = "close xadmaster.library";

class Extraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        StatusLine = NewStatusLineSpy();
        ram_ = FreshRam();
        fs::create_directory(ram_ + "/out");
        ASSERT_TRUE(MakeZip(archive_, {{"readme.txt", "read me"},
                                       {"a/b/c.txt", "deep"},
                                       {"dup.txt", "first"},
                                       {"dup.txt", "second"}}))
            << "python3 is needed";
    }
    void TearDown() override
    {
        DisposeSpy(StatusLine);
        StatusLine = nullptr;
        ResetResidentLibraries();
    }
    std::string Out(const std::string& relative) const { return ram_ + "/out/" + relative; }

    ScratchDir scratch_;
    std::string ram_;
    std::string archive_ = scratch_ / "pack.zip";
};

}  // namespace

TEST_F(Extraction, NamesTheOutputPathOnTheStatusLineWhileXadWrites)
{
    XadSpy spy;
    std::string statusDuringWrite;
    bool dirsBeforeWrite = false;
    bool fileBeforeWrite = true;
    spy.beforeUnArc([&] {
        statusDuringWrite = StatusTextOf(StatusLine);
        dirsBeforeWrite = fs::is_directory(Out("a/b"));
        fileBeforeWrite = fs::exists(Out("a/b/c.txt"));
    });
    LONG result = -1;
    EXPECT_EQ(ExtractRow(archive_, nullptr, 1, "Ram:out/", "a/b/c.txt", &result), "a");
    EXPECT_EQ(result, XADERR_OK);
    EXPECT_EQ(statusDuringWrite, "Unpack to Ram:out/a/b/c.txt...");
    EXPECT_TRUE(dirsBeforeWrite);
    EXPECT_FALSE(fileBeforeWrite);
    EXPECT_EQ(ReadFile(Out("a/b/c.txt")), "deep");
    EXPECT_EQ(StatusTextsOf(StatusLine), Lines{"Unpack to Ram:out/a/b/c.txt..."});
    EXPECT_EQ(spy.log(), (Lines{kOpened, kAllocated, GetInfoLine(archive_, "TAG_IGNORE", true),
                                UnArcLine("Ram:out/a/b/c.txt", "Ram:out/", 2), kFreeInfo, kFreeObject, kClosed}));
    EXPECT_EQ(XadMasterBase, nullptr);
}

TEST_F(Extraction, HandsXadThePasswordAsGiven)
{
    struct Case {
        const char* password;
        const char* tag;
    };
    const Case cases[] = {
        {nullptr, "TAG_IGNORE"},
        {"", "XAD_PASSWORD=\"\""},
        {"secret", "XAD_PASSWORD=\"secret\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        XadSpy spy;
        ExtractRow(archive_, c.password, 0, "Ram:out/", "readme.txt");
        ASSERT_GE(spy.log().size(), 3u);
        EXPECT_EQ(spy.log()[2], GetInfoLine(archive_, c.tag, true));
        EXPECT_EQ(ReadFile(Out("readme.txt")), "read me");
    }
}

TEST_F(Extraction, ThePositionChoosesTheEntryAndTheNameItsPlace)
{
    ExtractRow(archive_, nullptr, 0, "Ram:out/", "readme.txt");
    EXPECT_EQ(ReadFile(Out("readme.txt")), "read me");
    // Two entries of one name: each position gives its own.
    ExtractRow(archive_, nullptr, 2, "Ram:out/", "dup.txt");
    EXPECT_EQ(ReadFile(Out("dup.txt")), "first");
    ExtractRow(archive_, nullptr, 3, "Ram:out/", "dup.txt");
    EXPECT_EQ(ReadFile(Out("dup.txt")), "second");
    // A row left over from another archive: this archive's entry, under that row's name.
    ExtractRow(archive_, nullptr, 1, "Ram:out/", "other/list.txt");
    EXPECT_EQ(ReadFile(Out("other/list.txt")), "deep");
}

TEST_F(Extraction, OverwritesAnExistingFileAndRepeatsAlike)
{
    WriteFile(Out("readme.txt"), "an older and longer text");
    ExtractRow(archive_, nullptr, 0, "Ram:out/", "readme.txt");
    EXPECT_EQ(ReadFile(Out("readme.txt")), "read me");
    const auto tree = TreeOf(ram_);
    ExtractRow(archive_, nullptr, 0, "Ram:out/", "readme.txt");
    EXPECT_EQ(ReadFile(Out("readme.txt")), "read me");
    EXPECT_EQ(TreeOf(ram_), tree);
}

TEST_F(Extraction, DropsOneLeadingSlash)
{
    XadSpy spy;
    EXPECT_EQ(ExtractRow(archive_, nullptr, 1, "Ram:out/", "/a/b/c.txt"), "/a");
    EXPECT_EQ(ReadFile(Out("a/b/c.txt")), "deep");
    EXPECT_EQ(TreeOf(ram_), (Lines{"out/", "out/a/", "out/a/b/", "out/a/b/c.txt"}));
    EXPECT_EQ(spy.log().at(3), UnArcLine("Ram:out/a/b/c.txt", "Ram:out/", 2));
}

TEST_F(Extraction, RefusedNamesWriteNothing)
{
    const std::string longDrawer = "Ram:out/" + std::string(139, 'd') + "/";  // 148 characters
    fs::create_directory(Out(std::string(139, 'd')));
    struct Case {
        std::string destination;
        std::string name;
        LONG result;
    };
    const LONG unsafe = ARCERR_UNSAFENAME;
    const LONG tooLong = ARCERR_TOOLONG;
    const Case cases[] = {
        {"Ram:out/", "//x", unsafe},          {"Ram:out/", "a//b", unsafe},   {"Ram:out/", "../x", unsafe},
        {"Ram:out/", "a/../x", unsafe},       {"Ram:out/", "x:y", unsafe},    {"Ram:out/", "a/b:c", unsafe},
        {"Ram:out/", "../../escape/x", unsafe},
        {"Ram:out/", "", unsafe},             // would be the destination itself
        {"Ram:out/", "/", unsafe},
        {longDrawer, "a/b", tooLong},         // an output path of 151 characters
        {"Ram:out", "a/b.txt", tooLong},      // no drawer: "outa" would be made beside "out"
        {"Ram:out/", "c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c", tooLong},  // 21 components
        {"Ram:missing/", "a.txt", ARCERR_NODRAWER},
    };
    const auto before = TreeOf(ram_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination + " " + c.name);
        XadSpy spy;
        LONG result = XADERR_OK;
        EXPECT_EQ(ExtractRow(archive_, nullptr, 1, c.destination, c.name, &result), c.name);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(spy.log(), (Lines{kOpened, kAllocated, GetInfoLine(archive_, "TAG_IGNORE", true), kFreeInfo,
                                    kFreeObject, kClosed}));
        EXPECT_EQ(TreeOf(ram_), before);
        EXPECT_TRUE(StatusTextsOf(StatusLine).empty());
    }
    EXPECT_FALSE(fs::exists(ram_ + "/../escape"));
}

TEST_F(Extraction, AnArchiveThatCannotBeReadWritesNothing)
{
    const std::string text = scratch_ / "notes.zip";
    WriteFile(text, "not an archive\n");
    const std::pair<std::string, LONG> unreadable[] = {{scratch_ / "missing.zip", XADERR_OPENFILE},
                                                       {text, XADERR_FILETYPE}};
    for (const auto& [path, error] : unreadable) {
        SCOPED_TRACE(path);
        XadSpy spy;
        LONG result = XADERR_OK;
        EXPECT_EQ(ExtractRow(path, nullptr, 1, "Ram:out/", "a/b/c.txt", &result), "a/b/c.txt");
        EXPECT_EQ(result, error);
        EXPECT_EQ(spy.log(), (Lines{kOpened, kAllocated, GetInfoLine(path, "TAG_IGNORE", false), kFreeObject, kClosed}));
    }
    {
        XadSpy spy;
        spy.failNextAllocation();
        LONG result = XADERR_OK;
        ExtractRow(archive_, nullptr, 1, "Ram:out/", "a/b/c.txt", &result);
        EXPECT_EQ(result, XADERR_NOMEMORY);
        EXPECT_EQ(spy.log(), (Lines{kOpened, "xadAllocObject 1 TAG_DONE -> null", kClosed}));
    }
    {
        SetResidentVersion("xadmaster.library", RESIDENT_ABSENT);
        XadSpy spy;
        LONG result = XADERR_OK;
        ExtractRow(archive_, nullptr, 1, "Ram:out/", "a/b/c.txt", &result);
        EXPECT_EQ(result, ARCERR_NOLIBRARY);
        EXPECT_EQ(spy.log(), Lines{"open xadmaster.library 0 null"});
    }
    EXPECT_EQ(TreeOf(ram_), Lines{"out/"});
    EXPECT_TRUE(StatusTextsOf(StatusLine).empty());
}

namespace {

// A ZipCrypto zip whose check byte refuses `wrong`; zip's random header
// lets one archive in 256 accept any given password, so those are made anew.
bool MakeLockedZip(const std::string& dir, const std::string& archive, const std::string& wrong)
{
    if (!HaveTool("zip") || !HaveTool("python3"))
        return false;
    const std::string check = "python3 -c \"import zipfile,sys\n"
                              "try:\n"
                              "    zipfile.ZipFile('" + archive + "').open('data.txt', pwd=b'" + wrong + "').read()\n"
                              "except RuntimeError:\n"
                              "    sys.exit(0)\n"
                              "sys.exit(1)\"";
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::remove(archive);
        if (RunIn(dir, "zip -q -P secret '" + archive + "' data.txt") != 0)
            return false;
        if (std::system(check.c_str()) == 0)
            return true;
    }
    return false;
}

}  // namespace

TEST_F(Extraction, AWrongPasswordLeavesAnExistingFileIntact)
{
    const std::string contents = "the real contents, long enough to be deflated; the real contents\n";
    MakeTree(scratch_ / "plain", {{"data.txt", contents}});
    const std::string locked = scratch_ / "locked.zip";
    if (!MakeLockedZip(scratch_ / "plain", locked, "wrong"))
        GTEST_SKIP() << "zip and python3 are needed";
    WriteFile(Out("data.txt"), "precious");
    for (const char* password : {"wrong", static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(password ? password : "(null)");
        LONG result = XADERR_OK;
        ExtractRow(locked, password, 0, "Ram:out/", "data.txt", &result);
        EXPECT_EQ(result, XADERR_PASSWORD);
        EXPECT_EQ(ReadFile(Out("data.txt")), "precious");
    }
    ExtractRow(locked, "secret", 0, "Ram:out/", "data.txt");
    EXPECT_EQ(ReadFile(Out("data.txt")), contents);
}

namespace {

// A 7z archive whose directory is encrypted (-mhe=on) with "secret".
}  // namespace

TEST_F(Extraction, AnEncryptedDirectoryWithoutItsPasswordWritesNothing)
{
    if (!HaveTool("7zz"))
        GTEST_SKIP() << "7zz is missing";
    const std::string locked = MakeLocked7z(scratch_.path().string());
    for (const char* password : {static_cast<const char*>(nullptr), "wrong"}) {
        XadSpy spy;
        ExtractRow(locked, password, 0, "Ram:out/", "sub/hidden.txt");
        const std::string tag = password ? "XAD_PASSWORD=\"wrong\"" : "TAG_IGNORE";
        EXPECT_EQ(spy.log(), (Lines{kOpened, kAllocated, GetInfoLine(locked, tag, false), kFreeObject, kClosed}));
    }
    EXPECT_EQ(TreeOf(ram_), Lines{"out/"});
    EXPECT_TRUE(StatusTextsOf(StatusLine).empty());
}

TEST_F(Extraction, AnEncryptedDirectoryOpensWithItsPassword)
{
    if (!HaveTool("7zz"))
        GTEST_SKIP() << "7zz is missing";
    ExtractRow(MakeLocked7z(scratch_.path().string()), "secret", 0, "Ram:out/", "sub/hidden.txt");
    EXPECT_EQ(ReadFile(Out("sub/hidden.txt")), "hidden");
}

TEST_F(Extraction, UnpacksCorpusArchivesWithTheirPasswords)
{
    const std::string corpus = CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << "the corpus is not there";
    struct Sample {
        const char* path;
        const char* password;
        LONG position;
        const char* name;
        std::uintmax_t size;
    };
    const Sample samples[] = {
        // ZipCrypto, each entry with a data descriptor.
        {"zip/test_read_format_zip_traditional_encryption_data.zip", "12345678", 0, "bar.txt", 495},
        {"zip/test_read_format_zip_winzip_aes256.zip", "password", 0, "README", 6818},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.path);
        ExtractRow(corpus + "/" + s.path, s.password, s.position, "Ram:out/", s.name);
        std::error_code error;
        EXPECT_EQ(fs::file_size(Out(s.name), error), s.size);
    }
}


// A drawer that is a link to a directory, as ~/Downloads often is: an entry
// named "" would have the drawer itself as its output path, and a link
// there would send every later entry where the archive chose.
TEST_F(Extraction, AnEmptyNameNeverReplacesALinkedDestination)
{
    fs::create_directory(scratch_ / "real");
    fs::create_directory(scratch_ / ".ssh-sim");
    fs::create_directory_symlink(scratch_ / "real", scratch_ / "downloads");
    const std::string archive = scratch_ / "keys.zip";
    ASSERT_TRUE(MakeZipWithModes(archive, {{"", ".ssh-sim", 0120777},
                                                       {"authorized_keys", "ssh-rsa AAAA evil", 0}}));
    UnpackRows(archive, ListRows(archive), scratch_ / "downloads/");
    EXPECT_TRUE(fs::is_symlink(scratch_ / "downloads"));
    EXPECT_EQ(fs::read_symlink(scratch_ / "downloads"), scratch_ / "real");
    EXPECT_TRUE(fs::is_empty(scratch_ / ".ssh-sim"));
    EXPECT_EQ(ReadFile(scratch_ / "real/authorized_keys"), "ssh-rsa AAAA evil");
}

// The destination's own links are the user's; a link below it is not
// followed, neither by the directories made nor by the file written.
TEST_F(Extraction, NothingGoesThroughALinkBelowTheDestination)
{
    fs::create_directories(scratch_ / "dest");
    fs::create_directory(scratch_ / "outside");
    fs::create_directory_symlink(scratch_ / "outside", scratch_ / "dest/docs");
    const std::string archive = scratch_ / "through.zip";
    ASSERT_TRUE(MakeZip(archive, {{"docs/evil.txt", "x"}, {"docs/sub/deep.txt", "y"}, {"fine/ok.txt", "ok"}}));
    UnpackRows(archive, ListRows(archive), scratch_ / "dest/");
    EXPECT_TRUE(fs::is_empty(scratch_ / "outside"));
    EXPECT_TRUE(fs::is_symlink(scratch_ / "dest/docs"));
    EXPECT_EQ(ReadFile(scratch_ / "dest/fine/ok.txt"), "ok");
}
