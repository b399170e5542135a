// Writing entries: what ends up at the output path, and what never does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "xad/xad_settings.h"
#include "xad_fixtures.h"

namespace {

using xad_test::Extract;
using xad_test::Hex;
using xad_test::PathExists;
using xad_test::ReadFile;
using xad_test::ScratchDir;
using xad_test::WriteFile;

std::vector<std::string> DirectoryNames(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A tar made by Python's tarfile: files, directories and links with the
// given modes, times and targets.
const char* kMakeTar =
    "import sys, tarfile, io\n"
    "t = tarfile.open(sys.argv[1], 'w')\n"
    "for item in sys.argv[2:]:\n"
    "    kind, name, mode, extra = item.split('|')\n"
    "    info = tarfile.TarInfo(name)\n"
    "    info.mode = int(mode, 8)\n"
    "    info.mtime = 1000000000\n"
    "    data = None\n"
    "    if kind == 'f':\n"
    "        data = extra.encode()\n"
    "        info.size = len(data)\n"
    "    elif kind == 'd':\n"
    "        info.type = tarfile.DIRTYPE\n"
    "    elif kind == 's':\n"
    "        info.type = tarfile.SYMTYPE\n"
    "        info.linkname = extra\n"
    "    elif kind == 'h':\n"
    "        info.type = tarfile.LNKTYPE\n"
    "        info.linkname = extra\n"
    "    t.addfile(info, io.BytesIO(data) if data is not None else None)\n"
    "t.close()\n";

class Extraction : public testing::Test {
protected:
    void SetUp() override
    {
        if (!xad_test::HaveTool("python3"))
            GTEST_SKIP() << "python3 is not installed";
        previousMask_ = umask(022);
        archive_ = dir_ / "t.tar";
        ASSERT_EQ(xad_test::Python(kMakeTar,
                                   {archive_, "f|plain.txt|644|plain text", "f|setid|6755|runs as owner",
                                    "f|private|600|secret", "d|drawer|755|", "s|good|777|drawer/inner",
                                    "s|absolute|777|/etc/passwd", "s|climbing|777|../outside",
                                    "s|sneaky|777|drawer/../../outside", "h|hard|644|plain.txt",
                                    "f|empty|644|"}),
                  0);
        out_ = dir_ / "out";
        mkdir(out_.c_str(), 0755);
    }
    void TearDown() override
    {
        if (previousMask_ != static_cast<mode_t>(-1))
            umask(previousMask_);
    }

    ScratchDir dir_;
    std::string archive_;
    std::string out_;
    mode_t previousMask_ = static_cast<mode_t>(-1);
};

TEST_F(Extraction, FilesTakeContentModeAndTime)
{
    struct stat st {};
    ASSERT_EQ(Extract(archive_, 1, out_ + "/plain.txt"), XADERR_OK);
    EXPECT_EQ(ReadFile(out_ + "/plain.txt"), "plain text");
    ASSERT_EQ(stat((out_ + "/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // Set-id bits are dropped.
    ASSERT_EQ(Extract(archive_, 2, out_ + "/setid"), XADERR_OK);
    ASSERT_EQ(stat((out_ + "/setid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(Extract(archive_, 3, out_ + "/private"), XADERR_OK);
    ASSERT_EQ(stat((out_ + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An empty entry gives an empty file.
    ASSERT_EQ(Extract(archive_, 10, out_ + "/empty"), XADERR_OK);
    ASSERT_EQ(stat((out_ + "/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // No temporary file is left behind.
    EXPECT_EQ(DirectoryNames(out_), (std::vector<std::string>{"empty", "plain.txt", "private", "setid"}));
}

TEST_F(Extraction, OverwriteOnlyWhenAsked)
{
    std::string target = out_ + "/plain.txt";
    WriteFile(target, "old");
    EXPECT_EQ(Extract(archive_, 1, target, nullptr, false), XADERR_FILEEXISTS);
    EXPECT_EQ(ReadFile(target), "old");
    // Without XAD_OVERWRITE at all, the file stays too.
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    ASSERT_EQ(xadGetInfo(ai, XAD_INFILENAME, archive_.c_str(), TAG_DONE), XADERR_OK);
    EXPECT_EQ(xadFileUnArc(ai, XAD_OUTFILENAME, target.c_str(), XAD_ENTRYNUMBER, 1, TAG_DONE), XADERR_FILEEXISTS);
    xadFreeInfo(ai);
    xadFreeObject(ai, TAG_DONE);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(Extract(archive_, 1, target, nullptr, true), XADERR_OK);
    EXPECT_EQ(ReadFile(target), "plain text");
    // Twice gives the same file.
    EXPECT_EQ(Extract(archive_, 1, target, nullptr, true), XADERR_OK);
    EXPECT_EQ(ReadFile(target), "plain text");
}

TEST_F(Extraction, LinksAtTheOutputPathAreReplacedNotFollowed)
{
    std::string victim = dir_ / "victim";
    WriteFile(victim, "precious");
    std::string viaSymlink = out_ + "/plain.txt";
    ASSERT_EQ(symlink(victim.c_str(), viaSymlink.c_str()), 0);
    ASSERT_EQ(Extract(archive_, 1, viaSymlink), XADERR_OK);
    struct stat st {};
    ASSERT_EQ(lstat(viaSymlink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(viaSymlink), "plain text");
    EXPECT_EQ(ReadFile(victim), "precious");

    std::string viaHardLink = out_ + "/private";
    ASSERT_EQ(link(victim.c_str(), viaHardLink.c_str()), 0);
    ASSERT_EQ(Extract(archive_, 3, viaHardLink), XADERR_OK);
    EXPECT_EQ(ReadFile(viaHardLink), "secret");
    EXPECT_EQ(ReadFile(victim), "precious");

    // Without overwriting, a dangling link counts as something in the way.
    std::string dangling = out_ + "/setid";
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(Extract(archive_, 2, dangling, nullptr, false), XADERR_FILEEXISTS);
    EXPECT_FALSE(PathExists(dir_ / "nowhere"));
}

TEST_F(Extraction, NoDirectoriesAreCreated)
{
    EXPECT_EQ(Extract(archive_, 1, out_ + "/missing/plain.txt"), XADERR_OUTPUT);
    EXPECT_FALSE(PathExists(out_ + "/missing"));
    // A directory entry creates exactly its own directory.
    EXPECT_EQ(Extract(archive_, 4, out_ + "/missing/drawer"), XADERR_OUTPUT);
    EXPECT_FALSE(PathExists(out_ + "/missing"));
    ASSERT_EQ(Extract(archive_, 4, out_ + "/drawer/"), XADERR_OK);
    struct stat st {};
    ASSERT_EQ(lstat((out_ + "/drawer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Extract(archive_, 4, out_ + "/drawer"), XADERR_OK);  // it exists: fine
    WriteFile(out_ + "/file", "x");
    EXPECT_EQ(Extract(archive_, 4, out_ + "/file"), XADERR_FILEEXISTS);
    EXPECT_EQ(ReadFile(out_ + "/file"), "x");
    // A file entry does not replace a directory.
    EXPECT_EQ(Extract(archive_, 1, out_ + "/drawer"), XADERR_FILEEXISTS);
}

TEST_F(Extraction, OnlySafeLinksAreCreated)
{
    xad_test::Listing listing = xad_test::List(archive_);
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_TRUE(listing.flags[4] & XADFIF_LINK);
    EXPECT_EQ(listing.links[4], "drawer/inner");
    EXPECT_TRUE(listing.flags[8] & XADFIF_HARDLINK);

    ASSERT_EQ(Extract(archive_, 5, out_ + "/good"), XADERR_OK);
    char target[64] = {};
    ASSERT_GT(readlink((out_ + "/good").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "drawer/inner");
    for (ULONG entry : {6u, 7u, 8u}) {
        EXPECT_EQ(Extract(archive_, entry, out_ + "/bad"), XADERR_UNSAFELINK) << entry;
        EXPECT_FALSE(PathExists(out_ + "/bad")) << entry;
    }
    // A hard link becomes a copy of its target's data.
    ASSERT_EQ(Extract(archive_, 9, out_ + "/hard"), XADERR_OK);
    EXPECT_EQ(ReadFile(out_ + "/hard"), "plain text");
}

// A hostile archive walks its names and links out of the destination; this
// layer refuses the links, so the later names find no way out.
TEST(HostileArchive, WritesNothingOutsideTheDestination)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    std::string archive = dir / "evil.tar";
    ASSERT_EQ(xad_test::Python(kMakeTar, {archive, "s|escape|777|/", "f|escape/evil.txt|644|gotcha",
                                          "s|up|777|..", "f|up/evil.txt|644|gotcha", "d|inside|755|",
                                          "s|ok|777|inside", "f|ok/fine.txt|644|fine"}),
              0);
    std::string dest = dir / "dest";
    mkdir(dest.c_str(), 0755);
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    std::vector<LONG> results;
    for (ULONG i = 0; i < listing.names.size(); ++i)
        results.push_back(Extract(archive, i + 1, dest + "/" + listing.names[i]));
    EXPECT_EQ(results, (std::vector<LONG>{XADERR_UNSAFELINK, XADERR_OUTPUT, XADERR_UNSAFELINK, XADERR_OUTPUT,
                                          XADERR_OK, XADERR_OK, XADERR_OK}));
    EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"dest", "evil.tar"}));
    EXPECT_EQ(DirectoryNames(dest), (std::vector<std::string>{"inside", "ok"}));
    EXPECT_EQ(ReadFile(dest + "/inside/fine.txt"), "fine");
}

TEST(HostileArchive, OverlongLinkTargetIsRefused)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    std::string archive = dir / "long.tar";
    ASSERT_EQ(xad_test::Python("import sys, tarfile\n"
                               "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
                               "info = tarfile.TarInfo('link')\n"
                               "info.type = tarfile.SYMTYPE\n"
                               "info.linkname = 'a/' * 150000\n"
                               "t.addfile(info)\n"
                               "t.close()\n",
                               {archive}),
              0);
    ASSERT_EQ(xad_test::List(archive).error, XADERR_OK);
    EXPECT_EQ(Extract(archive, 1, dir / "link"), XADERR_ILLEGALDATA);
    EXPECT_FALSE(PathExists(dir / "link"));
    pid_t worker = xadWorkerPid();
    EXPECT_EQ(Extract(archive, 1, dir / "link"), XADERR_ILLEGALDATA);
    EXPECT_EQ(xadWorkerPid(), worker);  // the worker lives on
}

TEST(HostileArchive, ZipSymlinksFollowTheSameRules)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    std::string archive = dir / "links.zip";
    ASSERT_EQ(xad_test::Python(xad_test::kMakeZip, {archive, Hex("rel") + ":0:sub/file:120777",
                                                    Hex("abs") + ":0:/etc/passwd:120777",
                                                    Hex("exe") + ":0:#!/bin/sh:100755"}),
              0);
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.flags, (std::vector<ULONG>{XADFIF_LINK, XADFIF_LINK, 0}));
    ASSERT_EQ(Extract(archive, 1, dir / "rel"), XADERR_OK);
    char target[64] = {};
    ASSERT_GT(readlink((dir / "rel").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/file");
    EXPECT_EQ(Extract(archive, 2, dir / "abs"), XADERR_UNSAFELINK);
    EXPECT_FALSE(PathExists(dir / "abs"));
    ASSERT_EQ(Extract(archive, 3, dir / "exe"), XADERR_OK);
    EXPECT_EQ(access((dir / "exe").c_str(), X_OK), 0);
}

// A tar of one entry, big.bin, dated 1000000000, whose data is the Python
// expression `data`; cut to `keep` bytes when that is not 0.
LONG MakeBigTar(const std::string& archive, const std::string& data, std::size_t keep = 0)
{
    return xad_test::Python("import sys, tarfile, io\n"
                            "t = tarfile.open(sys.argv[1], 'w')\n"
                            "data = " + data + "\n"
                            "info = tarfile.TarInfo('big.bin')\n"
                            "info.size = len(data)\n"
                            "info.mtime = 1000000000\n"
                            "t.addfile(info, io.BytesIO(data))\n"
                            "t.close()\n"
                            "if int(sys.argv[2]):\n"
                            "    raw = open(sys.argv[1], 'rb').read()\n"
                            "    open(sys.argv[1], 'wb').write(raw[:int(sys.argv[2])])\n",
                            {archive, std::to_string(keep)});
}

TEST(PartialOutput, NeverReplacesAFileAndStaysOnlyWhereNothingWas)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    std::string archive = dir / "cut.tar";
    // Bytes 0..255 over and over, cut off partway.
    ASSERT_EQ(MakeBigTar(archive, "bytes(range(256)) * 4096", 600000), 0);
    std::string target = dir / "big.bin";
    WriteFile(target, "old");
    for (bool keepPartial : {false, true}) {
        EXPECT_NE(Extract(archive, 1, target, nullptr, true, keepPartial), XADERR_OK);
        EXPECT_TRUE(ReadFile(target) == "old") << keepPartial;  // the partial data is too long to show
    }
    // Where nothing was, what was written stays only when asked for.
    std::string fresh = dir / "fresh.bin";
    EXPECT_NE(Extract(archive, 1, fresh, nullptr, false, false), XADERR_OK);
    EXPECT_NE(Extract(archive, 1, fresh, nullptr, true, false), XADERR_OK);
    EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"big.bin", "cut.tar"}));
    EXPECT_NE(Extract(archive, 1, fresh, nullptr, false, true), XADERR_OK);
    std::string partial = ReadFile(fresh);
    EXPECT_GT(partial.size(), 100000u);
    EXPECT_LT(partial.size(), 600000u);
    for (std::size_t i = 0; i < partial.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(partial[i]), i % 256) << "at " << i;
    // It does not pass for the whole entry: it keeps the time it was written.
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000);
    EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"big.bin", "cut.tar", "fresh.bin"}));
}

// Sets the free-space margin for one test.
class FreeSpaceMargin {
public:
    explicit FreeSpaceMargin(long long bytes) { xadSetFreeSpaceMargin(bytes); }
    ~FreeSpaceMargin() { xadSetFreeSpaceMargin(-1); }
};

TEST(FreeSpace, AWriteStopsAtTheMargin)
{
    XAD_REQUIRE_TOOL("python3");
    EXPECT_EQ(xadFreeSpaceMargin(), -1);  // the default
    ScratchDir dir;
    std::string archive = dir / "big.tar";
    ASSERT_EQ(MakeBigTar(archive, "bytes(3 << 20)"), 0);
    WriteFile(dir / "kept.bin", "old");
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    {
        // More than is free: not even the first write goes.
        FreeSpaceMargin margin(static_cast<long long>(fs.f_bavail * fs.f_frsize) + (1ll << 30));
        EXPECT_EQ(Extract(archive, 1, dir / "kept.bin"), XADERR_DISKFULL);
        EXPECT_EQ(Extract(archive, 1, dir / "fresh.bin"), XADERR_DISKFULL);
        EXPECT_EQ(ReadFile(dir / "kept.bin"), "old");
        EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"big.tar", "kept.bin"}));
    }
    FreeSpaceMargin none(0);
    EXPECT_EQ(Extract(archive, 1, dir / "fresh.bin"), XADERR_OK);
    EXPECT_EQ(ReadFile(dir / "fresh.bin").size(), 3u << 20);
}

TEST(Passwords, EncryptedZipsNeedTheRightPassword)
{
    ScratchDir dir;
    WriteFile(dir / "secret.txt", xad_test::SampleBytes(5000, 7));
    std::vector<std::string> archives;
    if (xad_test::HaveTool("zip")) {
        ASSERT_EQ(xad_test::Run({"zip", "-q", "-P", "opensesame", dir / "zipcrypto.zip", "secret.txt"}, dir.path()), 0);
        archives.push_back(dir / "zipcrypto.zip");
    }
    if (xad_test::HaveTool("7zz")) {
        ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", "-mem=AES256", "-popensesame", dir / "aes.zip",
                                 "secret.txt"},
                                dir.path()),
                  0);
        archives.push_back(dir / "aes.zip");
    }
    if (archives.empty())
        GTEST_SKIP() << "neither zip nor 7zz is installed";
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        xad_test::Listing listing = xad_test::List(archive);
        ASSERT_EQ(listing.error, XADERR_OK);
        EXPECT_TRUE(listing.flags[0] & XADFIF_CRYPTED);
        std::string target = dir / "out.txt";
        WriteFile(target, "existing");
        EXPECT_EQ(Extract(archive, 1, target, nullptr), XADERR_PASSWORD);
        EXPECT_EQ(Extract(archive, 1, target, "wrong"), XADERR_PASSWORD);
        EXPECT_EQ(Extract(archive, 1, target, ""), XADERR_PASSWORD);
        EXPECT_EQ(ReadFile(target), "existing");
        EXPECT_EQ(Extract(archive, 1, target, "opensesame"), XADERR_OK);
        EXPECT_EQ(ReadFile(target), xad_test::SampleBytes(5000, 7));
    }
}

// ZipCrypto checks a password with one byte: about one wrong password in 256
// passes and decodes garbage (here several chunks of it before the checksum
// fails). None of it may replace the existing file.
TEST(Passwords, WrongPasswordsNeverReplaceAFile)
{
    XAD_REQUIRE_TOOL("zip");
    ScratchDir dir;
    WriteFile(dir / "s.txt", xad_test::SampleBytes(300000, 9));
    ASSERT_EQ(xad_test::Run({"zip", "-q", "-0", "-P", "right", dir / "stored.zip", "s.txt"}, dir.path()), 0);
    ASSERT_EQ(xad_test::Run({"zip", "-q", "-9", "-P", "right", dir / "deflated.zip", "s.txt"}, dir.path()), 0);
    std::string target = dir / "keep.txt";
    WriteFile(target, "existing");
    for (const char* archive : {"stored.zip", "deflated.zip"}) {
        for (int i = 0; i < 1500; ++i) {
            std::string password = "wrong" + std::to_string(i);
            LONG error = Extract(dir / archive, 1, target, password.c_str(), true, true);
            ASSERT_NE(error, XADERR_OK) << password;
            ASSERT_EQ(ReadFile(target), "existing") << archive << " with " << password;
            // Nor is any of it left where nothing was.
            if (i < 300) {
                ASSERT_NE(Extract(dir / archive, 1, dir / "new.txt", password.c_str(), true, true), XADERR_OK);
            }
        }
    }
    EXPECT_EQ(DirectoryNames(dir.path()),
              (std::vector<std::string>{"deflated.zip", "keep.txt", "s.txt", "stored.zip"}));
}

TEST(Paths, VolumeNamesAreResolved)
{
    XAD_REQUIRE_TOOL("zip");
    ScratchDir dir;
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = previous ? previous : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::string ram = ResolvePath("Ram:");
    ASSERT_FALSE(ram.empty());
    WriteFile(dir / "a.txt", "on the ram disk");
    ASSERT_EQ(xad_test::Run({"zip", "-q", ram + "/a.zip", "a.txt"}, dir.path()), 0);
    EXPECT_EQ(xad_test::List("Ram:a.zip").names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Extract("Ram:a.zip", 1, "Ram:copy.txt"), XADERR_OK);
    EXPECT_EQ(ReadFile(ram + "/copy.txt"), "on the ram disk");
    if (previous)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
