// Volume names: "NAME:rest" maps to a Linux directory of the user's own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Without $XDG_RUNTIME_DIR the shared /tmp stands in. Someone else may
// have taken the name there first; then this process uses a fresh private
// directory of its own instead.
std::string fallbackRuntimeDir()
{
    std::string fixed = "/tmp/quillobrandex-" + std::to_string(geteuid());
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

std::string programConfigDir()
{
    std::string config = absoluteEnv("XDG_CONFIG_HOME");
    if (config.empty()) {
        std::string home = absoluteEnv("HOME");
        if (home.empty())
            if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
                home = pw->pw_dir;
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    if (!ensureParents(config))
        return {};
    std::string dir = config + "/quillobrandex";
    return EnsurePrivateDir(dir) ? dir : std::string();
}

std::string volumeDir(std::string (*base)(), const char* leaf)
{
    std::string parent = base();
    if (parent.empty())
        return {};
    std::string dir = parent + "/" + leaf;
    return EnsurePrivateDir(dir) ? dir : std::string();
}

struct Volume {
    std::string_view name;
    std::string (*base)();
    const char* leaf;
};

constexpr Volume kVolumes[] = {
    {"Ram", programRuntimeDir, "ram"},
    {"ENV", programRuntimeDir, "env"},
    {"ENVARC", programConfigDir, "envarc"},
};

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
        std::string dir = volumeDir(volume.base, volume.leaf);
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
