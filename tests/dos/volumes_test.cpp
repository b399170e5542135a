/*
 * Checks how a name such as "Ram:x" becomes a host path and how a host path becomes such a name
 * again. The fixture's scratch directories stand for the runtime, config, home and temporary
 * folders, and expected paths are built from them. A lookup can also create or tighten a volume's
 * directory, so several tests read existence and mode from the disk afterwards. What a test
 * plants, such as a link or a user-dirs.dirs, has to be there before the lookup that should notice
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/scratch_dir.h"

namespace {

class Volumes : public ::testing::Test {
protected:
    qbx_test::ScratchDirs dirs;

    std::string Ram() const { return dirs.runtime() + "/quillobrandex/ram"; }
    std::string Env() const { return dirs.runtime() + "/quillobrandex/env"; }
    std::string EnvArc() const { return dirs.config() + "/quillobrandex/envarc"; }

    // lstat describes a link itself, not its target. The mask also keeps the setuid, setgid and
    // sticky bits, so a result of 0700 shows that none of them is set.
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

TEST_F(Volumes, NamesResolveCaseInsensitivelyAndOtherPathsStayAsTheyAre)
{
    // The first six rows name a volume, in any letter case; the rest come back unchanged because
    // the name is unknown, empty, or preceded by a slash. "Ram:/x" yields one slash, not two, and
    // the trailing slash of "RAM:out/" is kept.
    const std::pair<const char*, std::string> cases[] = {
        {"Ram:", Ram()},
        {"ram:a/b.txt", Ram() + "/a/b.txt"},
        {"RAM:out/", Ram() + "/out/"},
        {"Ram:/x", Ram() + "/x"},
        {"env:Quillobrandex/1", Env() + "/Quillobrandex/1"},
        {"ENVARC:x", EnvArc() + "/x"},
        {"Work:Out", "Work:Out"},
        {"RamDisk:x", "RamDisk:x"},
        {":x", ":x"},
        {"/abs/dir:x", "/abs/dir:x"},
        {"rel/dir", "rel/dir"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ResolvePath(path), expected) << path;
    EXPECT_EQ(ResolvePath(nullptr), "");
}

TEST_F(Volumes, DirectoriesAreMadeOnFirstUseForTheUserOnly)
{
    EXPECT_FALSE(std::filesystem::exists(Ram()));
    ResolvePath("Ram:anything");
    ResolvePath("ENVARC:anything");
    EXPECT_EQ(Mode(Ram()), 0700u);
    EXPECT_EQ(Mode(dirs.runtime() + "/quillobrandex"), 0700u);
    EXPECT_EQ(Mode(EnvArc()), 0700u);
    EXPECT_EQ(Mode(dirs.config()), 0700u);
    // Only the volume's own directory is made, not what the path names.
    EXPECT_FALSE(std::filesystem::exists(Ram() + "/anything"));
}

TEST_F(Volumes, AVolumeDirectoryThatIsALinkIsRefused)
{
    std::filesystem::create_directory(dirs.root() + "/other");
    // No lookup has run yet, so the parent is made by hand to give the link a place.
    mkdir((dirs.runtime() + "/quillobrandex").c_str(), 0700);
    std::filesystem::create_directory_symlink(dirs.root() + "/other", Ram());
    // Refusal shows as an empty path and a zero lock, and nothing may appear behind the link.
    EXPECT_EQ(ResolvePath("Ram:x"), "");
    EXPECT_EQ(CreateDir("Ram:x"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dirs.root() + "/other/x"));
}

TEST_F(Volumes, OpenAccessOnAnOwnDirectoryIsTakenAway)
{
    ResolvePath("Ram:");
    // chmod ignores the umask, so the directory really is open to everyone before the second
    // lookup.
    chmod(Ram().c_str(), 0777);
    EXPECT_EQ(ResolvePath("Ram:x"), Ram() + "/x");
    EXPECT_EQ(Mode(Ram()), 0700u);
}

TEST_F(Volumes, WithoutARuntimeDirectoryAPrivateOneInTmpStandsIn)
{
    unsetenv("XDG_RUNTIME_DIR");
    std::string ram = ResolvePath("Ram:");
    const std::string prefix = dirs.tmp() + "/quillobrandex-" + std::to_string(geteuid());
    // rfind with position 0 is a starts-with test; what follows the user id is left open.
    ASSERT_EQ(ram.rfind(prefix, 0), 0u) << ram;
    EXPECT_EQ(Mode(ram), 0700u);
    EXPECT_EQ(Mode(ram.substr(0, ram.rfind('/'))), 0700u);
}

void WriteUserDirs(const std::string& configDir, const std::string& text)
{
    std::filesystem::create_directories(configDir);
    std::ofstream(configDir + "/user-dirs.dirs") << text;
}

// The user's own folders: where user-dirs.dirs puts them, else under their
// English names in the home folder; never made or changed by a lookup.
TEST_F(Volumes, TheUsersOwnFoldersHaveVolumeNames)
{
    const std::string home = dirs.home();
    chmod(home.c_str(), 0755);
    // The values cover $HOME expansion, a dropped trailing slash, and two unusable values that
    // fall back to the English names: a relative path, and $HOMEX, which only begins like $HOME.
    WriteUserDirs(dirs.config(), "# written by xdg-user-dirs-update\n"
                                 "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                                 "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                                 "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                                 "XDG_VIDEOS_DIR=\"relative/no\"\n"
                                 "XDG_PICTURES_DIR=\"$HOMEX/no\"\n");
    const std::pair<const char*, std::string> cases[] = {
        {"Home:", home},
        {"home:src/x.c", home + "/src/x.c"},
        {"Downloads:a.zip", home + "/Fetched/a.zip"},
        {"MUSIC:", "/srv/music"},
        {"Desktop:x", home + "/x"},  // a folder set to the home folder itself
        {"Videos:", home + "/Videos"},  // a value that is no path
        {"Pictures:", home + "/Pictures"},
        {"Documents:", home + "/Documents"},
        {"Templates:t", home + "/Templates/t"},
        {"Public:", home + "/Public"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ResolvePath(path), expected) << path;
    EXPECT_FALSE(std::filesystem::exists(home + "/Documents"));
    EXPECT_EQ(Mode(home), 0755u);

    // Without $HOME, the user database names the home folder.
    unsetenv("HOME");
    EXPECT_EQ(ResolvePath("Home:").front(), '/');
}

TEST_F(Volumes, ShortestPathNamesTheVolumeThatHoldsThePath)
{
    const std::string home = dirs.home();
    // Downloads lies inside the home folder, so two volumes hold its files and the deeper one must
    // win: "Downloads:x/y.zip", not "Home:Downloads/x/y.zip".
    WriteUserDirs(dirs.config(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    const std::pair<std::string, std::string> cases[] = {
        {home, "Home:"},
        {home + "/src/deep/dir", "Home:src/deep/dir"},
        {home + "/Downloads", "Downloads:"},
        {home + "/Downloads/x/y.zip", "Downloads:x/y.zip"},
        {Ram() + "/out", "Ram:out"},
        {EnvArc(), "ENVARC:"},
        {home + "x/y", home + "x/y"},  // a neighbour of the home folder
        {"/usr/share", "/usr/share"},
        {"rel/dir", "rel/dir"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ShortestPath(path), expected) << path;
    // Every answer resolves back to the path it stands for.
    for (const auto& [path, expected] : cases) {
        if (!path.empty() && path.front() == '/') {
            EXPECT_EQ(ResolvePath(ShortestPath(path).c_str()), path) << path;
        }
    }
}

}  // namespace
