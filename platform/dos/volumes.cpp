// Volume names: "NAME:rest" maps to a Linux directory of the user's own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// Creates the missing directories of an absolute path, each new one 0700;
// those that exist are left as they are.
bool ensureParents(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return value;
    return {};
}

// Without $XDG_RUNTIME_DIR the shared temporary folder ($TMPDIR, else
// /tmp) stands in. Someone else may have taken the name there first; then
// this process uses a fresh private directory of its own instead.
std::string fallbackRuntimeDir()
{
    std::string tmp = absoluteEnv("TMPDIR");
    while (tmp.size() > 1 && tmp.back() == '/')
        tmp.pop_back();
    if (tmp.empty())
        tmp = "/tmp";
    std::string fixed = tmp + "/quillobrandex-" + std::to_string(geteuid());
    if (EnsurePrivateDir(fixed))
        return fixed;
    static std::mutex lock;
    static std::string fresh;
    std::lock_guard guard(lock);
    if (fresh.empty()) {
        std::string pattern = fixed + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            fresh = pattern;
    }
    return fresh;
}

std::string programRuntimeDir()
{
    std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime.empty() || stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fallbackRuntimeDir();
    std::string dir = runtime + "/quillobrandex";
    return EnsurePrivateDir(dir) ? dir : std::string();
}

// The user's home folder without a trailing "/": $HOME, else the one the
// user database names; empty when neither is an absolute path.
std::string homeDir()
{
    std::string home = absoluteEnv("HOME");
    if (home.empty())
        if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            home = pw->pw_dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// $XDG_CONFIG_HOME, else ~/.config; empty when there is no home either.
std::string userConfigDir()
{
    std::string config = absoluteEnv("XDG_CONFIG_HOME");
    if (!config.empty())
        return config;
    std::string home = homeDir();
    return home.empty() ? std::string() : home + "/.config";
}

std::string programConfigDir()
{
    std::string config = userConfigDir();
    if (config.empty())
        return {};
    if (!ensureParents(config))
        return {};
    std::string dir = config + "/quillobrandex";
    return EnsurePrivateDir(dir) ? dir : std::string();
}

// A folder of the program's own below `base`, made private when missing.
std::string programVolume(std::string (*base)(), const char* leaf)
{
    std::string parent = base();
    if (parent.empty())
        return {};
    std::string dir = parent + "/" + leaf;
    return EnsurePrivateDir(dir) ? dir : std::string();
}

// The value of one line `XDG_<KEY>_DIR="$HOME/Music"` (or an absolute
// path) of the user-dirs.dirs file that xdg-user-dirs writes.
std::string userDirsValue(const std::string& dirsFile, std::string_view key, const std::string& home)
{
    std::ifstream in(dirsFile);
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            value = home + value.substr(5);
        // The file's last line for a key counts, as when the shell reads it.
        if (!value.empty() && value.front() == '/' && value.find('"') == std::string::npos)
            found = value;
    }
    while (found.size() > 1 && found.back() == '/')
        found.pop_back();
    return found;
}

// One of the user's own folders, as it stands: never made, never changed.
// Its place is the one user-dirs.dirs gives, else the folder of the
// English name in the home folder.
std::string userFolder(std::string_view key, std::string_view englishName)
{
    const std::string home = homeDir();
    if (home.empty())
        return {};
    if (std::string config = userConfigDir(); !config.empty())
        if (std::string dir = userDirsValue(config + "/user-dirs.dirs", key, home); !dir.empty())
            return dir;
    return home + "/" + std::string(englishName);
}

std::string ramVolume() { return programVolume(programRuntimeDir, "ram"); }
std::string envVolume() { return programVolume(programRuntimeDir, "env"); }
std::string envarcVolume() { return programVolume(programConfigDir, "envarc"); }

struct Volume {
    std::string_view name;
    std::string (*dir)();               // the program's own volumes and Home:
    std::string_view userDirKey = {};   // or an XDG user folder, by its key
};

constexpr Volume kVolumes[] = {
    {"Ram", ramVolume},
    {"ENV", envVolume},
    {"ENVARC", envarcVolume},
    {"Home", homeDir},
    {"Desktop", nullptr, "DESKTOP"},
    {"Documents", nullptr, "DOCUMENTS"},
    {"Downloads", nullptr, "DOWNLOAD"},
    {"Music", nullptr, "MUSIC"},
    {"Pictures", nullptr, "PICTURES"},
    {"Videos", nullptr, "VIDEOS"},
    {"Templates", nullptr, "TEMPLATES"},
    {"Public", nullptr, "PUBLICSHARE"},
};

// The volume's Linux directory; empty when it cannot be had.
std::string volumeDir(const Volume& volume)
{
    return volume.dir ? volume.dir() : userFolder(volume.userDirKey, volume.name);
}

}  // namespace

// A directory that only this user can reach: created 0700 when missing;
// one that exists must be a real directory (no symbolic link) owned by the
// user, and loses any access of group and others.
bool EnsurePrivateDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

std::string ResolvePath(CONST_STRPTR path)
{
    if (!path)
        return {};
    std::string_view text(path);
    std::size_t colon = text.find(':');
    // A volume name is a non-empty first component that ends in a colon.
    if (colon == std::string_view::npos || colon == 0 || text.substr(0, colon).find('/') != std::string_view::npos)
        return std::string(text);

    std::string_view name = text.substr(0, colon);
    for (const Volume& volume : kVolumes) {
        if (!equalsIgnoreCase(name, volume.name))
            continue;
        std::string dir = volumeDir(volume);
        if (dir.empty())
            return {};
        std::string_view rest = text.substr(colon + 1);
        // "Ram:/x" has no parent to climb to; it stays inside the volume.
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        if (rest.empty())
            return dir;
        return dir + "/" + std::string(rest);
    }
    return std::string(text);
}

std::string ShortestPath(const std::string& path)
{
    std::string shortest = path;
    if (path.empty() || path.front() != '/')
        return shortest;
    for (const Volume& volume : kVolumes) {
        const std::string dir = volumeDir(volume);
        if (dir.empty())
            continue;
        std::string rest;
        if (path == dir)
            rest = "";
        else if (dir == "/")
            rest = path.substr(1);
        else if (path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/')
            rest = path.substr(dir.size() + 1);
        else
            continue;
        std::string named = std::string(volume.name) + ":" + rest;
        if (named.size() < shortest.size())
            shortest = std::move(named);
    }
    return shortest;
}
