#include "xad/detail/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "xad/xadmaster.h"

namespace xad {
namespace {

struct SplitPath {
    std::string directory;
    std::string name;
};

// The directory and final component of `path`, trailing "/" ignored.
SplitPath Split(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name != "/";
}

int OpenDirectory(const std::string& directory)
{
    return open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool Exists(int dir, const std::string& name)
{
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

mode_t ProcessUmask()
{
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            unsigned value = 0;
            if (std::sscanf(line.c_str(), "Umask: %o", &value) == 1)
                return static_cast<mode_t>(value & 0777);
        }
        mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

// A name for a new file beside the output path: a random prefix per process
// and a counter; O_EXCL settles any clash.
std::string TempName()
{
    static const unsigned long long prefix = [] {
        unsigned long long value = 0;
        if (getrandom(&value, sizeof value, 0) != sizeof value)
            value = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull;
        return value;
    }();
    static std::atomic<unsigned long long> counter{0};
    char name[48];
    std::snprintf(name, sizeof name, ".xad-%016llx-%llu", prefix, counter.fetch_add(1) + 1);
    return name;
}

LONG RenameError(int error)
{
    return (error == EEXIST || error == ENOTEMPTY || error == EISDIR) ? XADERR_FILEEXISTS : XADERR_OUTPUT;
}

// Renames `temp` to `name` in `dir`: over what is there with `overwrite`,
// otherwise only when nothing is.
LONG Place(int dir, const std::string& temp, const std::string& name, bool overwrite)
{
    if (overwrite)
        return renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? XADERR_OK : RenameError(errno);
    if (renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
        return XADERR_OK;
    if (errno != EINVAL && errno != ENOSYS)
        return RenameError(errno);
    // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
    if (linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0)
        return RenameError(errno);
    unlinkat(dir, temp.c_str(), 0);
    return XADERR_OK;
}

}  // namespace

OutputFile::~OutputFile()
{
    Discard();
    if (dir_ >= 0)
        close(dir_);
}

LONG OutputFile::Prepare(const std::string& path, bool overwrite)
{
    SplitPath split = Split(path);
    if (!PlainName(split.name))
        return XADERR_OUTPUT;
    dir_ = OpenDirectory(split.directory);
    if (dir_ < 0)
        return XADERR_OUTPUT;
    name_ = split.name;
    overwrite_ = overwrite;
    if (!overwrite && Exists(dir_, name_))
        return XADERR_FILEEXISTS;
    return XADERR_OK;
}

LONG OutputFile::Create()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = TempName();
        fd_ = openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temp_ = temp;
            return XADERR_OK;
        }
        if (errno != EEXIST)
            break;
    }
    return XADERR_OUTPUT;
}

LONG OutputFile::Write(const void* data, std::size_t length, std::uint64_t offset)
{
    if (offset < position_)
        return XADERR_OUTPUT;
    if (dir_ < 0)
        return XADERR_OUTPUT;
    if (fd_ < 0 && temp_.empty()) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    if (fd_ < 0)
        return XADERR_OUTPUT;
    if (offset != position_) {
        if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            return XADERR_OUTPUT;
        position_ = offset;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    position_ += length;
    while (length > 0) {
        ssize_t n = write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return XADERR_OUTPUT;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return XADERR_OK;
}

LONG OutputFile::Commit(std::uint32_t mode, std::int64_t mtime, std::uint32_t nanos, std::uint64_t size)
{
    if (dir_ < 0)
        return XADERR_OUTPUT;
    if (!Created()) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    if (fd_ < 0)
        return XADERR_OUTPUT;
    LONG result = XADERR_OK;
    if (size > position_ && ftruncate(fd_, static_cast<off_t>(size)) != 0)
        result = XADERR_OUTPUT;
    if (fchmod(fd_, static_cast<mode_t>(mode & 0777) & ~ProcessUmask()) != 0)
        result = XADERR_OUTPUT;
    timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), static_cast<long>(nanos % 1000000000u)}};
    // A time the file system cannot store leaves the file's own.
    (void)futimens(fd_, times);
    if (close(fd_) != 0)
        result = XADERR_OUTPUT;
    fd_ = -1;
    if (result == XADERR_OK)
        result = Place(dir_, temp_, name_, overwrite_);
    if (result != XADERR_OK)
        return result;  // the destructor removes the new file
    temp_.clear();
    return XADERR_OK;
}

void OutputFile::Discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temp_.empty() && dir_ >= 0)
        unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
}

LONG MakeDirectory(const std::string& path, std::uint32_t mode)
{
    SplitPath split = Split(path);
    if (split.name.empty() || split.name == "/")
        return XADERR_OK;  // the root is there
    int dir = OpenDirectory(split.directory);
    if (dir < 0)
        return XADERR_OUTPUT;
    LONG result = XADERR_OK;
    if (mkdirat(dir, split.name.c_str(), static_cast<mode_t>((mode & 0777) | 0700)) != 0) {
        struct stat st {};
        if (errno != EEXIST)
            result = XADERR_OUTPUT;
        else if (fstatat(dir, split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            result = XADERR_FILEEXISTS;
    }
    close(dir);
    return result;
}

bool SafeLinkTarget(std::string_view target)
{
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        if (target.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

LONG MakeLink(const std::string& path, const std::string& target, bool overwrite, std::int64_t mtime)
{
    if (!SafeLinkTarget(target))
        return XADERR_UNSAFELINK;
    SplitPath split = Split(path);
    if (!PlainName(split.name))
        return XADERR_OUTPUT;
    int dir = OpenDirectory(split.directory);
    if (dir < 0)
        return XADERR_OUTPUT;
    LONG result = XADERR_OUTPUT;
    if (!overwrite && Exists(dir, split.name)) {
        result = XADERR_FILEEXISTS;
    } else {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string temp = TempName();
            if (symlinkat(target.c_str(), dir, temp.c_str()) != 0) {
                if (errno == EEXIST)
                    continue;
                break;
            }
            timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
            (void)utimensat(dir, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time is a nicety
            result = Place(dir, temp, split.name, overwrite);
            if (result != XADERR_OK)
                unlinkat(dir, temp.c_str(), 0);
            break;
        }
    }
    close(dir);
    return result;
}

}  // namespace xad
