// Opening beneath a directory: never outside it, through no symbolic link
// below it, alike with openat2 and with the walk that stands in for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "posix/beneath.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// A drawer with a directory, a file, a link inside and a link outside.
class Beneath : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        posix::UseBeneathWalkForTesting(GetParam());
        fs::create_directories(root_ / "drawer/sub");
        fs::create_directories(root_ / "outside");
        qbx_test::WriteFile(root_ / "drawer/file.txt", "file");
        qbx_test::WriteFile(root_ / "drawer/sub/inner.txt", "inner");
        fs::create_directory_symlink("sub", root_ / "drawer/link");
        fs::create_directory_symlink(root_ / "outside", root_ / "drawer/out");
        drawer_ = posix::OpenDrawer(root_ / "drawer");
        ASSERT_TRUE(drawer_);
    }
    void TearDown() override { posix::UseBeneathWalkForTesting(false); }
    int Dir() const { return drawer_->fd.get(); }

    qbx_test::ScratchDir root_;
    std::shared_ptr<const posix::Drawer> drawer_;
};

std::string Contents(const posix::Fd& fd)
{
    char buffer[64] = {};
    const ssize_t n = pread(fd.get(), buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST_P(Beneath, OpensOnlyWhatLiesBelowThroughNoLink)
{
    struct Case {
        const char* path;
        int flags;
        int error;  // 0: opens
    };
    const Case cases[] = {
        {"sub/inner.txt", O_RDONLY, 0},
        {"./sub//inner.txt", O_RDONLY, 0},
        {"link/inner.txt", O_RDONLY, -1},        // a link on the way, even one that stays inside
        {"link", O_RDONLY, -1},                  // nor the final component
        {"link", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"out/made.txt", O_WRONLY | O_CREAT, -1},
        {"../outside/made.txt", O_WRONLY | O_CREAT, EXDEV},
        {"sub/../file.txt", O_RDONLY, EXDEV},
        {"/etc/hostname", O_RDONLY, EXDEV},
        {"made.txt", O_WRONLY | O_CREAT | O_EXCL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        posix::Fd fd = posix::OpenBeneath(Dir(), c.path, c.flags | O_CLOEXEC, 0644);
        EXPECT_EQ(fd.ok(), c.error == 0);
        if (c.error > 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(Contents(posix::OpenBeneath(Dir(), "sub/inner.txt", O_RDONLY)), "inner");
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "drawer/made.txt"));
}

TEST_P(Beneath, FindsTheParentOfTheFinalComponent)
{
    posix::Beneath top = posix::OpenParentBeneath(Dir(), "new.txt");
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(top.fd, Dir());
    EXPECT_EQ(top.leaf, "new.txt");

    posix::Beneath deep = posix::OpenParentBeneath(Dir(), "sub/x/");
    ASSERT_TRUE(deep.ok());
    EXPECT_NE(deep.fd, Dir());
    EXPECT_EQ(deep.leaf, "x");
    EXPECT_EQ(mkdirat(deep.fd, deep.leaf.c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(root_ / "drawer/sub/x"));

    // The drawer itself, a climb, or a link on the way.
    for (const char* refused : {"", ".", "./", "../x", "a/..", "link/x", "out/x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(posix::OpenParentBeneath(Dir(), refused).ok());
    }
    for (const char* noPlace : {"", ".", "./", "../x", "a/.."})
        EXPECT_TRUE(posix::LeafOf(noPlace).empty()) << noPlace;
    EXPECT_EQ(posix::LeafOf("./a//b/"), "b");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

TEST(Drawer, IsSharedWhileHeldAndFoundAnewAfter)
{
    qbx_test::ScratchDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "chosen");
    std::shared_ptr<const posix::Drawer> held = posix::OpenDrawer(root / "chosen/");
    ASSERT_TRUE(held);
    // The user's link is followed: the drawer is the directory behind it.
    qbx_test::WriteFile(root / "real/probe", "x");
    struct stat st {};
    EXPECT_EQ(fstatat(held->fd.get(), "probe", &st, 0), 0);

    // The link re-pointed while the drawer is held: the path is not looked
    // up again.
    fs::create_directories(root / "other");
    fs::remove(root / "chosen");
    fs::create_directory_symlink(root / "other", root / "chosen");
    EXPECT_EQ(posix::OpenDrawer(root / "chosen"), held);
    held.reset();
    std::shared_ptr<const posix::Drawer> fresh = posix::OpenDrawer(root / "chosen");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fstatat(fresh->fd.get(), "probe", &st, 0), 0);

    EXPECT_FALSE(posix::OpenDrawer(root / "real/probe"));
    EXPECT_FALSE(posix::OpenDrawer(root / "missing"));
}
