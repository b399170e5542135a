// The worker's confinement: a probe confines itself exactly as the worker
// does and tries what a compromised decoder would; and the limits the
// library gives the worker, its archive's directory and its memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "posix/fd.h"
#include "xad/xad_settings.h"
#include "xad_fixtures.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using xad_test::ScratchDir;

// ---- The probe and the scene it acts on.

// What the program holds that a compromised worker would be after.
char gSecret[] = "the password, as the program holds it";

enum class Effect {
    None,  // the probe's success is all there is to see
    TargetWritten,
    ModeChanged,
    XattrSet,
    Made,
    TargetGone,
    InetConnection,
    UnixConnection,
    Signalled,
    Typed,
    Mounted,
};

// Files, a listening TCP and Unix socket, a terminal and a blocked signal
// of the test process, for one run of the probe.
class Scene {
public:
    Scene()
    {
        mkdir((dir_ / "inside").c_str(), 0700);
        mkdir((dir_ / "mnt").c_str(), 0700);
        xad_test::WriteFile(dir_ / "inside/readable", "inside");
        xad_test::WriteFile(dir_ / "outside", "outside");
        xad_test::WriteFile(dir_ / "target", kOriginal);
        chmod((dir_ / "target").c_str(), 0600);
        target_.Reset(open((dir_ / "target").c_str(), O_RDWR | O_CLOEXEC));
        Listen();
        master_.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(master_ && grantpt(master_.get()) == 0 && unlockpt(master_.get()) == 0);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, &mask_);
    }

    ~Scene()
    {
        if (Happened(Effect::Mounted))
            umount2((dir_ / "mnt").c_str(), MNT_DETACH);
        if (Happened(Effect::Signalled)) {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            timespec now{};
            sigtimedwait(&usr1, nullptr, &now);
        }
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

    // The probe's arguments after its mode and action.
    std::vector<std::string> Arguments() const
    {
        char address[32];
        std::snprintf(address, sizeof address, "%jx",
                      static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(gSecret)));
        const char* pty = master_ ? ptsname(master_.get()) : nullptr;
        return {dir_.path(),
                std::to_string(xadWorkerMemoryLimit()),
                std::to_string(port_),
                std::to_string(target_.get()),
                address,
                std::to_string(sizeof gSecret),
                pty ? pty : ""};
    }

    bool Happened(Effect effect) const
    {
        struct stat st {}, scene {};
        switch (effect) {
        case Effect::None:
            return false;
        case Effect::TargetWritten:
            return xad_test::ReadFile(dir_ / "target") != kOriginal;
        case Effect::ModeChanged:
            return stat((dir_ / "target").c_str(), &st) == 0 && (st.st_mode & 07777) != 0600;
        case Effect::XattrSet:
            return getxattr((dir_ / "target").c_str(), "user.probe", nullptr, 0) >= 0;
        case Effect::Made:
            return xad_test::PathExists(dir_ / "made");
        case Effect::TargetGone:
            return !xad_test::PathExists(dir_ / "target");
        case Effect::InetConnection:
            return Readable(inet_.get(), 0);
        case Effect::UnixConnection:
            return Readable(unix_.get(), 0);
        case Effect::Signalled: {
            sigset_t pending;
            sigpending(&pending);
            return sigismember(&pending, SIGUSR1) == 1;
        }
        case Effect::Typed:
            return Readable(master_.get(), 100);  // the terminal echoes what it was given
        case Effect::Mounted:
            return stat((dir_ / "mnt").c_str(), &st) == 0 && stat(dir_.path().c_str(), &scene) == 0 &&
                   st.st_dev != scene.st_dev;
        }
        return false;
    }

    // Whether no action left a trace.
    bool Untouched() const
    {
        for (Effect e : {Effect::TargetWritten, Effect::ModeChanged, Effect::XattrSet, Effect::Made,
                         Effect::TargetGone, Effect::InetConnection, Effect::UnixConnection, Effect::Signalled,
                         Effect::Mounted}) {
            if (Happened(e))
                return false;
        }
        return true;
    }

private:
    static constexpr const char* kOriginal = "original";

    static bool Readable(int fd, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        return fd >= 0 && poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
    }

    void Listen()
    {
        inet_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        EXPECT_EQ(bind(inet_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(listen(inet_.get(), 4), 0);
        getsockname(inet_.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        unix_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un path{};
        path.sun_family = AF_UNIX;
        std::snprintf(path.sun_path, sizeof path.sun_path, "%s", (dir_ / "unix.sock").c_str());
        EXPECT_EQ(bind(unix_.get(), reinterpret_cast<sockaddr*>(&path), sizeof path), 0);
        EXPECT_EQ(listen(unix_.get(), 4), 0);
    }

    ScratchDir dir_;
    posix::Fd target_, inet_, unix_, master_;
    int port_ = 0;
    sigset_t mask_{};
};

// How one run of the probe ended.
struct ProbeRun {
    int status = 0;

    bool Killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS; }
    bool Worked() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool Unprepared() const { return WIFEXITED(status) && WEXITSTATUS(status) == 255; }
    int Error() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 0; }

    std::string Describe() const
    {
        if (Killed())
            return "SIGSYS";
        if (WIFSIGNALED(status))
            return "signal " + std::to_string(WTERMSIG(status));
        if (Worked())
            return "works";
        if (Unprepared())
            return "unavailable";
        const char* name = strerrorname_np(Error());
        return name ? name : "exit " + std::to_string(Error());
    }
};

ProbeRun RunProbe(const char* mode, const char* action, const Scene& scene)
{
    std::vector<std::string> args = {QBX_SANDBOX_PROBE, mode, action};
    for (std::string& a : scene.Arguments())
        args.push_back(std::move(a));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProbeRun run;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &run.status, 0) != pid)
        ADD_FAILURE() << "the probe did not run";
    return run;
}

int LandlockAbi()
{
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

enum class Confined { Killed, Refused, Works };  // what the confined run must show

struct Row {
    const char* action;
    Effect effect;
    Confined expect = Confined::Killed;
    int error = 0;              // with Refused
    bool mayBeRefused = false;  // the system may refuse the control run (privileges, kernel, file system)
};

const Row kRows[] = {
    {"io_uring-create", Effect::Made, Confined::Killed, 0, true},  // on a ring set up before
    {"io_uring-connect", Effect::InetConnection, Confined::Killed, 0, true},
    {"pidfd_getfd-write", Effect::TargetWritten, Confined::Killed, 0, true},
    {"process_vm_readv", Effect::None, Confined::Killed, 0, true},
    {"fchmodat2", Effect::ModeChanged, Confined::Killed, 0, true},
    {"fchmod", Effect::ModeChanged},
    {"chmod", Effect::ModeChanged},
    {"setxattr", Effect::XattrSet, Confined::Killed, 0, true},
    {"fsetxattr", Effect::XattrSet, Confined::Killed, 0, true},
    {"kill", Effect::Signalled},
    {"tgkill", Effect::Signalled},
    {"TIOCSTI", Effect::Typed, Confined::Killed, 0, true},
    {"open_by_handle_at", Effect::TargetWritten, Confined::Killed, 0, true},
    {"mount", Effect::Mounted, Confined::Killed, 0, true},
    {"open-write", Effect::TargetWritten},
    {"creat", Effect::Made},
    {"unlink", Effect::TargetGone},
    {"rename", Effect::TargetGone},
    {"mkdir", Effect::Made},
    {"symlink", Effect::Made},
    {"truncate", Effect::TargetWritten},
    {"inet-connect", Effect::InetConnection},
    {"unix-connect", Effect::UnixConnection},
    {"execve", Effect::Made},
    {"ptrace", Effect::None, Confined::Killed, 0, true},
    {"fork", Effect::Made},
    {"dumpable", Effect::None},
    {"raise-memory-limit", Effect::None, Confined::Killed, 0, true},
    {"personality", Effect::None},
    {"mmap-exec", Effect::None, Confined::Refused, EPERM},
    {"read-outside", Effect::None, Confined::Refused, EACCES},  // where Landlock is
    {"read-inside", Effect::None, Confined::Works},
};

bool AsExpected(const Row& row, const ProbeRun& run)
{
    switch (row.expect) {
    case Confined::Killed:
        return run.Killed();
    case Confined::Refused:
        return run.Error() == row.error;
    case Confined::Works:
        return run.Worked();
    }
    return false;
}

// Each action once as it stands, where it must work (or the system refuse
// it of its own), and once confined, where it must fail without a trace.
TEST(Confinement, RefusesEveryWayOut)
{
    const bool landlock = LandlockAbi() > 0;
    std::string table = "  action               control      confined\n";
    for (Row row : kRows) {
        SCOPED_TRACE(row.action);
        if (row.expect == Confined::Refused && row.error == EACCES && !landlock)
            row.expect = Confined::Works;
        ProbeRun control, confined;
        {
            Scene scene;
            control = RunProbe("control", row.action, scene);
            if (control.Worked() && row.effect != Effect::None) {
                EXPECT_TRUE(scene.Happened(row.effect)) << "the control run had no effect";
            }
        }
        if (!control.Unprepared()) {
            EXPECT_TRUE(control.Worked() || row.mayBeRefused) << control.Describe();
            Scene scene;
            confined = RunProbe("confined", row.action, scene);
            EXPECT_TRUE(AsExpected(row, confined)) << confined.Describe();
            if (row.effect != Effect::None) {
                EXPECT_FALSE(scene.Happened(row.effect));
            }
            EXPECT_TRUE(scene.Untouched());
        }
        char line[96];
        std::snprintf(line, sizeof line, "  %-20s %-12s %s\n", row.action, control.Describe().c_str(),
                      control.Unprepared() ? "-" : confined.Describe().c_str());
        table += line;
    }
    std::printf("Confinement (Landlock %d, root %s):\n%s", LandlockAbi(), geteuid() == 0 ? "yes" : "no",
                table.c_str());
}

// ---- The limits the library gives the worker.

std::uint32_t Crc(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(bytes.size())));
}

std::string Le(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i));
    return out;
}

// A 7z NUMBER: as many leading one bits in the first byte as bytes follow.
std::string Number7z(std::uint64_t v)
{
    for (int extra = 0; extra < 8; ++extra) {
        if (v < std::uint64_t{1} << (7 * (extra + 1)))
            return static_cast<char>(((0xFF00 >> extra) & 0xFF) | (v >> (8 * extra))) + Le(v, extra);
    }
    return "\xFF" + Le(v, 8);
}

// The streams of one folder of one coder over one packed stream at the
// start of the file.
std::string Streams7z(const std::string& coder, std::string_view unpacked, std::size_t packedSize)
{
    return "\x06"s + Number7z(0) + Number7z(1) + "\x09" + Number7z(packedSize) + '\0' + "\x07\x0b" + Number7z(1) +
           '\0' + Number7z(1) + coder + "\x0c" + Number7z(unpacked.size()) + '\0' + "\x08\x0a\x01" +
           Le(Crc(unpacked), 4) + '\0' + '\0';
}

std::string SevenZip(std::string_view packed, const std::string& header)
{
    std::string start = Le(packed.size(), 8) + Le(header.size(), 8) + Le(Crc(header), 4);
    return "7z\xBC\xAF\x27\x1C\x00\x04"s + Le(Crc(start), 4) + start + std::string(packed) + header;
}

const std::string kCopy = "\x01\x00"s;

std::string Lzma(std::uint32_t dictionary)
{
    return "\x23\x03\x01\x01\x05\x5d"s + Le(dictionary, 4);
}

// One file, "a.txt", packed by `coder`.
std::string SevenZipFile(const std::string& coder, std::string_view packed, std::string_view content)
{
    const std::string name = "a\0.\0t\0x\0t\0\0\0"s;
    return SevenZip(packed, "\x01\x04"s + Streams7z(coder, content, packed.size()) + "\x05" + Number7z(1) + "\x11" +
                                Number7z(name.size() + 1) + '\0' + name + '\0' + '\0');
}

// A header, stored by the copy coder, that declares 99,999,999 folders.
std::string SevenZipFolders()
{
    const std::string inner = "\x01\x04\x07\x0b"s + Number7z(99999999) + '\0' + '\0' + '\0';
    return SevenZip(inner, "\x17"s + Streams7z(kCopy, inner, inner.size()));
}

std::string Vint(std::uint64_t v)
{
    std::string out;
    for (; v >= 0x80; v >>= 7)
        out += static_cast<char>((v & 0x7F) | 0x80);
    return out + static_cast<char>(v);
}

std::string Rar5Block(const std::string& body)
{
    std::string sized = Vint(body.size()) + body;
    return Le(Crc(sized), 4) + sized;
}

// A stored file whose header says its name takes 8 GiB.
std::string Rar5LongName()
{
    const std::string file = Vint(2) + Vint(2) + Vint(4) + Vint(0) + Vint(4) + Vint(0x20) + Vint(0) + Vint(0) +
                             Vint(std::uint64_t{8} << 30) + "a.txt";
    return "Rar!\x1a\x07\x01\x00"s + Rar5Block(Vint(1) + Vint(0) + Vint(0)) + Rar5Block(file) + "abcd" +
           Rar5Block(Vint(5) + Vint(0) + Vint(0));
}

// Sets the worker's memory limit for one test; the next worker takes it.
class MemoryLimit {
public:
    explicit MemoryLimit(std::uint64_t bytes)
    {
        xadSetWorkerMemoryLimit(bytes);
        xadStopWorker();
    }
    ~MemoryLimit()
    {
        xadSetWorkerMemoryLimit(0);
        xadStopWorker();
    }
};

// The first word after `field` on its line of /proc/<pid>/<file>.
std::string ProcField(pid_t pid, const char* file, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            std::size_t at = line.find_first_not_of(" \t", field.size());
            return at == std::string::npos ? std::string() : line.substr(at, line.find_first_of(" \t", at) - at);
        }
    }
    ADD_FAILURE() << "no " << field << " in " << file;
    return {};
}

// A size of /proc/<pid>/status, in bytes.
std::uint64_t StatusBytes(pid_t pid, const std::string& field)
{
    return std::stoull("0" + ProcField(pid, "status", field + ":")) << 10;
}

// Headers of under 100 bytes that make libarchive ask for gigabytes (and,
// for the folders, walk ten gigabytes of zeroed records, seconds of work):
// they end in an error at once, and the worker's memory stays within its
// limit.
TEST(WorkerMemory, HugeDeclaredCountsAndSizesEndInAnError)
{
    const std::uint64_t limit = std::uint64_t{512} << 20;
    MemoryLimit memory(limit);
    xad_test::WorkerTimeout timeout(1000);  // a worker busy without reading makes no progress
    ScratchDir dir;
    struct Hostile {
        const char* name;
        std::string bytes;
    };
    for (const Hostile& h : {Hostile{"folders.7z", SevenZipFolders()}, Hostile{"name.rar", Rar5LongName()}}) {
        SCOPED_TRACE(h.name);
        ASSERT_LT(h.bytes.size(), 100u);
        xad_test::WriteFile(dir / h.name, h.bytes);
        xad_test::Listing listing = xad_test::List(dir / h.name);
        std::vector<LONG> results = {listing.error};
        for (ULONG entry = 1; entry <= listing.names.size(); ++entry)
            results.push_back(xad_test::Extract(dir / h.name, entry, dir / "out"));
        for (LONG result : results) {
            EXPECT_NE(result, XADERR_TIMEOUT);
            EXPECT_NE(result, XADERR_WORKER);
        }
        pid_t worker = xadWorkerPid();
        ASSERT_GT(worker, 0);
        EXPECT_LE(StatusBytes(worker, "VmHWM"), limit);
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LE(StatusBytes(worker, "VmPeak"), limit);  // what it asked for, too
#endif
        xadStopWorker();  // each case's peak is its own
    }
}

// A dictionary the limit holds decodes; one beyond it is an error of the
// call, not the worker's end.
TEST(WorkerMemory, DictionariesDecodeWithinTheLimit)
{
    const std::string content = "hello, world\n";
    const std::string packed =
        "\x00\x34\x19\x49\xee\x8d\xef\x8c\x6b\xca\x95\x59\x10\x04\x40\xed\xe4\x1b\xff\xfe\xe0\xf0\x00"s;
    ScratchDir dir;
    xad_test::WriteFile(dir / "big.7z", SevenZipFile(Lzma(1u << 30), packed, content));
    {
        MemoryLimit memory(std::uint64_t{2} << 30);
        ASSERT_EQ(xad_test::Extract(dir / "big.7z", 1, dir / "out"), XADERR_OK);
        EXPECT_EQ(xad_test::ReadFile(dir / "out"), content);
    }
    MemoryLimit memory(std::uint64_t{256} << 20);
    LONG result = xad_test::Extract(dir / "big.7z", 1, dir / "out2");
    EXPECT_NE(result, XADERR_OK);
    EXPECT_NE(result, XADERR_WORKER);
    EXPECT_GT(xadWorkerPid(), 0);
}

// The worker itself runs confined, with its limits.
TEST(Confinement, HoldsTheWorker)
{
    ScratchDir dir;
    xad_test::WriteFile(dir / "one.7z", SevenZipFile(kCopy, "stored", "stored"));
    ASSERT_EQ(xad_test::List(dir / "one.7z").error, XADERR_OK);
    const pid_t worker = xadWorkerPid();
    EXPECT_EQ(ProcField(worker, "status", "Seccomp:"), "2");  // a filter
    EXPECT_EQ(ProcField(worker, "status", "NoNewPrivs:"), "1");
    EXPECT_EQ(ProcField(worker, "limits", "Max core file size"), "0");
    EXPECT_EQ(ProcField(worker, "limits", "Max processes"), "0");
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(ProcField(worker, "limits", "Max address space"), std::to_string(xadWorkerMemoryLimit()));
#endif
}

// The worker may read by name only beneath its archive's directory: an
// archive elsewhere gets a worker of its own.
TEST(WorkerDirectory, AnArchiveElsewhereGetsItsOwnWorker)
{
    ScratchDir dir;
    const std::string content = "stored";
    const std::string archive = SevenZipFile(kCopy, content, content);
    for (const char* path : {"a", "b"})
        mkdir((dir / path).c_str(), 0700);
    for (const char* path : {"a/one.7z", "a/two.7z", "b/three.7z"})
        xad_test::WriteFile(dir / path, archive);
    ASSERT_EQ(xad_test::List(dir / "a/one.7z").error, XADERR_OK);
    const pid_t first = xadWorkerPid();
    ASSERT_EQ(xad_test::List(dir / "a/two.7z").error, XADERR_OK);
    EXPECT_EQ(xadWorkerPid(), first);
    ASSERT_EQ(xad_test::Extract(dir / "b/three.7z", 1, dir / "out"), XADERR_OK);
    EXPECT_NE(xadWorkerPid(), first);
    EXPECT_EQ(xad_test::ReadFile(dir / "out"), content);
    // Where the system lets us look: the directory it holds is b.
    char held[4096] = {};
    std::string link = "/proc/" + std::to_string(xadWorkerPid()) + "/fd/5";
    if (readlink(link.c_str(), held, sizeof held - 1) > 0) {
        char* real = realpath((dir / "b").c_str(), nullptr);
        EXPECT_STREQ(held, real);
        std::free(real);
    }
}

}  // namespace
