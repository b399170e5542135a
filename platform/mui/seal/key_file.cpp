// The key file: 32 random bytes in <data home>/quillobrandex/key, the file
// 0600 and its folder 0700, both the user's own. It is published complete
// under its name with link(), which fails when the name exists, so two
// processes that make it at once end with the one key that came first.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mui/seal/key_store.h"
#include "posix/fd.h"
#include "posix/io.h"

namespace mui_seal::detail {

namespace {

using posix::Fd;

constexpr const char* kFolder = "quillobrandex";
constexpr const char* kFileName = "key";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string DataHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* entry = getpwuid(geteuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return {};
    return std::string(home) + "/.local/share";
}

// Makes each missing folder of `path` (0700, as new data folders should be).
bool MakeFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// The key's folder, opened; made when missing. Refused when it is a link or
// someone else's; loosened permissions are tightened to 0700.
Fd OpenFolder(bool create)
{
    const std::string home = DataHome();
    if (home.empty())
        return Fd();
    const std::string folder = home + "/" + kFolder;
    if (create && !MakeFolders(folder))
        return Fd();
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())
        return Fd();
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return Fd();
    return fd;
}

enum class ReadResult { Read, Missing, Refused };

// A key file counts only when it is a regular file of the user's own (never
// a link) with exactly the key's size.
ReadResult ReadKey(int folder, Key& key)
{
    Fd fd(::openat(folder, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Refused;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_size != static_cast<off_t>(kKeySize))
        return ReadResult::Refused;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return ReadResult::Refused;
    return posix::ReadExactly(fd.get(), key.data(), kKeySize) ? ReadResult::Read : ReadResult::Refused;
}

// Writes a new key under a name of its own, then links it into place.
// False when it could not be written or another key got there first.
bool PublishKey(int folder, const Key& key)
{
    char temporary[32];
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned long long suffix = randombytes_random();
        std::snprintf(temporary, sizeof temporary, ".key.%08llx", suffix);
        Fd fd(::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = posix::WriteAll(fd.get(), key.data(), kKeySize) && ::fsync(fd.get()) == 0;
        const bool linked = written && ::linkat(folder, temporary, folder, kFileName, 0) == 0;
        ::unlinkat(folder, temporary, 0);
        if (linked)
            ::fsync(folder);
        return linked;
    }
    return false;
}

}  // namespace

std::optional<Key> ReadKeyFile()
{
    Fd folder = OpenFolder(false);
    Key key;
    if (!folder.ok() || !key.valid() || ReadKey(folder.get(), key) != ReadResult::Read)
        return std::nullopt;
    return key;
}

std::optional<Key> ReadOrCreateKeyFile()
{
    Fd folder = OpenFolder(true);
    Key key;
    if (!folder.ok() || !key.valid())
        return std::nullopt;
    switch (ReadKey(folder.get(), key)) {
    case ReadResult::Read:
        return key;
    case ReadResult::Refused:
        // Never replace a key that is there: values sealed under it would be
        // lost for good.
        return std::nullopt;
    case ReadResult::Missing:
        break;
    }
    Key fresh = Key::Random();
    if (fresh.valid() && PublishKey(folder.get(), fresh))
        return fresh;
    // Another process published its key first: that one counts.
    if (ReadKey(folder.get(), key) == ReadResult::Read)
        return key;
    return std::nullopt;
}

}  // namespace mui_seal::detail
