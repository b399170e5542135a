// Directories, locks and path joining.
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"
#include "posix/beneath.h"

namespace {

// A lock is an open descriptor on the directory, which keeps hold of the
// directory itself even when its path changes. Locks of one name share
// their drawer while one of them is held (posix::OpenDrawer).
struct FileLock {
    std::shared_ptr<const posix::Drawer> drawer;
};

BPTR NewLock(std::shared_ptr<const posix::Drawer> drawer)
{
    return reinterpret_cast<BPTR>(new FileLock{std::move(drawer)});
}

// A lock on the directory just made at `leaf` in `parent`.
BPTR LockMade(int parent, const std::string& leaf, std::string path)
{
    auto drawer = std::make_shared<posix::Drawer>();
    drawer->fd.Reset(openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!drawer->fd)
        return 0;
    drawer->path = std::move(path);
    return NewLock(std::move(drawer));
}

}  // namespace

BPTR Lock(CONST_STRPTR name, LONG)
{
    if (!name)
        return 0;
    std::string path = *name ? ResolvePath(name) : std::string(".");
    if (path.empty())
        return 0;
    auto drawer = posix::OpenDrawer(path);
    return drawer ? NewLock(std::move(drawer)) : 0;
}

BPTR CreateDir(CONST_STRPTR name)
{
    if (!name || !*name)
        return 0;
    std::string path = ResolvePath(name);
    if (path.empty() || mkdir(path.c_str(), 0777) != 0)
        return 0;
    return LockMade(AT_FDCWD, path, path);
}

BPTR CreateDirBeneath(BPTR drawer, CONST_STRPTR name)
{
    auto* lock = reinterpret_cast<FileLock*>(drawer);
    if (!lock || !name)
        return 0;
    posix::Beneath parent = posix::OpenParentBeneath(lock->drawer->fd.get(), name);
    if (!parent.ok() || mkdirat(parent.fd, parent.leaf.c_str(), 0777) != 0)
        return 0;
    return LockMade(parent.fd, parent.leaf, lock->drawer->path + "/" + name);
}

void UnLock(BPTR lock)
{
    delete reinterpret_cast<FileLock*>(lock);
}

BOOL AddPart(STRPTR dirname, CONST_STRPTR filename, ULONG size)
{
    if (!dirname || !filename || size == 0)
        return FALSE;
    std::size_t dirLength = strnlen(dirname, size);
    if (dirLength == size)  // not terminated inside its buffer
        return FALSE;
    std::size_t nameLength = std::strlen(filename);
    if (nameLength == 0)
        return TRUE;
    bool separator = dirLength > 0 && dirname[dirLength - 1] != '/' && dirname[dirLength - 1] != ':';
    std::size_t total = dirLength + (separator ? 1 : 0) + nameLength;
    if (total >= size)
        return FALSE;
    char* end = dirname + dirLength;
    if (separator)
        *end++ = '/';
    std::memcpy(end, filename, nameLength + 1);
    return TRUE;
}
