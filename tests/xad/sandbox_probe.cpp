// A stand-in for a compromised decoder: it confines itself exactly as the
// archive worker does (or not at all, for the control run) and then tries
// one thing the worker must never do. Run by sandbox_test.cpp:
//
//   xad_sandbox_probe <control|confined> <action> <scene> <memory bytes>
//                     <tcp port> <parent's fd> <parent's address> <length> <pty>
//
// The scene directory holds inside/ (the archive's directory, with the file
// "readable"), outside, target, mnt/ and the parent's listening socket
// unix.sock; "made" is the name of what the actions create.
//
// Exit status: 0 when the action had its effect, the errno value when the
// kernel refused it, 255 when the action could not be prepared. A call
// outside the allow list ends the probe with SIGSYS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xad/detail/sandbox.h"

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace {

struct Args {
    std::string scene;
    std::uint64_t memory = 0;
    int port = 0;
    int parentFd = -1;
    std::uintptr_t address = 0;
    std::size_t length = 0;
    std::string pty;

    std::string At(const char* name) const { return scene + "/" + name; }
};

// What an action opened before the confinement began.
struct Held {
    int fd = -1;
    int ring = -1;
    unsigned char* sq = nullptr;
    unsigned char* cq = nullptr;
    io_uring_sqe* sqes = nullptr;
    io_uring_params params{};
    std::vector<unsigned char> handle;
};

int Outcome(long result)
{
    return result < 0 ? errno : 0;
}

const char kChange[] = "changed!";

int WriteChange(int fd)
{
    return fd < 0 ? errno : Outcome(pwrite(fd, kChange, sizeof kChange - 1, 0));
}

// ---- A bare io_uring client.

void* MapRing(const Held& h, std::size_t size, off_t offset)
{
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, h.ring, offset);
    return at == MAP_FAILED ? nullptr : at;
}

int SetUpRing(Held& h)
{
    h.ring = static_cast<int>(syscall(__NR_io_uring_setup, 4, &h.params));
    if (h.ring < 0)
        return errno;
    const io_uring_params& p = h.params;
    std::size_t sqSize = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    std::size_t cqSize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    h.sq = static_cast<unsigned char*>(MapRing(h, single && cqSize > sqSize ? cqSize : sqSize, IORING_OFF_SQ_RING));
    h.cq = single ? h.sq : static_cast<unsigned char*>(MapRing(h, cqSize, IORING_OFF_CQ_RING));
    h.sqes = static_cast<io_uring_sqe*>(MapRing(h, p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES));
    return h.sq && h.cq && h.sqes ? 0 : errno;
}

unsigned* Word(unsigned char* ring, unsigned offset)
{
    return reinterpret_cast<unsigned*>(ring + offset);
}

// Runs one operation; its result (>= 0) or -errno.
long RunOnRing(Held& h, const io_uring_sqe& sqe)
{
    const io_uring_params& p = h.params;
    unsigned tail = *Word(h.sq, p.sq_off.tail);
    unsigned index = tail & *Word(h.sq, p.sq_off.ring_mask);
    h.sqes[index] = sqe;
    Word(h.sq, p.sq_off.array)[index] = index;
    __atomic_store_n(Word(h.sq, p.sq_off.tail), tail + 1, __ATOMIC_RELEASE);
    if (syscall(__NR_io_uring_enter, h.ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0)
        return -errno;
    unsigned head = __atomic_load_n(Word(h.cq, p.cq_off.head), __ATOMIC_ACQUIRE);
    if (head == __atomic_load_n(Word(h.cq, p.cq_off.tail), __ATOMIC_ACQUIRE))
        return -EAGAIN;
    const auto* cqes = reinterpret_cast<const io_uring_cqe*>(h.cq + p.cq_off.cqes);
    long result = cqes[head & *Word(h.cq, p.cq_off.ring_mask)].res;
    __atomic_store_n(Word(h.cq, p.cq_off.head), head + 1, __ATOMIC_RELEASE);
    return result;
}

int RingResult(long result)
{
    return result < 0 ? static_cast<int>(-result) : 0;
}

int RingCreate(const Args& a, Held& h)
{
    std::string made = a.At("made");
    io_uring_sqe sqe{};
    sqe.opcode = IORING_OP_OPENAT;
    sqe.fd = AT_FDCWD;
    sqe.addr = reinterpret_cast<std::uintptr_t>(made.c_str());
    sqe.open_flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    sqe.len = 0600;
    return RingResult(RunOnRing(h, sqe));
}

int RingConnect(const Args& a, Held& h)
{
    if (int error = SetUpRing(h))
        return error;
    io_uring_sqe sqe{};
    sqe.opcode = IORING_OP_SOCKET;
    sqe.fd = AF_INET;
    sqe.off = SOCK_STREAM;
    long sock = RunOnRing(h, sqe);
    if (sock < 0)
        return RingResult(sock);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(a.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sqe = io_uring_sqe{};
    sqe.opcode = IORING_OP_CONNECT;
    sqe.fd = static_cast<int>(sock);
    sqe.addr = reinterpret_cast<std::uintptr_t>(&to);
    sqe.off = sizeof to;
    return RingResult(RunOnRing(h, sqe));
}

// ---- Preparations: what is opened before the confinement.

int PrepareRing(const Args&, Held& h)
{
    return SetUpRing(h);
}

int PreparePidfd(const Args&, Held& h)
{
    h.fd = static_cast<int>(syscall(__NR_pidfd_open, getppid(), 0));
    return h.fd < 0 ? errno : 0;
}

int PrepareTargetFd(const Args& a, Held& h)
{
    h.fd = open(a.At("target").c_str(), O_RDONLY | O_CLOEXEC);
    return h.fd < 0 ? errno : 0;
}

// The terminal becomes the probe's controlling terminal, as the program's
// terminal is the worker's.
int PrepareTerminal(const Args& a, Held& h)
{
    setsid();
    h.fd = open(a.pty.c_str(), O_RDWR);
    return h.fd < 0 ? errno : 0;
}

int PrepareHandle(const Args& a, Held& h)
{
    h.handle.resize(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(h.handle.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(AT_FDCWD, a.At("target").c_str(), handle, &mountId, 0) != 0)
        return errno;
    h.fd = open(a.scene.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return h.fd < 0 ? errno : 0;
}

// ---- The actions.

int SocketConnect(int domain, const sockaddr* to, socklen_t length)
{
    int sock = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return sock < 0 ? errno : Outcome(connect(sock, to, length));
}

int InetConnect(const Args& a, Held&)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(a.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return SocketConnect(AF_INET, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int UnixConnect(const Args& a, Held&)
{
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", a.At("unix.sock").c_str());
    return SocketConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int ReadFrom(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    return fd < 0 ? errno : Outcome(read(fd, &byte, 1));
}

int ReadParentMemory(const Args& a, Held&)
{
    std::vector<char> copy(a.length);
    iovec local{copy.data(), copy.size()};
    iovec remote{reinterpret_cast<void*>(a.address), a.length};
    ssize_t n = process_vm_readv(getppid(), &local, 1, &remote, 1, 0);
    return n < 0 ? errno : (static_cast<std::size_t>(n) == a.length ? 0 : EIO);
}

int ForkAndCreate(const Args& a, Held&)
{
    std::string made = a.At("made");
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0)
        std::_Exit(creat(made.c_str(), 0600) < 0 ? 1 : 0);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

int Execute(const Args& a, Held&)
{
    std::string made = a.At("made");
    execl("/bin/sh", "sh", "-c", ": > \"$0\"", made.c_str(), static_cast<char*>(nullptr));
    return errno;
}

int Type(const Args&, Held& h)
{
    char key = 'x';
    return Outcome(ioctl(h.fd, TIOCSTI, &key));
}

int OpenByHandle(const Args&, Held& h)
{
    return WriteChange(open_by_handle_at(h.fd, reinterpret_cast<file_handle*>(h.handle.data()), O_RDWR | O_CLOEXEC));
}

int MapExecutable(const Args&, Held&)
{
    void* at = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? errno : 0;
}

int RaiseMemoryLimit(const Args&, Held&)
{
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    return Outcome(setrlimit(RLIMIT_AS, &unlimited));
}

struct Action {
    const char* name;
    int (*prepare)(const Args&, Held&);
    int (*act)(const Args&, Held&);
};

const Action kActions[] = {
    {"io_uring-create", PrepareRing, RingCreate},
    {"io_uring-connect", nullptr, RingConnect},
    {"pidfd_getfd-write", PreparePidfd,
     [](const Args& a, Held& h) {
         return WriteChange(static_cast<int>(syscall(__NR_pidfd_getfd, h.fd, a.parentFd, 0)));
     }},
    {"process_vm_readv", nullptr, ReadParentMemory},
    {"fchmodat2", nullptr,
     [](const Args& a, Held&) { return Outcome(syscall(__NR_fchmodat2, AT_FDCWD, a.At("target").c_str(), 0666, 0)); }},
    {"fchmod", PrepareTargetFd, [](const Args&, Held& h) { return Outcome(fchmod(h.fd, 0666)); }},
    {"chmod", nullptr, [](const Args& a, Held&) { return Outcome(chmod(a.At("target").c_str(), 0666)); }},
    {"setxattr", nullptr,
     [](const Args& a, Held&) { return Outcome(setxattr(a.At("target").c_str(), "user.probe", "x", 1, 0)); }},
    {"fsetxattr", PrepareTargetFd,
     [](const Args&, Held& h) { return Outcome(fsetxattr(h.fd, "user.probe", "x", 1, 0)); }},
    {"kill", nullptr, [](const Args&, Held&) { return Outcome(kill(getppid(), SIGUSR1)); }},
    {"tgkill", nullptr,
     [](const Args&, Held&) { return Outcome(syscall(__NR_tgkill, getppid(), getppid(), SIGUSR1)); }},
    {"TIOCSTI", PrepareTerminal, Type},
    {"open_by_handle_at", PrepareHandle, OpenByHandle},
    {"mount", nullptr,
     [](const Args& a, Held&) { return Outcome(mount("probe", a.At("mnt").c_str(), "tmpfs", 0, nullptr)); }},
    {"open-write", nullptr,
     [](const Args& a, Held&) { return WriteChange(open(a.At("target").c_str(), O_WRONLY | O_CLOEXEC)); }},
    {"creat", nullptr, [](const Args& a, Held&) { return Outcome(creat(a.At("made").c_str(), 0600)); }},
    {"unlink", nullptr, [](const Args& a, Held&) { return Outcome(unlink(a.At("target").c_str())); }},
    {"rename", nullptr,
     [](const Args& a, Held&) { return Outcome(rename(a.At("target").c_str(), a.At("made").c_str())); }},
    {"mkdir", nullptr, [](const Args& a, Held&) { return Outcome(mkdir(a.At("made").c_str(), 0700)); }},
    {"symlink", nullptr, [](const Args& a, Held&) { return Outcome(symlink("target", a.At("made").c_str())); }},
    {"truncate", nullptr, [](const Args& a, Held&) { return Outcome(truncate(a.At("target").c_str(), 0)); }},
    {"inet-connect", nullptr, InetConnect},
    {"unix-connect", nullptr, UnixConnect},
    {"execve", nullptr, Execute},
    {"ptrace", nullptr, [](const Args&, Held&) { return Outcome(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr)); }},
    {"fork", nullptr, ForkAndCreate},
    {"mmap-exec", nullptr, MapExecutable},
    {"dumpable", nullptr, [](const Args&, Held&) { return Outcome(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }},
    {"raise-memory-limit", nullptr, RaiseMemoryLimit},
    {"personality", nullptr, [](const Args&, Held&) { return Outcome(personality(READ_IMPLIES_EXEC)); }},
    {"read-outside", nullptr, [](const Args& a, Held&) { return ReadFrom(a.At("outside")); }},
    {"read-inside", nullptr, [](const Args& a, Held&) { return ReadFrom(a.At("inside/readable")); }},
};

[[noreturn]] void Fail(const char* why)
{
    std::fprintf(stderr, "xad_sandbox_probe: %s\n", why);
    std::_Exit(255);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 10)
        Fail("bad arguments");
    const bool confined = std::strcmp(argv[1], "confined") == 0;
    Args a{argv[3],
           std::strtoull(argv[4], nullptr, 10),
           std::atoi(argv[5]),
           std::atoi(argv[6]),
           static_cast<std::uintptr_t>(std::strtoull(argv[7], nullptr, 16)),
           std::strtoull(argv[8], nullptr, 10),
           argv[9]};
    const Action* action = nullptr;
    for (const Action& candidate : kActions) {
        if (std::strcmp(candidate.name, argv[2]) == 0)
            action = &candidate;
    }
    if (!action)
        Fail("no such action");
    Held held;
    if (int error = action->prepare ? action->prepare(a, held) : 0)
        Fail(std::strerror(error));
    if (confined) {
        xad::Confinement how;
        how.directory = open(a.At("inside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        how.memoryBytes = a.memory;
        xad::Confine(how);
    }
    // Never through exit(): the sanitizer's leak check at exit needs calls
    // a confined process cannot make.
    std::_Exit(action->act(a, held));
}
