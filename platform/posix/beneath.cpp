#include "posix/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "posix/io.h"

namespace posix {
namespace {

std::atomic<bool> gWalkOnly{false};

// The components of a relative path that name something, "." and empty
// ones passed over; false for an absolute path or a ".." component.
bool Components(std::string_view relative, std::vector<std::string_view>* out)
{
    if (!relative.empty() && relative.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != "." && out)
            out->push_back(part);
        start = end + 1;
    }
    return true;
}

int OpenAt2(int dir, const char* path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = RetryOnInterrupt([&] { return syscall(SYS_openat2, dir, path, &how, sizeof how); });
        // A rename elsewhere on the file system during the lookup; the
        // kernel asks for another try.
        if (fd < 0 && errno == EAGAIN && attempt < 8)
            continue;
        return static_cast<int>(fd);
    }
}

// One O_NOFOLLOW open per component, for kernels without openat2.
Fd Walk(int dir, const std::vector<std::string_view>& parts, int flags, mode_t mode)
{
    Fd held;
    int at = dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string part(parts[i]);
        held.Reset(RetryOnInterrupt(
            [&] { return openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!held)
            return Fd();
        at = held.get();
    }
    const std::string leaf = parts.empty() ? std::string(".") : std::string(parts.back());
    return Fd(RetryOnInterrupt([&] { return openat(at, leaf.c_str(), flags | O_NOFOLLOW, mode); }));
}

// The components again, one "/" between each: the path both ways of
// opening take alike.
std::string Joined(const std::vector<std::string_view>& parts)
{
    if (parts.empty())
        return ".";
    std::string path;
    for (std::string_view part : parts) {
        if (!path.empty())
            path += '/';
        path += part;
    }
    return path;
}

std::string DrawerKey(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path.empty() ? std::string(".") : std::string(path);
}

}  // namespace

void UseBeneathWalkForTesting(bool walk)
{
    gWalkOnly = walk;
}

Fd OpenBeneath(int dir, std::string_view relative, int flags, mode_t mode)
{
    std::vector<std::string_view> parts;
    if (!Components(relative, &parts)) {
        errno = EXDEV;
        return Fd();
    }
    static std::atomic<bool> noOpenat2{false};
    if (!gWalkOnly && !noOpenat2) {
        Fd fd(OpenAt2(dir, Joined(parts).c_str(), flags | O_NOFOLLOW, mode));
        if (fd || errno != ENOSYS)
            return fd;
        noOpenat2 = true;
    }
    return Walk(dir, parts, flags, mode);
}

Beneath OpenParentBeneath(int dir, std::string_view relative)
{
    Beneath parent;
    std::vector<std::string_view> parts;
    if (!Components(relative, &parts)) {
        errno = EXDEV;
        return parent;
    }
    if (parts.empty()) {
        errno = EINVAL;
        return parent;
    }
    parent.leaf = std::string(parts.back());
    if (parts.size() == 1) {
        parent.fd = dir;
        return parent;
    }
    // The leaf is a view into `relative`: what stands before it is the
    // parent's path.
    const auto above = static_cast<std::size_t>(parts.back().data() - relative.data());
    parent.owned = OpenBeneath(dir, relative.substr(0, above), O_PATH | O_DIRECTORY | O_CLOEXEC);
    parent.fd = parent.owned.get();
    return parent;
}

bool StaysBeneath(std::string_view relative)
{
    return Components(relative, nullptr);
}

std::string_view LeafOf(std::string_view relative)
{
    std::vector<std::string_view> parts;
    if (!Components(relative, &parts) || parts.empty())
        return {};
    return parts.back();
}

std::shared_ptr<const Drawer> OpenDrawer(std::string_view path)
{
    static std::mutex lock;
    static std::vector<std::weak_ptr<const Drawer>> held;
    const std::string key = DrawerKey(path);
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<const Drawer> found;
    for (auto it = held.begin(); it != held.end();) {
        auto drawer = it->lock();
        if (!drawer) {
            it = held.erase(it);
            continue;
        }
        if (drawer->path == key)
            found = std::move(drawer);
        ++it;
    }
    if (found)
        return found;
    auto drawer = std::make_shared<Drawer>();
    drawer->fd.Reset(RetryOnInterrupt([&] { return open(key.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!drawer->fd)
        return nullptr;
    drawer->path = key;
    held.push_back(drawer);
    return drawer;
}

}  // namespace posix
