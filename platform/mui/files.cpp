#include "mui/detail/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"
#include "posix/fd.h"
#include "posix/io.h"

namespace mui::files {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The folder of a path, for syncing the entry that a rename made there.
std::string DirOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string ToolkitDir(bool permanent)
{
    std::string volume = ResolvePath(permanent ? "ENVARC:" : "ENV:");
    if (volume.empty() || volume == (permanent ? "ENVARC:" : "ENV:"))
        return {};
    while (volume.size() > 1 && volume.back() == '/')
        volume.pop_back();
    if (!EnsurePrivateDir(volume))
        return {};
    std::string dir = volume + "/mui";
    return EnsurePrivateDir(dir) ? dir : std::string();
}

std::string StoreFile(bool permanent, const std::string& name, const char* suffix)
{
    std::string dir = ToolkitDir(permanent);
    return dir.empty() ? std::string() : dir + "/" + name + suffix;
}

std::optional<std::string> Read(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    posix::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = posix::RetryOnInterrupt([&] { return read(fd.get(), buffer, sizeof buffer); });
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(n));
        // A store is a few lines; anything this large is not one of ours.
        if (content.size() > (1u << 20))
            return std::nullopt;
    }
}

bool WriteAtomic(const std::string& path, std::string_view content)
{
    if (path.empty())
        return false;
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp makes the file 0600.
    posix::Fd fd(mkstemp(name.data()));
    if (!fd)
        return false;
    bool ok = posix::WriteAll(fd.get(), content) && fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    if (!ok || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return false;
    }
    // Until the folder is synced too, a crash may bring back the old entry
    // or none at all. The new file is in place either way, so a folder
    // that cannot be synced does not make the write fail.
    posix::Fd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        (void)fsync(dir.get());
    return true;
}

StoreLock::StoreLock(const std::string& path, std::chrono::milliseconds patience)
{
    if (path.empty())
        return;
    fd_.Reset(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_)
        return;
    // The kernel drops the lock of a process that dies, so only a holder
    // that hangs keeps it: past the deadline the writer goes on without it
    // rather than lose the value it came to write.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (posix::RetryOnInterrupt([&] { return flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0)
            return;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd_.Reset();
}

bool Remove(const std::string& path)
{
    return !path.empty() && (unlink(path.c_str()) == 0 || errno == ENOENT);
}

std::string Escape(std::string_view bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7F && u != '%') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out.push_back(field[i]);
            continue;
        }
        if (i + 2 >= field.size())
            return std::nullopt;
        int hi = HexValue(field[i + 1]);
        int lo = HexValue(field[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

}  // namespace mui::files
