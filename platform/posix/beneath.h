// Opening and making things beneath a directory held open: never outside
// it, and through no symbolic link below it. The directory itself is
// reached as its path says, links and all; what lies below it is not.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "posix/fd.h"

namespace posix {

// A directory held open so that things are made beneath it.
struct Drawer {
    Fd fd;             // O_PATH
    std::string path;  // as it was opened, trailing "/" removed
};

// The directory that `path` names, its symbolic links followed ("" is the
// current directory); nullptr with errno when it is none. While a drawer
// opened from the same path is held, that one is shared instead of
// resolving the path again: whoever holds a drawer for a run of calls keeps
// every call in the one directory it found first.
std::shared_ptr<const Drawer> OpenDrawer(std::string_view path);

// Opens `relative` beneath the directory `dir`: components separated by
// "/" ("." and empty ones are passed over), none of them "..", and no
// symbolic link on the way, the final component included: a link there
// fails (ELOOP), or with O_CREAT | O_EXCL counts as something in the way
// (EEXIST). A path that is absolute or has a ".." component fails with
// EXDEV. Uses openat2 where the kernel has it, a walk of O_NOFOLLOW opens
// otherwise.
Fd OpenBeneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

// The directory that holds the final component of `relative`, opened
// beneath `dir` by the rules of OpenBeneath, and that component's name.
struct Beneath {
    Fd owned;          // open when the parent is below `dir`
    int fd = -1;       // the parent: `owned`, or `dir` itself
    std::string leaf;  // never empty, ".", or ".."
    bool ok() const { return fd >= 0; }
};
// Fails (with errno) where OpenBeneath would, and with EINVAL for a path
// that names `dir` itself.
Beneath OpenParentBeneath(int dir, std::string_view relative);
// The final component that OpenParentBeneath would find, or empty for a
// path it refuses.
std::string_view LeafOf(std::string_view relative);
// Whether a relative path stays beneath where it starts, by its text: it
// is not absolute and has no ".." component.
bool StaysBeneath(std::string_view relative);

// For tests: take the walk even where the kernel has openat2.
void UseBeneathWalkForTesting(bool walk);

}  // namespace posix
