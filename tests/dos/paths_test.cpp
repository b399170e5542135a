#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "dos/dos.h"
#include "dos/scratch_dir.h"

namespace {

struct JoinCase {
    const char* destination;
    const char* name;
    ULONG size;
    BOOL result;
    const char* expected;  // the buffer afterwards
};

const JoinCase kJoins[] = {
    {"", "a.txt", 150, TRUE, "a.txt"},
    {"out", "a.txt", 150, TRUE, "out/a.txt"},
    {"out/", "a/b.txt", 150, TRUE, "out/a/b.txt"},
    {"Ram:", "a/b.txt", 150, TRUE, "Ram:a/b.txt"},
    {"Work:Out", "x", 150, TRUE, "Work:Out/x"},
    {"out/", "a/b/", 150, TRUE, "out/a/b/"},
    {"out/", "", 150, TRUE, "out/"},
    {"", "", 150, TRUE, ""},
    // "abc/de" and its NUL take exactly 7 bytes.
    {"abc", "de", 7, TRUE, "abc/de"},
    {"abc", "de", 6, FALSE, "abc"},
    {"abc/", "de", 6, FALSE, "abc/"},
    {"abc/", "d", 6, TRUE, "abc/d"},
};

TEST(AddPart, JoinsWithOneSeparatorAndNeverWritesPastTheBuffer)
{
    for (const JoinCase& c : kJoins) {
        // Guard bytes after the buffer show any write beyond `size`.
        char buffer[200];
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, c.destination);
        EXPECT_EQ(AddPart(buffer, c.name, c.size), c.result) << c.destination << " + " << c.name;
        EXPECT_STREQ(buffer, c.expected) << c.destination << " + " << c.name;
        std::size_t used = std::strlen(buffer) + 1;
        for (std::size_t i = std::max<std::size_t>(used, c.size); i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "written at " << i << " for " << c.destination << " + " << c.name;
    }
}

TEST(AddPart, RefusesADestinationThatFillsItsBuffer)
{
    char buffer[4] = {'a', 'b', 'c', 'd'};  // no NUL within the size
    EXPECT_EQ(AddPart(buffer, "x", sizeof buffer), FALSE);
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
}

class Directories : public ::testing::Test {
protected:
    qbx_test::ScratchDirs dirs;
};

TEST_F(Directories, CreateDirLocksANewDirectoryOnly)
{
    const std::string path = dirs.root() + "/fresh";
    BPTR lock = CreateDir(path.c_str());
    EXPECT_NE(lock, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    UnLock(lock);

    EXPECT_EQ(CreateDir(path.c_str()), 0u);  // it exists now
    EXPECT_EQ(CreateDir((dirs.root() + "/missing/child").c_str()), 0u);
    EXPECT_EQ(CreateDir(""), 0u);
    EXPECT_EQ(CreateDir(nullptr), 0u);
    UnLock(0);  // nothing to release
}

TEST_F(Directories, CreateDirResolvesVolumeNames)
{
    BPTR lock = CreateDir("ram:made");
    EXPECT_NE(lock, 0u);
    UnLock(lock);
    EXPECT_TRUE(std::filesystem::is_directory(dirs.runtime() + "/quillobrandex/ram/made"));
    EXPECT_EQ(CreateDir("RAM:made"), 0u);
}

TEST_F(Directories, CreateDirDoesNotReplaceAFileOrFollowALink)
{
    const std::string file = dirs.root() + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(CreateDir(file.c_str()), 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    const std::string link = dirs.root() + "/link";
    std::filesystem::create_directory_symlink(dirs.root() + "/elsewhere", link);
    EXPECT_EQ(CreateDir(link.c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(dirs.root() + "/elsewhere"));
}

}  // namespace

namespace {

class Beneath : public ::testing::Test {
protected:
    qbx_test::ScratchDirs dirs;
    std::string Path(const char* relative) const { return dirs.root() + "/" + relative; }
};

}  // namespace

TEST_F(Beneath, CreateDirBeneathMakesDirectoriesBelowTheDrawerOnly)
{
    std::filesystem::create_directories(Path("drawer"));
    std::filesystem::create_directories(Path("outside"));
    std::filesystem::create_directory_symlink(Path("outside"), Path("drawer/link"));
    BPTR drawer = Lock(Path("drawer/").c_str(), SHARED_LOCK);
    ASSERT_NE(drawer, 0u);
    BPTR made = CreateDirBeneath(drawer, "a");
    EXPECT_NE(made, 0u);
    UnLock(made);
    made = CreateDirBeneath(drawer, "a/b");
    EXPECT_NE(made, 0u);
    UnLock(made);
    EXPECT_TRUE(std::filesystem::is_directory(Path("drawer/a/b")));
    // Something there, a link on the way, a climb, or the drawer itself.
    for (const char* refused : {"a", "link", "link/x", "../outside/x", "a/../../x", "", "."})
        EXPECT_EQ(CreateDirBeneath(drawer, refused), 0u) << refused;
    EXPECT_TRUE(std::filesystem::is_empty(Path("outside")));
    UnLock(drawer);
    EXPECT_EQ(CreateDirBeneath(0, "x"), 0u);
    EXPECT_EQ(Lock(Path("missing").c_str(), SHARED_LOCK), 0u);
}

TEST_F(Beneath, ALockHeldKeepsItsNameOnTheDirectoryItFound)
{
    std::filesystem::create_directories(dirs.runtime() + "/quillobrandex/ram/drawer");
    BPTR held = Lock("Ram:drawer/", SHARED_LOCK);
    ASSERT_NE(held, 0u);
    const std::string ram = ResolvePath("Ram:");
    std::filesystem::rename(ram + "/drawer", ram + "/moved");
    std::filesystem::create_directory(ram + "/drawer");
    // Locked again while held: the directory found first.
    BPTR again = Lock("Ram:drawer", SHARED_LOCK);
    UnLock(CreateDirBeneath(again, "first"));
    UnLock(again);
    UnLock(held);
    EXPECT_TRUE(std::filesystem::is_directory(ram + "/moved/first"));
    // Once released, the name is looked up anew.
    BPTR fresh = Lock("Ram:drawer", SHARED_LOCK);
    UnLock(CreateDirBeneath(fresh, "second"));
    UnLock(fresh);
    EXPECT_TRUE(std::filesystem::is_directory(ram + "/drawer/second"));
}
