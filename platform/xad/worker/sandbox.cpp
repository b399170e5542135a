#include "xad/detail/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "posix/fd.h"
#include "xad/detail/protocol.h"

// Landlock rights of later kernels than the system headers may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace xad {
namespace {

// ---- Landlock: reading by name beneath one directory, nothing else.

// The ruleset's attributes as the kernel reads them; each version reads as
// far as it knows.
struct RulesetAttr {
    std::uint64_t handledFiles;
    std::uint64_t handledNet;  // version 4
    std::uint64_t scoped;      // version 6
};

// Every file right that Landlock version `abi` knows: each is refused
// unless a rule grants it.
std::uint64_t FileRights(long abi)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // execute up to making links
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

posix::Fd CreateRuleset(long abi)
{
    RulesetAttr attr{FileRights(abi), 0, 0};
    std::size_t size = offsetof(RulesetAttr, handledNet);
    if (abi >= 4) {
        attr.handledNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        size = sizeof attr;
    }
    posix::Fd ruleset(static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, size, 0)));
    if (!ruleset && size > offsetof(RulesetAttr, handledNet)) {
        // A kernel built without networking refuses network rights.
        ruleset.Reset(static_cast<int>(
            syscall(__NR_landlock_create_ruleset, &attr, offsetof(RulesetAttr, handledNet), 0)));
    }
    return ruleset;
}

// Where the kernel has no Landlock (not built in, turned off at boot, too
// old) the system call filter alone stands.
void RestrictFileAccess(int directory)
{
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi <= 0)
        return;
    posix::Fd ruleset = CreateRuleset(abi);
    if (!ruleset)
        return;
    if (directory >= 0) {
        landlock_path_beneath_attr beneath{LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, directory};
        // Without the rule nothing can be opened by name, which is the safe side.
        (void)syscall(__NR_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    }
    (void)syscall(__NR_landlock_restrict_self, ruleset.get(), 0);
}

// ---- The system call filter: an allow list, everything else ends the process.

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;  // no table for it: no filter
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "an argument's low word comes first");

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// The open flags of reading alone: nothing that writes, creates or
// truncates, and no O_PATH handles or temporary files.
constexpr std::uint32_t kReadingFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW;

enum class Check {
    Any,         // allowed with any arguments
    ArgIs,       // argument `arg` equals `value`
    ArgAtLeast,  // argument `arg` is `value` or more
    ArgWithout,  // argument `arg` has none of the bits in `value`
};

struct Allowed {
    long number;
    Check check = Check::Any;
    unsigned arg = 0;
    std::uint32_t value = 0;
    std::uint32_t otherwise = kKill;  // when the check fails
};

Allowed Any(long number)
{
    return {number};
}

Allowed ArgIs(long number, unsigned arg, std::uint32_t value)
{
    return {number, Check::ArgIs, arg, value};
}

[[maybe_unused]] Allowed ArgAtLeast(long number, unsigned arg, std::uint32_t value)
{
    return {number, Check::ArgAtLeast, arg, value};
}

Allowed ArgWithout(long number, unsigned arg, std::uint32_t bits, std::uint32_t otherwise = kKill)
{
    return {number, Check::ArgWithout, arg, bits, otherwise};
}

// The calls that the worker's loop and decoders (libarchive, zlib, liblzma,
// bzip2, our own readers), the C library's allocator and stdio and, in
// sanitizer builds, the sanitizer runtime make once it is confined: those
// seen tracing the whole test suite with its corpus, and those the same
// code makes on rarer paths (abort, qsort's look at the memory size, waits
// and restarted calls).
std::vector<Allowed> AllowedCalls(pid_t self)
{
    const auto socket = static_cast<std::uint32_t>(proto::kSocketFd);
    return {
        // Reading the descriptors it holds, and files by name (volume sets)
        // where the file rules let it.
        Any(__NR_read), Any(__NR_pread64), Any(__NR_lseek), Any(__NR_close),
#ifdef __NR_fstat
        Any(__NR_fstat),
#endif
        Any(__NR_newfstatat), Any(__NR_statx),
        ArgWithout(__NR_openat, 2, ~kReadingFlags),
#ifdef __NR_open
        ArgWithout(__NR_open, 1, ~kReadingFlags),  // the sanitizer runtime's own opening
#endif
        // The library's socket, and no other.
        ArgIs(__NR_sendmsg, 0, socket), ArgIs(__NR_recvmsg, 0, socket), ArgIs(__NR_getsockopt, 0, socket),
#ifdef __NR_poll
        Any(__NR_poll),
#endif
        Any(__NR_ppoll),
        // Memory, never executable: code loaded late (a converter module)
        // fails to map instead.
        Any(__NR_brk), ArgWithout(__NR_mmap, 2, PROT_EXEC, kRefuse), ArgWithout(__NR_mprotect, 2, PROT_EXEC, kRefuse),
        Any(__NR_munmap), Any(__NR_mremap), Any(__NR_madvise),
        // Time, waiting, randomness, and the memory size qsort asks for.
        Any(__NR_clock_gettime), Any(__NR_gettimeofday), Any(__NR_clock_nanosleep), Any(__NR_futex),
        Any(__NR_sched_yield), Any(__NR_getrandom), Any(__NR_sysinfo),
        // Signals to itself only (abort), and the end.
        Any(__NR_rt_sigreturn), Any(__NR_rt_sigprocmask), Any(__NR_restart_syscall), Any(__NR_getpid),
        Any(__NR_gettid), ArgIs(__NR_tgkill, 0, static_cast<std::uint32_t>(self)), Any(__NR_exit),
        Any(__NR_exit_group),
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's reports on stderr and the pipes it probes memory
        // with (never the standard input or output), and its signal stack,
        // which it looks at on the way out.
        ArgAtLeast(__NR_write, 0, 2), Any(__NR_pipe2), Any(__NR_sigaltstack),
#endif
    };
}

sock_filter Statement(unsigned short code, std::uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

sock_filter Jump(unsigned short test, std::uint32_t k, unsigned char ifTrue, unsigned char ifFalse)
{
    return sock_filter{static_cast<unsigned short>(BPF_JMP | test | BPF_K), ifTrue, ifFalse, k};
}

sock_filter Load(std::size_t offset)
{
    return Statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
}

sock_filter LoadArg(unsigned arg)
{
    return Load(offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t));
}

sock_filter Return(std::uint32_t action)
{
    return Statement(BPF_RET | BPF_K, action);
}

// The instructions after a call's number matched; each ends in a return,
// so the number stays loaded for the next entry whenever it did not match.
std::vector<sock_filter> Verdict(const Allowed& a)
{
    switch (a.check) {
    case Check::Any:
        return {Return(kAllow)};
    case Check::ArgIs:
        return {LoadArg(a.arg), Jump(BPF_JEQ, a.value, 0, 1), Return(kAllow), Return(a.otherwise)};
    case Check::ArgAtLeast:
        return {LoadArg(a.arg), Jump(BPF_JGE, a.value, 0, 1), Return(kAllow), Return(a.otherwise)};
    case Check::ArgWithout:
        return {LoadArg(a.arg), Jump(BPF_JSET, a.value, 0, 1), Return(a.otherwise), Return(kAllow)};
    }
    return {Return(kKill)};
}

std::vector<sock_filter> FilterProgram(pid_t self)
{
    std::vector<sock_filter> program = {
        Load(offsetof(seccomp_data, arch)),
        Jump(BPF_JEQ, kArch, 1, 0),
        Return(kKill),
        Load(offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // The x32 numbering would reach the same calls past every entry below.
    program.push_back(Jump(BPF_JGE, 0x40000000u, 0, 1));
    program.push_back(Return(kKill));
#endif
    for (const Allowed& call : AllowedCalls(self)) {
        std::vector<sock_filter> verdict = Verdict(call);
        program.push_back(Jump(BPF_JEQ, static_cast<std::uint32_t>(call.number), 0,
                               static_cast<unsigned char>(verdict.size())));
        program.insert(program.end(), verdict.begin(), verdict.end());
    }
    program.push_back(Return(kKill));
    return program;
}

void FilterSystemCalls()
{
    if (kArch == 0)
        return;
    std::vector<sock_filter> program = FilterProgram(getpid());
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // For every thread at once: one left out would keep every right.
    (void)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
}

// ---- Resource limits.

void SetLimit(int resource, rlim_t value)
{
    rlimit limit{value, value};
    (void)setrlimit(resource, &limit);  // each is a second line behind the filter
}

void LimitResources(std::uint64_t memoryBytes)
{
    SetLimit(RLIMIT_CORE, 0);
    SetLimit(RLIMIT_NPROC, 0);
#ifndef __SANITIZE_ADDRESS__
    // No file can grow by its writes; one past the limit fails instead of
    // ending the process.
    signal(SIGXFSZ, SIG_IGN);
    SetLimit(RLIMIT_FSIZE, 0);
    if (memoryBytes > 0) {
        SetLimit(RLIMIT_AS, memoryBytes);
        SetLimit(RLIMIT_DATA, memoryBytes);
    }
#else
    // A sanitizer's reports go to stderr, which may be a file; its shadow
    // memory takes terabytes of address space, and its allocator is bounded
    // by options given at start instead.
    (void)memoryBytes;
#endif
}

}  // namespace

void Confine(const Confinement& how)
{
    // Other processes of the user can neither trace it nor read its memory
    // (the password is there), and it leaves no core.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    LimitResources(how.memoryBytes);
    // What the filter and Landlock require of a process without privileges;
    // nothing it might execute could gain any either.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    RestrictFileAccess(how.directory);
    FilterSystemCalls();
}

}  // namespace xad
