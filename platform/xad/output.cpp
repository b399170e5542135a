#include "xad/detail/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"
#include "posix/io.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

// Unnamed files can only be given a name through /proc/self/fd.
bool ProcFdAvailable()
{
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

// A name for a new file beside the target: a random prefix per process and
// a counter; O_EXCL settles any clash.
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

LONG WriteError(int error)
{
    return (error == ENOSPC || error == EDQUOT) ? XADERR_DISKFULL : XADERR_OUTPUT;
}

LONG RenameError(int error)
{
    return (error == EEXIST || error == ENOTEMPTY || error == EISDIR) ? XADERR_FILEEXISTS : WriteError(error);
}

// Renames `from` to `to` in the directory `dir`: over what is there with
// `overwrite`, otherwise only when nothing is.
LONG Rename(int dir, const std::string& from, const std::string& to, bool overwrite)
{
    if (overwrite)
        return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? XADERR_OK : RenameError(errno);
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return XADERR_OK;
    if (errno != EINVAL && errno != ENOSYS)
        return RenameError(errno);
    // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        return RenameError(errno);
    unlinkat(dir, from.c_str(), 0);
    return XADERR_OK;
}

// Makes something under a fresh temporary name in `dir` with `make`, which
// answers like a system call; the name, or empty when that failed.
template <typename Make>
std::string MakeTemporary(Make&& make)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = TempName();
        if (make(temp) == 0)
            return temp;
        if (errno != EEXIST)
            break;
    }
    return {};
}

// Puts what `temp` names in place of `leaf`, or removes it again.
LONG ReplaceWith(int dir, const std::string& temp, const std::string& leaf)
{
    LONG result = Rename(dir, temp, leaf, true);
    if (result != XADERR_OK)
        unlinkat(dir, temp.c_str(), 0);
    return result;
}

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

}  // namespace

LONG ResolveOutput(const char* output, const char* drawer, OutputTarget* target)
{
    std::string drawerPath;
    if (drawer) {
        const std::size_t length = std::strlen(drawer);
        if (std::strncmp(output, drawer, length) != 0)
            return XADERR_BADPARAMS;
        drawerPath = *drawer ? ResolvePath(drawer) : std::string(".");
        std::string_view rest(output + length);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);  // the separator after a drawer without one
        target->relative = std::string(rest);
    } else {
        SplitPath split = Split(ResolvePath(output));
        drawerPath = std::move(split.directory);
        target->relative = std::move(split.name);
    }
    if (drawerPath.empty() || posix::LeafOf(target->relative).empty())
        return XADERR_OUTPUT;
    target->drawer = posix::OpenDrawer(drawerPath);
    return target->drawer ? XADERR_OK : XADERR_OUTPUT;
}

void SpaceWatch::SetMargin(std::int64_t bytes)
{
    margin_ = bytes;
    nextLook_ = 0;
}

void SpaceWatch::Begin(const std::string& drawer)
{
    if (drawer == drawer_)
        return;
    drawer_ = drawer;
    nextLook_ = 0;
}

LONG SpaceWatch::Charge(int fd, std::uint64_t bytes)
{
    counted_ += bytes;
    if (margin_ == 0 || counted_ < nextLook_)
        return XADERR_OK;
    struct statvfs fs {};
    if (fstatvfs(fd, &fs) != 0) {
        nextLook_ = counted_ + kMaxUnlooked;  // nothing to go by; the writes tell
        return XADERR_OK;
    }
    const std::uint64_t size = std::uint64_t{fs.f_blocks} * fs.f_frsize;
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    const std::uint64_t margin =
        margin_ > 0 ? static_cast<std::uint64_t>(margin_)
                    : std::min(static_cast<std::uint64_t>(kDefaultMarginCap), size / 100);
    counted_ = 0;
    if (free < margin || free - margin < bytes) {
        nextLook_ = 0;
        return XADERR_DISKFULL;
    }
    nextLook_ = std::min(kMaxUnlooked, (free - margin - bytes) / 2);
    return XADERR_OK;
}

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::OpenParent()
{
    if (!parent_.ok())
        parent_ = posix::OpenParentBeneath(target_.drawer->fd.get(), target_.relative);
    return parent_.ok();
}

LONG OutputFile::Prepare(OutputTarget target, bool overwrite, SpaceWatch* space)
{
    target_ = std::move(target);
    overwrite_ = overwrite;
    space_ = space;
    prepared_ = true;
    if (space_)
        space_->Begin(target_.drawer->path);
    if (overwrite)
        return XADERR_OK;
    struct stat st {};
    if (!OpenParent())
        return XADERR_OUTPUT;
    return fstatat(parent_.fd, parent_.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? XADERR_FILEEXISTS : XADERR_OK;
}

LONG OutputFile::Create()
{
    auto mode = static_cast<mode_t>(mode_ & 0777);  // open applies the umask
    if (keepPartial_) {
        // Nothing at the target: the file is made there at once. There is no
        // old file to keep intact and no link to write through, and what it
        // gets may stay if the entry fails; this saves naming it later.
        fd_ = posix::OpenBeneath(target_.drawer->fd.get(), target_.relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 mode);
        if (fd_) {
            direct_ = true;
            return XADERR_OK;
        }
        if (errno != EEXIST)
            return WriteError(errno);
        if (!overwrite_)
            return XADERR_FILEEXISTS;
    }
    return CreateBeside();
}

// The new file beside the target: unnamed where the file system allows,
// so that nothing of it is left if the process dies.
LONG OutputFile::CreateBeside()
{
    auto mode = static_cast<mode_t>(mode_ & 0777);
    if (!OpenParent())
        return XADERR_OUTPUT;
    if (ProcFdAvailable()) {
        fd_.Reset(openat(parent_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd_) {
            unnamed_ = true;
            return XADERR_OK;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return WriteError(errno);
    }
    temp_ = MakeTemporary([&](const std::string& temp) {
        fd_.Reset(openat(parent_.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return fd_ ? 0 : -1;
    });
    return fd_ ? XADERR_OK : WriteError(errno);
}

LONG OutputFile::Write(const void* data, std::size_t length, std::uint64_t offset)
{
    if (!prepared_ || offset < position_)
        return XADERR_OUTPUT;
    if (!fd_) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    if (space_) {
        LONG result = space_->Charge(fd_.get(), length + (charged_ ? 0 : SpaceWatch::kFileCost));
        charged_ = true;
        if (result != XADERR_OK)
            return result;
    }
    if (offset != position_) {
        if (lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return XADERR_OUTPUT;
        position_ = offset;
    }
    position_ += length;
    return posix::WriteAll(fd_.get(), data, length) ? XADERR_OK : WriteError(errno);
}

// Gives the new file the target's name.
LONG OutputFile::Place()
{
    if (direct_)
        return XADERR_OK;
    if (!unnamed_)
        return Rename(parent_.fd, temp_, parent_.leaf, overwrite_);
    std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (linkat(AT_FDCWD, self.c_str(), parent_.fd, parent_.leaf.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return XADERR_OK;
    if (errno != EEXIST)
        return RenameError(errno);
    if (!overwrite_)
        return XADERR_FILEEXISTS;
    // Something is there: name the file beside it, then rename it over.
    std::string temp = MakeTemporary([&](const std::string& name) {
        return linkat(AT_FDCWD, self.c_str(), parent_.fd, name.c_str(), AT_SYMLINK_FOLLOW);
    });
    return temp.empty() ? WriteError(errno) : ReplaceWith(parent_.fd, temp, parent_.leaf);
}

LONG OutputFile::Commit(std::int64_t mtime, std::uint32_t nanos, std::uint64_t size)
{
    if (!prepared_)
        return XADERR_OUTPUT;
    if (!fd_) {
        LONG result = Create();
        if (result != XADERR_OK)
            return result;
    }
    LONG result = XADERR_OK;
    if (size > position_ && ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        result = WriteError(errno);
    timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), static_cast<long>(nanos % 1000000000u)}};
    // A time the file system cannot store leaves the file's own.
    (void)futimens(fd_.get(), times);
    if (result == XADERR_OK)
        result = Place();
    if (result != XADERR_OK) {
        Discard();
        return result;
    }
    // A failing close means written data may not have reached the disk: the
    // file stays in place, and the call reports the failure.
    if (!fd_.Close())
        result = XADERR_OUTPUT;
    temp_.clear();
    unnamed_ = false;
    direct_ = false;
    return result;
}

void OutputFile::Fail()
{
    if (direct_ && keepPartial_ && position_ > 0) {
        (void)fd_.Close();  // what was written stays, and the entry's error stands
        direct_ = false;
        return;
    }
    Discard();
}

void OutputFile::Discard()
{
    if (direct_ && fd_ && OpenParent()) {
        // Removed only while the name still stands for the file we made.
        struct stat mine {}, there {};
        if (fstat(fd_.get(), &mine) == 0 && fstatat(parent_.fd, parent_.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
            unlinkat(parent_.fd, parent_.leaf.c_str(), 0);
    }
    direct_ = false;
    fd_.Reset();
    if (!temp_.empty() && parent_.ok())
        unlinkat(parent_.fd, temp_.c_str(), 0);
    temp_.clear();
    unnamed_ = false;
}

LONG MakeDirectory(const OutputTarget& target, std::uint32_t mode)
{
    posix::Beneath parent = posix::OpenParentBeneath(target.drawer->fd.get(), target.relative);
    if (!parent.ok())
        return XADERR_OUTPUT;
    if (mkdirat(parent.fd, parent.leaf.c_str(), static_cast<mode_t>((mode & 0777) | 0700)) == 0)
        return XADERR_OK;
    if (errno != EEXIST)
        return WriteError(errno);
    struct stat st {};
    if (fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return XADERR_FILEEXISTS;
    return XADERR_OK;
}

bool SafeLinkTarget(std::string_view target)
{
    return !target.empty() && target.find('\0') == std::string_view::npos && posix::StaysBeneath(target);
}

LONG MakeLink(const OutputTarget& target, const std::string& linkTarget, bool overwrite, std::int64_t mtime)
{
    if (!SafeLinkTarget(linkTarget))
        return XADERR_UNSAFELINK;
    posix::Beneath parent = posix::OpenParentBeneath(target.drawer->fd.get(), target.relative);
    if (!parent.ok())
        return XADERR_OUTPUT;
    timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (!overwrite) {
        // symlinkat never replaces what is there.
        if (symlinkat(linkTarget.c_str(), parent.fd, parent.leaf.c_str()) != 0)
            return RenameError(errno);
        (void)utimensat(parent.fd, parent.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time is a nicety
        return XADERR_OK;
    }
    std::string temp = MakeTemporary(
        [&](const std::string& name) { return symlinkat(linkTarget.c_str(), parent.fd, name.c_str()); });
    if (temp.empty())
        return WriteError(errno);
    (void)utimensat(parent.fd, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);  // the link's own time is a nicety
    return ReplaceWith(parent.fd, temp, parent.leaf);
}

}  // namespace xad
