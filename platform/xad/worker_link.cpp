#include "xad/detail/worker_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exec/exec.h"
#include "posix/io.h"
#include "xad/detail/sandbox.h"
#include "xad/detail/worker_starter.h"
#include "xad/xad_settings.h"
#include "xad/xadmaster.h"

extern char** environ;

namespace xad {
namespace {

constexpr const char* kWorkerName = "quillobrandex-xadworker";
constexpr int kSocketBuffer = 4 << 20;
// ms between looks at the progress counter, the break signal and the hook
// behind ExecBusy: a display frame, so that a window kept alive there
// repaints smoothly.
constexpr int kPollSlice = 16;

constexpr std::uint64_t kMinMemory = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxDefaultMemory = std::uint64_t{4} << 30;
std::atomic<std::uint64_t> memoryLimit{0};  // 0: the default

// A copy of `fd` above the descriptors the worker expects, so that the
// spawn's dup2 always copies (a dup2 onto itself would keep close-on-exec).
posix::Fd CopyAbove(int fd)
{
    return posix::Fd(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kDirectoryFd + 1) : -1);
}

// Moves `fd` above them.
posix::Fd Lift(int fd)
{
    posix::Fd original(fd);
    return CopyAbove(original.get());
}

// Half the machine's memory covers every real dictionary size and leaves
// the desktop the rest; beyond 4 GiB only hostile archives ask.
std::uint64_t DefaultMemoryLimit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return kMaxDefaultMemory;
    std::uint64_t half = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
    return std::clamp(half, kMinMemory, kMaxDefaultMemory);
}

// The worker's environment: ours, with a time zone set so that its time
// conversions do not reread the zone file for every entry. A sanitizer
// build's worker gets its sanitizer options here, after any of ours (the
// last one named wins): the bound on its allocations stands in for the
// address space limit that its shadow memory rules out.
std::vector<std::string> WorkerEnvironment(std::uint64_t memory)
{
    std::vector<std::string> env;
    bool haveTz = false;
    std::string sanitizer;
    for (char** e = environ; e && *e; ++e) {
        haveTz = haveTz || std::strncmp(*e, "TZ=", 3) == 0;
#ifdef __SANITIZE_ADDRESS__
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            sanitizer = std::string(*e + 13) + ":";
            continue;
        }
#endif
        env.emplace_back(*e);
    }
    if (!haveTz)
        env.emplace_back("TZ=:/etc/localtime");
#ifdef __SANITIZE_ADDRESS__
    env.push_back("ASAN_OPTIONS=" + sanitizer + kWorkerSanitizerOptions +
                  ":max_allocation_size_mb=" + std::to_string(memory >> 20));
#else
    (void)memory;
    (void)sanitizer;
#endif
    return env;
}

// Starts the worker at `executable` with the library's socket, the progress
// page and its archive's directory (-1: none) at the descriptors it expects;
// 0 or an errno value.
int Spawn(const std::string& executable, int socket, int page, int directory, pid_t* pid)
{
    const std::uint64_t memory = xadWorkerMemoryLimit();
    std::vector<std::string> environment = WorkerEnvironment(memory);
    std::vector<char*> env;
    for (std::string& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);

    std::string parent = std::to_string(getpid());
    std::string memoryBytes = std::to_string(memory);
    std::string path = executable;  // argv wants it writable
    char* argv[] = {path.data(), const_cast<char*>(proto::kWorkerArgument), parent.data(), memoryBytes.data(),
                    nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // It reads no terminal and writes to none: its standard descriptors lead
    // nowhere, but for a sanitizer build's reports.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#ifndef __SANITIZE_ADDRESS__
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_adddup2(&actions, socket, proto::kSocketFd);
    posix_spawn_file_actions_adddup2(&actions, page, proto::kProgressFd);
    if (directory >= 0)
        posix_spawn_file_actions_adddup2(&actions, directory, kDirectoryFd);
    else
        posix_spawn_file_actions_addclose(&actions, kDirectoryFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own process group: a Ctrl-C at the terminal is the program's to
    // handle, not the worker's.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int spawned = posix_spawn(pid, path.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

bool Executable(const std::string& path)
{
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string ProgramDirectory()
{
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string FindWorkerExecutable(const std::string& override)
{
    if (!override.empty())
        return override;
    std::string dir = ProgramDirectory();
    if (!dir.empty() && Executable(dir + "/" + kWorkerName))
        return dir + "/" + kWorkerName;
#if defined(QBX_XAD_WORKER_BUILD_PATH) && defined(QBX_XAD_BUILD_TREE)
    // Programs and tests run from the build tree find the worker where it was
    // built; an installed program never looks there.
    char* real = realpath(QBX_XAD_BUILD_TREE, nullptr);
    std::string tree = real ? std::string(real) + "/" : std::string();
    std::free(real);
    if (!tree.empty() && (dir + "/").rfind(tree, 0) == 0 && Executable(QBX_XAD_WORKER_BUILD_PATH))
        return QBX_XAD_WORKER_BUILD_PATH;
#endif
    return {};
}

WorkerLink::~WorkerLink()
{
    Stop();
}

void WorkerLink::Stop()
{
    if (pid_ > 0) {
        // Not signalled once it has ended: someone who waits for every child
        // may have reaped it, and its number may be another's now.
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            (void)posix::RetryOnInterrupt([&] { return waitpid(pid_, nullptr, 0); });  // reaped, whatever it ended with
        }
    }
    pid_ = 0;
    socket_.Reset();
    if (progress_)
        munmap(progress_, sizeof(proto::ProgressPage));
    progress_ = nullptr;
    attached_ = 0;
    DropInbox();
}

posix::Fd OpenArchiveDirectory(const std::string& archivePath)
{
    std::size_t slash = archivePath.rfind('/');
    std::string directory = slash == std::string::npos ? "." : archivePath.substr(0, slash == 0 ? 1 : slash);
    return posix::Fd(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

WorkerLink::DirectoryId WorkerLink::IdOf(int directory)
{
    struct stat st {};
    if (directory < 0 || fstat(directory, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

LONG WorkerLink::Ensure(const std::string& override, int directory)
{
    const DirectoryId wanted = IdOf(directory);
    // A worker that ended between calls shows when a request cannot be sent.
    if (pid_ > 0 && served_ == wanted)
        return XADERR_OK;
    // Its file rules were fixed when it started.
    Stop();
    std::string executable = FindWorkerExecutable(override);
    if (executable.empty() && !StartsInProcess())
        return XADERR_WORKER;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return XADERR_WORKER;
    posix::Fd mine = Lift(pair[0]);
    posix::Fd theirs = Lift(pair[1]);
    posix::Fd page = Lift(memfd_create("xad-progress", MFD_CLOEXEC));
    posix::Fd folder = CopyAbove(directory);
    if (!mine || !theirs || !page || ftruncate(page.get(), sizeof(proto::ProgressPage)) != 0)
        return XADERR_WORKER;
    void* shared = mmap(nullptr, sizeof(proto::ProgressPage), PROT_READ, MAP_SHARED, page.get(), 0);
    if (shared == MAP_FAILED)
        return XADERR_WORKER;
    int size = kSocketBuffer;
    setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(mine.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    // Tests and tools may have the worker run in this process instead.
    pid_t pid = 0;
    const bool started = StartInProcess(theirs, page, &pid)
                             ? pid != 0
                             : Spawn(executable, theirs.get(), page.get(), folder.get(), &pid) == 0;
    if (!started) {
        munmap(shared, sizeof(proto::ProgressPage));
        return XADERR_WORKER;
    }
    pid_ = pid;
    served_ = wanted;
    socket_ = std::move(mine);
    progress_ = static_cast<proto::ProgressPage*>(shared);
    attached_ = 0;
    return XADERR_OK;
}

LONG WorkerLink::Send(const proto::Request& request, const std::string* password, int fd)
{
    if (!socket_)
        return XADERR_WORKER;
    iovec parts[2] = {{const_cast<proto::Request*>(&request), sizeof request},
                      {password ? const_cast<char*>(password->data()) : nullptr, password ? password->size() : 0}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    if (posix::RetryOnInterrupt([&] { return sendmsg(socket_.get(), &msg, MSG_NOSIGNAL); }) >= 0)
        return XADERR_OK;
    // The worker ended before it could take the request.
    bool ended = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
    Stop();
    return ended ? kNotDelivered : XADERR_WORKER;
}

LONG WorkerLink::ReceivePacket(int timeoutMs, bool wait)
{
    using Clock = std::chrono::steady_clock;
    if (!socket_)
        return XADERR_WORKER;
    if (packet_.size() < proto::kMaxPacket)
        packet_.resize(proto::kMaxPacket);
    std::uint64_t seen = proto::ReadProgress(progress_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ssize_t n = recv(socket_.get(), packet_.data(), proto::kMaxPacket, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0 && static_cast<std::size_t>(n) <= proto::kMaxPacket) {
            inboxAt_ = 0;
            inboxEnd_ = static_cast<std::size_t>(n);
            return XADERR_OK;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || n > 0) {
            Stop();  // gone, or sending what no worker of ours sends
            return XADERR_WORKER;
        }
        if (!wait)
            return kNothing;
        auto now = Clock::now();
        std::uint64_t progress = proto::ReadProgress(progress_);
        if (progress != seen) {
            seen = progress;
            deadline = now + std::chrono::milliseconds(timeoutMs);
        }
        if (now >= deadline) {
            Stop();
            return XADERR_TIMEOUT;
        }
        if (ExecBusy(done_, total_, 0)) {
            Stop();
            return XADERR_BREAK;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd p{socket_.get(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left < kPollSlice ? left : kPollSlice));
    }
}

LONG WorkerLink::Peek(Piece* piece, int timeoutMs, bool wait)
{
    current_ = 0;
    while (inboxAt_ >= inboxEnd_) {
        LONG result = ReceivePacket(timeoutMs, wait);
        if (result != XADERR_OK)
            return result;
    }
    const unsigned char* at = packet_.data() + inboxAt_;
    const std::size_t left = inboxEnd_ - inboxAt_;
    *piece = Piece{};
    piece->bytes = at;
    std::uint32_t type = 0;
    if (left >= sizeof type)
        std::memcpy(&type, at, sizeof type);
    piece->type = type;
    if (type == proto::kDirectory && inboxAt_ == 0 && left >= sizeof(proto::DirectoryHeader)) {
        piece->data = at + sizeof(proto::DirectoryHeader);
        piece->length = left;
    } else if (type == proto::kEntry && left >= sizeof(proto::EntryHeader)) {
        std::memcpy(&piece->entry, at, sizeof piece->entry);
        std::size_t head = sizeof piece->entry;
        if (piece->entry.flags & proto::kBegin) {
            if (left < head + sizeof piece->meta) {
                Stop();
                return XADERR_WORKER;
            }
            std::memcpy(&piece->meta, at + head, sizeof piece->meta);
        }
        std::uint64_t bytes = proto::PieceBytes(piece->entry, piece->meta.linkLength);
        if (bytes > left) {
            Stop();  // a piece must lie within its packet
            return XADERR_WORKER;
        }
        piece->length = static_cast<std::size_t>(bytes);
        piece->data = at + piece->length - piece->entry.length;
    } else {
        Stop();  // nothing a worker of ours sends
        return XADERR_WORKER;
    }
    current_ = piece->length;
    return XADERR_OK;
}

bool WorkerLink::Report(std::uint64_t done, std::uint64_t total, bool begin)
{
    done_ = done;
    total_ = total;
    return ExecBusy(done, total, begin ? BUSYF_BEGIN : 0) != FALSE;
}

void WorkerLink::Consume()
{
    inboxAt_ += current_;
    current_ = 0;
}

void WorkerLink::DropInbox()
{
    inboxAt_ = inboxEnd_ = 0;
    current_ = 0;
}

}  // namespace xad

// Kept with the worker's start rather than with the library's other
// settings: it is read when a worker starts, under no lock of the library.
void xadSetWorkerMemoryLimit(unsigned long long bytes)
{
    xad::memoryLimit = bytes == 0 ? 0 : std::max<std::uint64_t>(bytes, xad::kMinMemory);
}

unsigned long long xadWorkerMemoryLimit()
{
    std::uint64_t limit = xad::memoryLimit;
    return limit != 0 ? limit : xad::DefaultMemoryLimit();
}
