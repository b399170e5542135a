#include "xad/detail/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace xad {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

constexpr unsigned kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// System calls refused outright.
const long kRefused[] = {
#ifdef __NR_creat
    __NR_creat,
#endif
#ifdef __NR_mkdir
    __NR_mkdir,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
#ifdef __NR_rmdir
    __NR_rmdir,
#endif
#ifdef __NR_unlink
    __NR_unlink,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_link
    __NR_link,
#endif
#ifdef __NR_symlink
    __NR_symlink,
#endif
#ifdef __NR_chmod
    __NR_chmod,
#endif
#ifdef __NR_chown
    __NR_chown,
#endif
#ifdef __NR_lchown
    __NR_lchown,
#endif
#ifdef __NR_utime
    __NR_utime,
#endif
#ifdef __NR_utimes
    __NR_utimes,
#endif
#ifdef __NR_futimesat
    __NR_futimesat,
#endif
#ifdef __NR_renameat
    __NR_renameat,
#endif
#ifdef __NR_openat2
    __NR_openat2,
#endif
    __NR_mkdirat, __NR_mknodat, __NR_unlinkat, __NR_renameat2, __NR_linkat, __NR_symlinkat,
    __NR_fchmod, __NR_fchmodat, __NR_fchown, __NR_fchownat, __NR_truncate, __NR_ftruncate,
    __NR_fallocate, __NR_utimensat, __NR_setxattr, __NR_lsetxattr, __NR_fsetxattr,
    __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr, __NR_execve, __NR_execveat,
    __NR_socket, __NR_connect, __NR_bind, __NR_process_vm_writev,
#ifndef __SANITIZE_ADDRESS__
    __NR_ptrace,  // the leak checker of sanitizer builds traces the process at its end
#endif
};

void Add(std::vector<sock_filter>& program, sock_filter instruction)
{
    program.push_back(instruction);
}

sock_filter Statement(unsigned short code, unsigned value)
{
    return sock_filter{code, 0, 0, value};
}

sock_filter Jump(unsigned short code, unsigned value, unsigned char ifTrue, unsigned char ifFalse)
{
    return sock_filter{code, ifTrue, ifFalse, value};
}

constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Refuses `number` when its argument `arg` carries a write flag.
void RefuseWritingOpen(std::vector<sock_filter>& program, long number, unsigned arg)
{
    Add(program, Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3));
    Add(program, Statement(BPF_LD | BPF_W | BPF_ABS,
                           static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64))));
    Add(program, Jump(BPF_JMP | BPF_JSET | BPF_K, kWriteFlags, 0, 1));
    Add(program, Statement(BPF_RET | BPF_K, kDeny));
    // Reload the system call number for the checks that follow.
    Add(program, Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

}  // namespace

void EnterSandbox()
{
    if (kArch == 0)
        return;
    std::vector<sock_filter> program;
    Add(program, Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    Add(program, Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    Add(program, Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    Add(program, Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbering would bypass every check below.
    Add(program, Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    Add(program, Statement(BPF_RET | BPF_K, kDeny));
#endif
#ifdef __NR_open
    RefuseWritingOpen(program, __NR_open, 1);
#endif
    RefuseWritingOpen(program, __NR_openat, 2);
    for (long number : kRefused) {
        Add(program, Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
        Add(program, Statement(BPF_RET | BPF_K, kDeny));
    }
    Add(program, Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    // Without a filter the worker still writes nothing of its own accord.
    (void)prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter);
}

}  // namespace xad
