#include "xad/detail/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "posix/io.h"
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

std::string Join(const SplitPath& split)
{
    return split.directory == "/" ? "/" + split.name : split.directory + "/" + split.name;
}

bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name != "/";
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Unnamed files can only be given a name through /proc/self/fd.
bool ProcFdAvailable()
{
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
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

// Renames `temp` to `path`: over what is there with `overwrite`, otherwise
// only when nothing is.
LONG Rename(const std::string& temp, const std::string& path, bool overwrite)
{
    if (overwrite)
        return rename(temp.c_str(), path.c_str()) == 0 ? XADERR_OK : RenameError(errno);
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return XADERR_OK;
    if (errno != EINVAL && errno != ENOSYS)
        return RenameError(errno);
    // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
    if (link(temp.c_str(), path.c_str()) != 0)
        return RenameError(errno);
    unlink(temp.c_str());
    return XADERR_OK;
}

}  // namespace

OutputFile::~OutputFile()
{
    Discard();
}

LONG OutputFile::Prepare(const std::string& path, bool overwrite)
{
    SplitPath split = Split(path);
    if (!PlainName(split.name))
        return XADERR_OUTPUT;
    path_ = Join(split);
    directory_ = split.directory;
    overwrite_ = overwrite;
    prepared_ = true;
    if (!overwrite && Exists(path_))
        return XADERR_FILEEXISTS;
    return XADERR_OK;
}

LONG OutputFile::Create()
{
    auto mode = static_cast<mode_t>(mode_ & 0777);  // open applies the umask
    // Nothing at the output path: the file is made there at once. There is
    // no old file to keep intact and no link to write through, and the file
    // is ours to remove if the entry fails; this saves naming it later.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        direct_ = true;
        return XADERR_OK;
    }
    if (errno != EEXIST)
        return XADERR_OUTPUT;
    if (!overwrite_)
        return XADERR_FILEEXISTS;
    if (ProcFdAvailable()) {
        fd_ = open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            unnamed_ = true;
            return XADERR_OK;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return XADERR_OUTPUT;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = Join({directory_, TempName()});
        fd_ = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    if (!prepared_ || offset < position_)
        return XADERR_OUTPUT;
    if (fd_ < 0) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    if (offset != position_) {
        if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            return XADERR_OUTPUT;
        position_ = offset;
    }
    position_ += length;
    return posix::WriteAll(fd_, data, length) ? XADERR_OK : XADERR_OUTPUT;
}

// Gives the new file the output path's name.
LONG OutputFile::Place()
{
    if (direct_)
        return XADERR_OK;
    if (!unnamed_)
        return Rename(temp_, path_, overwrite_);
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return XADERR_OK;
    if (errno != EEXIST)
        return RenameError(errno);
    if (!overwrite_)
        return XADERR_FILEEXISTS;
    // Something is there: name the file beside it, then rename it over.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = Join({directory_, TempName()});
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return XADERR_OUTPUT;
        }
        LONG result = Rename(temp, path_, true);
        if (result != XADERR_OK)
            unlink(temp.c_str());
        return result;
    }
    return XADERR_OUTPUT;
}

LONG OutputFile::Commit(std::int64_t mtime, std::uint32_t nanos, std::uint64_t size)
{
    if (!prepared_)
        return XADERR_OUTPUT;
    if (fd_ < 0) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    LONG result = XADERR_OK;
    if (size > position_ && ftruncate(fd_, static_cast<off_t>(size)) != 0)
        result = XADERR_OUTPUT;
    timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), static_cast<long>(nanos % 1000000000u)}};
    // A time the file system cannot store leaves the file's own.
    (void)futimens(fd_, times);
    if (result == XADERR_OK)
        result = Place();
    if (result != XADERR_OK) {
        Discard();
        return result;
    }
    // A failing close means written data may not have reached the disk: the
    // file stays in place, and the call reports the failure.
    if (close(fd_) != 0)
        result = XADERR_OUTPUT;
    fd_ = -1;
    temp_.clear();
    unnamed_ = false;
    direct_ = false;
    return result;
}

void OutputFile::Discard()
{
    if (direct_) {
        // Removed only while the path still names the file we made.
        struct stat mine {}, there {};
        if (fd_ >= 0 && fstat(fd_, &mine) == 0 && fstatat(AT_FDCWD, path_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
            unlink(path_.c_str());
    }
    direct_ = false;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    unnamed_ = false;
}

LONG MakeDirectory(const std::string& path, std::uint32_t mode)
{
    SplitPath split = Split(path);
    if (split.name.empty() || split.name == "/")
        return XADERR_OK;  // the root is there
    std::string full = Join(split);
    if (mkdir(full.c_str(), static_cast<mode_t>((mode & 0777) | 0700)) == 0)
        return XADERR_OK;
    if (errno != EEXIST)
        return XADERR_OUTPUT;
    struct stat st {};
    if (fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return XADERR_FILEEXISTS;
    return XADERR_OK;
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
    std::string full = Join(split);
    timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (!overwrite) {
        // symlink never replaces what is there.
        if (symlink(target.c_str(), full.c_str()) != 0)
            return RenameError(errno);
        (void)utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time is a nicety
        return XADERR_OK;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = Join({split.directory, TempName()});
        if (symlink(target.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return XADERR_OUTPUT;
        }
        (void)utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time is a nicety
        LONG result = Rename(temp, full, true);
        if (result != XADERR_OK)
            unlink(temp.c_str());
        return result;
    }
    return XADERR_OUTPUT;
}

}  // namespace xad
