#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/entry_layout.h"
#include "archive_test_support.h"

using namespace quillobrandex;
using archive_test::ScratchDir;
using archive_test::TreeOf;

namespace {

struct Name {
    char bytes[kEntryNameSize] = {};
    explicit Name(const std::string& text) { std::strncpy(bytes, text.c_str(), sizeof bytes - 1); }
};

std::string OutputPathOf(const std::string& destination, const std::string& name)
{
    char outputPath[kEntryNameSize] = {};
    FormOutputPath(outputPath, destination.c_str(), name.c_str());
    return outputPath;
}

struct LayoutRow {
    const char* name;
    LONG count;
    std::vector<std::string> dirs;  // below the destination
    const char* output;             // appended to the destination
    const char* bufferAfter;        // the caller's buffer once split
};

const LayoutRow kLayoutRows[] = {
    {"readme.txt", 1, {}, "readme.txt", "readme.txt"},
    {"a/b/c.txt", 3, {"a/", "a/b/"}, "a/b/c.txt", "a"},
    {"/a/b", 2, {"a/"}, "a/b", "/a"},
    {"a/b/", 2, {"a/"}, "a/b/", "a"},
};

}  // namespace

TEST(EntryLayout, LaysOutTheTableOfNames)
{
    for (const LayoutRow& row : kLayoutRows) {
        SCOPED_TRACE(row.name);
        ScratchDir dest;
        ASSERT_TRUE(EntryNameIsContained(row.name));
        ASSERT_TRUE(EntryFitsDestination(dest.drawer().c_str(), row.name));
        Name name(row.name);
        EXPECT_EQ(CreateEntryDirs(dest.drawer().c_str(), name.bytes), row.count);
        EXPECT_EQ(TreeOf(dest.path()), row.dirs);
        EXPECT_STREQ(name.bytes, row.bufferAfter);
        EXPECT_EQ(OutputPathOf(dest.drawer(), row.name), dest.drawer() + row.output);
    }
}

TEST(EntryLayout, FirstComponentFollowsTheVolumeColon)
{
    const std::string ram = archive_test::FreshRam();
    Name name("a/b/c.txt");
    EXPECT_EQ(CreateEntryDirs("Ram:", name.bytes), 3);
    EXPECT_EQ(TreeOf(ram), (std::vector<std::string>{"a/", "a/b/"}));
    EXPECT_EQ(OutputPathOf("Ram:", "a/b/c.txt"), "Ram:a/b/c.txt");
}

TEST(EntryLayout, ExistingDirectoriesDoNotStopTheChain)
{
    ScratchDir dest;
    std::filesystem::create_directories(dest / "a/b");
    Name name("a/b/c/d.txt");
    EXPECT_EQ(CreateEntryDirs(dest.drawer().c_str(), name.bytes), 4);
    EXPECT_EQ(TreeOf(dest.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));
    // The same entry again, every directory there already.
    Name again("a/b/c/d.txt");
    EXPECT_EQ(CreateEntryDirs(dest.drawer().c_str(), again.bytes), 4);
    EXPECT_EQ(TreeOf(dest.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));
}

TEST(EntryLayout, RefusesNamesThatLeaveTheDestination)
{
    // An empty name, or "/" alone, would have the destination itself as its
    // output path.
    for (const char* text : {"", "/", "//x", "a//b", "../x", "a/../x", "x:y", "a/b:c", "..", "a/..", "/../x", "/a//"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(EntryNameIsContained(text));
        ScratchDir parent;
        const std::string dest = parent / "dest/";
        std::filesystem::create_directory(dest);
        Name name(text);
        EXPECT_EQ(CreateEntryDirs(dest.c_str(), name.bytes), 0);
        EXPECT_STREQ(name.bytes, text);
        EXPECT_EQ(TreeOf(parent.path()), (std::vector<std::string>{"dest/"}));
    }
}

TEST(EntryLayout, KeepsNamesThatOnlyLookLikeParents)
{
    for (const char* text : {"/a", "...", "..a/x", "a/b..", ".hidden/x", "a/./b"})
        EXPECT_TRUE(EntryNameIsContained(text)) << text;
}

namespace {

// A destination drawer of exactly `length` characters, trailing "/"
// included, that exists below the scratch directory.
std::string DrawerOfLength(const ScratchDir& scratch, std::size_t length)
{
    std::string drawer = scratch.drawer();
    drawer += std::string(length - drawer.size() - 1, 'd') + "/";
    std::filesystem::create_directory(drawer);
    return drawer;
}

std::string Components(std::size_t count)
{
    std::string name = "c";
    for (std::size_t i = 1; i < count; ++i)
        name += "/c";
    return name;
}

}  // namespace

TEST(EntryLayout, RefusesWhatDoesNotFitItsBuffers)
{
    struct Case {
        const char* what;
        std::size_t destinationLength;
        std::string name;
        bool fits;
    };
    const Case cases[] = {
        {"output path of 149 characters", 120, std::string(27, 'n') + "/x", true},
        {"output path of 150 characters", 120, std::string(28, 'n') + "/x", false},
        {"destination of 149 characters", 149, "", true},
        {"destination of 150 characters", 150, "", false},
        {"one leading slash is not counted", 120, "/" + std::string(27, 'n') + "/x", true},
        {"20 components", 60, Components(20), true},
        {"21 components", 60, Components(21), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string dest = DrawerOfLength(scratch, c.destinationLength);
        const auto before = TreeOf(scratch.path());
        EXPECT_EQ(EntryFitsDestination(dest.c_str(), c.name.c_str()), c.fits);
        Name name(c.name);
        const LONG count = CreateEntryDirs(dest.c_str(), name.bytes);
        if (c.fits) {
            EXPECT_GE(TreeOf(scratch.path()).size(), before.size());
            EXPECT_EQ(OutputPathOf(dest, c.name), dest + (c.name[0] == '/' ? c.name.substr(1) : c.name));
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(name.bytes, c.name);
            EXPECT_EQ(TreeOf(scratch.path()), before);
        }
    }
}

TEST(EntryLayout, RefusesANameWithoutRoomForItsTerminator)
{
    ScratchDir dest;
    char name[kEntryNameSize + 10];
    std::memset(name, 'a', sizeof name);
    name[3] = '/';
    name[sizeof name - 1] = '\0';
    EXPECT_FALSE(EntryFitsDestination(dest.drawer().c_str(), name));
    EXPECT_EQ(CreateEntryDirs(dest.drawer().c_str(), name), 0);
    EXPECT_TRUE(TreeOf(dest.path()).empty());
}

TEST(EntryLayout, RefusesADestinationThatIsNoDrawer)
{
    // Without the closing "/" the first directory would be made beside the
    // destination ("outa" next to "out").
    ScratchDir scratch;
    const std::string dest = scratch / "out";
    std::filesystem::create_directory(dest);
    EXPECT_FALSE(EntryFitsDestination(dest.c_str(), "a/b.txt"));
    Name name("a/b.txt");
    EXPECT_EQ(CreateEntryDirs(dest.c_str(), name.bytes), 0);
    EXPECT_EQ(TreeOf(scratch.path()), (std::vector<std::string>{"out/"}));
    EXPECT_TRUE(EntryFitsDestination("", "a/b.txt"));
    EXPECT_TRUE(EntryFitsDestination("Ram:", "a/b.txt"));
}
