// Unpacking when things go wrong around it: the archive changing after it
// was listed, a destination that cannot take the entries, a worker or the
// program itself killed in the middle of an entry. Through the program's own
// ListArchive and ExtractEntry; none may crash, change a file that an entry
// did not replace whole, or leave a temporary file behind.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_support.h"
#include "exec/resident.h"
#include "ui/objects.h"
#include "xad/xad_settings.h"
#include "xad/xadmaster.h"
#include "xad_spy.h"

using namespace quillobrandex;
using namespace archive_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

constexpr std::uint64_t kMiB = 1u << 20;

// A zip of entries that are runs of zeros, `sizes[i]` bytes each: large
// entries from a small archive.
bool MakeZeroZip(const std::string& path, const std::vector<std::pair<std::string, std::uint64_t>>& entries)
{
    std::string script = "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n";
    for (const auto& [name, size] : entries)
        script += "    z.writestr('" + name + "', bytes(" + std::to_string(size) + "))\n";
    WriteFile(path + ".py", script);
    const int status = std::system(("python3 '" + path + ".py' '" + path + "'").c_str());
    fs::remove(path + ".py");
    return status == 0;
}

// Bytes that do not compress.
std::string Noise(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The bytes written so far by the process `pid` (its own for 0).
std::uint64_t BytesWritten(pid_t pid)
{
    std::ifstream io(pid ? "/proc/" + std::to_string(pid) + "/io" : std::string("/proc/self/io"));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// Runs `body` in a child process, which answers with a report; `watch`
// runs in this process meanwhile, with the child's id. The report, or
// "killed" / "exit N" when the child ended otherwise.
std::string InChild(const std::function<std::string()>& body, const std::function<void(pid_t)>& watch = {})
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe[0]);
        // The parent's worker stays the parent's: this process starts its own.
        xadStopWorker();
        const std::string report = body();
        (void)!write(pipe[1], report.data(), report.size());
        _exit(0);
    }
    close(pipe[1]);
    if (watch)
        watch(pid);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "killed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WEXITSTATUS(status));
    return report;
}

// In a child: a mount namespace of its own with a small tmpfs on `dir`.
bool MountScratchFileSystem(const std::string& dir, const char* options)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

bool CanMountScratchFileSystems()
{
    static const bool can = [] {
        qbx_test::ScratchDir probe;
        return InChild([&] { return MountScratchFileSystem(probe.path().string(), "size=64k") ? "yes" : "no"; }) ==
               "yes";
    }();
    return can;
}

// Waits until the process `pid` has written `bytes` (or a few seconds have
// passed): the middle of an entry that is much larger.
void AwaitWritten(pid_t pid, std::uint64_t bytes, const std::atomic<bool>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && BytesWritten(pid) < bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The archive workers this process started.
std::vector<pid_t> OurWorkers()
{
    std::vector<pid_t> workers;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(quillobrandex-x") == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
            workers.push_back(std::stoi(name));
    }
    return workers;
}

// A file's contents as a failure shows them: large ones by their size.
std::string Brief(const std::string& bytes)
{
    return bytes.size() <= 64 ? bytes : "(" + std::to_string(bytes.size()) + " bytes)";
}

std::string Joined(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class Faults : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("python3"))
            GTEST_SKIP() << "python3 is needed";
        StatusLine = NewStatusLineSpy();
        fs::create_directory(dest_);
    }
    void TearDown() override
    {
        DisposeSpy(StatusLine);
        StatusLine = nullptr;
        ResetResidentLibraries();
    }
    std::string Dest(const std::string& name) const { return dest_ + "/" + name; }

    ScratchDir scratch_;
    std::string archive_ = scratch_ / "pack.zip";
    std::string dest_ = scratch_ / "dest";
};

}  // namespace

TEST_F(Faults, AnArchiveChangedAfterListingIsNotUnpackedUnderTheListedNames)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        const char* a;  // a.txt afterwards
        const char* b;  // b.txt afterwards
        bool refused = false;  // every entry answered XADERR_CHANGED
    };
    const auto replaceWith = [&](const std::vector<ZipEntry>& entries) {
        return [entries](const std::string& archive) {
            // A new file renamed into place, as a download or a copy does.
            ASSERT_TRUE(MakeZipWithModes(archive + ".new", entries));
            fs::rename(archive + ".new", archive);
        };
    };
    const Case cases[] = {
        {"deleted", [](const std::string& archive) { fs::remove(archive); }, "old a", "old b"},
        // Cut inside b.txt's data: a.txt is still whole.
        {"truncated", [](const std::string& archive) { fs::resize_file(archive, fs::file_size(archive) / 2); },
         "listed a", "old b"},
        // Other names at the rows' positions, and a link where a file was.
        {"replaced", replaceWith({{"x.txt", "x", 0}, {"b.txt", "a.txt", 0120777}}), "old a", "old b", true},
        // A listing that failed leaves the rows shown, and they still guard.
        {"replaced after another file failed to list",
         [&](const std::string& archive) {
             WriteFile(scratch_ / "notes.zip", "not an archive");
             EXPECT_TRUE(ListRows(scratch_ / "notes.zip").empty());
             replaceWith({{"x.txt", "x", 0}, {"b.txt", "a.txt", 0120777}})(archive);
         },
         "old a", "old b", true},
        // What was listed at the path is gone: even alike names are refused.
        {"replaced after its path failed to list",
         [&](const std::string& archive) {
             WriteFile(archive + ".new", "not an archive");
             fs::rename(archive + ".new", archive);
             EXPECT_TRUE(ListRows(archive).empty());
             replaceWith({{"a.txt", "new a", 0}, {"b.txt", "new b", 0}})(archive);
         },
         "old a", "old b", true},
        // The same names and kinds: the new entries are written whole.
        {"replaced alike", replaceWith({{"a.txt", "new a", 0}, {"b.txt", "new b", 0}}), "new a", "new b"},
    };
    const std::string noise = Noise(64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeZip(archive_, {{"a.txt", "listed a"}, {"b.txt", noise}}));
        WriteFile(Dest("a.txt"), "old a");
        WriteFile(Dest("b.txt"), "old b");
        const Lines rows = ListRows(archive_);
        ASSERT_EQ(rows, (Lines{"a.txt", "b.txt"}));
        c.change(archive_);
        const Lines before = TreeOf(dest_);
        XadSpy spy;
        UnpackRows(archive_, rows, dest_ + "/");
        EXPECT_EQ(TreeOf(dest_), before);
        EXPECT_FALSE(fs::is_symlink(Dest("b.txt")));
        EXPECT_EQ(Brief(ReadFile(Dest("a.txt"))), c.a);
        EXPECT_EQ(Brief(ReadFile(Dest("b.txt"))), c.b);
        if (c.refused) {
            EXPECT_EQ(spy.unArcResults(), (std::vector<LONG>{XADERR_CHANGED, XADERR_CHANGED}));
        }
    }
}

TEST_F(Faults, ADestinationThatIsAFileTakesNothing)
{
    ASSERT_TRUE(MakeZip(archive_, {{"a/b.txt", "b"}, {"c.txt", "c"}}));
    WriteFile(Dest("file"), "a file");
    const Lines rows = ListRows(archive_);
    const Lines before = TreeOf(scratch_.path());
    for (const std::string& destination : {Dest("file/"), Dest("file")})
        UnpackRows(archive_, rows, destination);
    EXPECT_EQ(TreeOf(scratch_.path()), before);
    EXPECT_EQ(ReadFile(Dest("file")), "a file");
}

TEST_F(Faults, AReadOnlyDestinationTakesNothing)
{
    if (!CanMountScratchFileSystems())
        GTEST_SKIP() << "no mount namespace to make a read-only file system in";
    ASSERT_TRUE(MakeZip(archive_, {{"a/b.txt", "b"}, {"keep.txt", "new"}}));
    const Lines rows = ListRows(archive_);
    const std::string report = InChild([&] {
        if (!MountScratchFileSystem(dest_, "size=1m"))
            return std::string("no mount");
        WriteFile(Dest("keep.txt"), "old");
        if (mount("tmpfs", dest_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") != 0)
            return std::string("no remount");
        UnpackRows(archive_, rows, dest_ + "/");
        return Joined(TreeOf(dest_)) + ReadFile(Dest("keep.txt"));
    });
    EXPECT_EQ(report, "keep.txt\nold");
}

TEST_F(Faults, AFullDestinationKeepsItsMarginAndItsFiles)
{
    if (!CanMountScratchFileSystems())
        GTEST_SKIP() << "no mount namespace to make a small file system in";
    ASSERT_TRUE(MakeZeroZip(archive_, {{"big.bin", 64 * kMiB}, {"keep.bin", 64 * kMiB}, {"small.txt", 10}}));
    const Lines rows = ListRows(archive_);
    const std::string report = InChild([&] {
        if (!MountScratchFileSystem(dest_, "size=8m"))
            return std::string("no mount");
        WriteFile(Dest("keep.bin"), std::string(kMiB, 'k'));
        // The default margin on 8 MiB is 1% of it: the first entry stops
        // near it, and no later one goes below it.
        ExtractRow(archive_, nullptr, 0, dest_ + "/", rows[0]);
        struct statvfs fs {};
        statvfs(dest_.c_str(), &fs);
        const bool roomLeft = fs.f_bavail * fs.f_frsize >= 40 * 1024;
        UnpackRows(archive_, rows, dest_ + "/");
        const bool kept = ReadFile(Dest("keep.bin")) == std::string(kMiB, 'k');
        Lines names;
        for (const std::string& name : TreeOf(dest_))
            if (name != "small.txt")  // room for it or not, near the margin
                names.push_back(name);
        return Joined(names) + (roomLeft ? "room left\n" : "full\n") + (kept ? "kept" : "replaced");
    });
    EXPECT_EQ(report, "big.bin\nkeep.bin\nroom left\nkept");
}

TEST_F(Faults, AWorkerKilledMidEntryReplacesNothing)
{
    ASSERT_TRUE(MakeZeroZip(archive_, {{"big.bin", 64 * kMiB}, {"fresh.bin", 64 * kMiB}, {"small.txt", 10}}));
    WriteFile(Dest("big.bin"), "precious");
    const Lines rows = ListRows(archive_);
    const Lines before = TreeOf(scratch_.path());
    XadSpy spy;
    for (LONG position : {0, 1}) {
        // Killed once this process has written some of the entry.
        std::atomic<bool> done{false};
        const std::uint64_t start = BytesWritten(0);
        std::thread killer([&] {
            AwaitWritten(0, start + 8 * kMiB, done);
            if (!done)
                for (pid_t worker : OurWorkers())
                    kill(worker, SIGKILL);
        });
        ExtractRow(archive_, nullptr, position, dest_ + "/", rows[position]);
        done = true;
        killer.join();
    }
    EXPECT_EQ(spy.unArcResults(), (std::vector<LONG>{XADERR_WORKER, XADERR_WORKER}));
    EXPECT_EQ(Brief(ReadFile(Dest("big.bin"))), "precious");
    // What was written where nothing was stays, short of the whole entry.
    Lines after = before;
    after.push_back("dest/fresh.bin");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(TreeOf(scratch_.path()), after);
    EXPECT_LT(fs::file_size(Dest("fresh.bin")), 64 * kMiB);
    // A new worker takes the next entry.
    ExtractRow(archive_, nullptr, 2, dest_ + "/", rows[2]);
    EXPECT_EQ(ReadFile(Dest("small.txt")), std::string(10, '\0'));
}

TEST_F(Faults, TheProgramKilledMidEntryLeavesNoTemporaryFile)
{
    ASSERT_TRUE(MakeZeroZip(archive_, {{"big.bin", 64 * kMiB}, {"fresh.bin", 64 * kMiB}}));
    WriteFile(Dest("big.bin"), "precious");
    const Lines rows = ListRows(archive_);
    for (LONG position : {0, 1}) {
        SCOPED_TRACE(rows[position]);
        const Lines before = TreeOf(scratch_.path());
        const std::string report = InChild(
            [&] {
                ExtractRow(archive_, nullptr, position, dest_ + "/", rows[position]);
                return std::string("finished");
            },
            [](pid_t child) {
                AwaitWritten(child, 8 * kMiB, std::atomic<bool>{false});
                kill(child, SIGKILL);
            });
        EXPECT_EQ(report, "killed");
        EXPECT_EQ(Brief(ReadFile(Dest("big.bin"))), "precious");
        Lines after = before;
        if (position == 1)
            after.push_back("dest/fresh.bin");  // begun where nothing was
        std::sort(after.begin(), after.end());
        EXPECT_EQ(TreeOf(scratch_.path()), after);
    }
}
