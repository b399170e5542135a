// Directories and path joining.
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"

namespace {

// A lock is an open descriptor on the directory, which keeps hold of the
// directory itself even when its path changes.
struct FileLock {
    int fd;
};

}  // namespace

BPTR CreateDir(CONST_STRPTR name)
{
    if (!name || !*name)
        return 0;
    std::string path = ResolvePath(name);
    if (path.empty() || mkdir(path.c_str(), 0777) != 0)
        return 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return reinterpret_cast<BPTR>(new FileLock{fd});
}

void UnLock(BPTR lock)
{
    if (!lock)
        return;
    auto* l = reinterpret_cast<FileLock*>(lock);
    if (l->fd >= 0)
        close(l->fd);
    delete l;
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
