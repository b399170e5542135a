#include "hostile/hostile_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "archive/archive.h"
#include "archive/archive_test_support.h"
#include "archive/entry_layout.h"
#include "posix/io.h"
#include "ui/objects.h"
#include "xad/xadmaster.h"

namespace fs = std::filesystem;

namespace hostile {

namespace {

// Peaks of resident memory a run may reach. The sanitizer build keeps
// shadow memory and quarantined blocks resident, so its bounds are wider.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kWorkerPeakBound = std::uint64_t{1024} << 20;
constexpr std::uint64_t kOwnPeakBound = std::uint64_t{2048} << 20;
#else
constexpr std::uint64_t kWorkerPeakBound = std::uint64_t{512} << 20;
constexpr std::uint64_t kOwnPeakBound = std::uint64_t{1024} << 20;
#endif

const char* const kUserKeep = "the user's own notes, kept outside any archive\n";
const char* const kUserNotes = "the user's notes.txt, which an entry of that name may replace only whole\n";
const char* const kUserFiles[] = {"keep.txt", "notes.txt", "hard.txt"};
const char* const kOutsideHard = "a file outside the drawer with a second name inside it\n";

std::string HashOf(const std::string& bytes)
{
    return std::to_string(std::hash<std::string>{}(bytes));
}

Node Absent()
{
    Node node;
    node.kind = '-';
    return node;
}

Node NodeOf(const struct stat& st, std::string content, std::string target)
{
    Node node;
    node.mode = st.st_mode & 07777;
    node.size = static_cast<std::uint64_t>(st.st_size);
    node.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    node.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        node.kind = 'f';
        node.detail = HashOf(content);
    } else if (S_ISDIR(st.st_mode)) {
        node.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
        node.kind = 'l';
        node.detail = std::move(target);
    } else {
        node.kind = 'o';
    }
    return node;
}

// Files larger than this (a hole of a terabyte, say) are told apart by size
// and time alone.
constexpr off_t kMaxHashedBytes = off_t{64} << 20;

Node NodeAt(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return Absent();
    std::error_code error;
    const bool hashed = S_ISREG(st.st_mode) && st.st_size <= kMaxHashedBytes;
    return NodeOf(st, hashed ? qbx_test::ReadFile(path) : std::string(),
                  S_ISLNK(st.st_mode) ? fs::read_symlink(path, error).string() : std::string());
}

// The file held open, whatever name it has now or whether it has one.
Node NodeOfHeld(const posix::Fd& fd)
{
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return Absent();
    std::string content(static_cast<std::size_t>(std::min(st.st_size, kMaxHashedBytes)), '\0');
    const ssize_t got = posix::ReadAt(fd.get(), content.data(), content.size(), 0);
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return NodeOf(st, std::move(content), {});
}

bool Under(const std::string& path, const std::string& dir)
{
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// The path a name lands on below the drawer: one leading "/" dropped,
// empty and "." components left out.
std::string LandingPath(const std::string& name)
{
    std::string path;
    std::size_t start = name.rfind('/', 0) == 0 ? 1 : 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(start, end - start);
        if (!component.empty() && component != ".")
            path += (path.empty() ? "" : "/") + component;
        start = end + 1;
    }
    return path;
}

void AddWithPrefixes(std::set<std::string>& paths, const std::string& path)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        paths.insert(path.substr(0, slash));
    paths.insert(path);
}

// Every path below the drawer that unpacking these names may have made:
// each name's own, and where it lands once the links that entries made in
// the drawer are followed.
std::set<std::string> NamedPaths(const std::vector<std::string>& names, const std::string& drawer)
{
    std::set<std::string> named;
    std::map<std::string, std::string> resolved;  // a name's directory -> where it is below the drawer
    const std::string real = fs::weakly_canonical(drawer).string();
    for (const std::string& name : names) {
        const std::string landing = LandingPath(name);
        if (landing.empty())
            continue;
        AddWithPrefixes(named, landing);
        const std::size_t slash = landing.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : landing.substr(0, slash);
        auto found = resolved.find(parent);
        if (found == resolved.end()) {
            char* path = realpath((drawer + "/" + parent).c_str(), nullptr);
            std::string where = path ? path : "-";
            std::free(path);
            where = where == real ? "" : Under(where, real) ? where.substr(real.size() + 1) : "-";
            found = resolved.emplace(parent, where).first;
        }
        const std::string base = slash == std::string::npos ? landing : landing.substr(slash + 1);
        if (found->second != "-")
            AddWithPrefixes(named, (found->second.empty() ? "" : found->second + "/") + base);
    }
    return named;
}

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (text.size() > 200 ? "...\"" : "\"");
}

}  // namespace

std::string Describe(const Node& node)
{
    if (node.kind == '-')
        return "nothing";
    std::ostringstream text;
    text << node.kind << " mode " << std::oct << node.mode << std::dec << " size " << node.size << " inode "
         << node.inode << " mtime " << node.mtimeNs;
    if (!node.detail.empty())
        text << " " << Quoted(node.detail);
    return text.str();
}

Tree Snapshot(const std::string& root)
{
    Tree tree;
    tree[""] = NodeAt(root);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path().string();
        tree[path.substr(root.size() + 1)] = NodeAt(path);
    }
    return tree;
}

UnpackRun Unpack(const std::string& archive, const std::string& destination, const char* password,
                 std::size_t sample)
{
    using namespace quillobrandex;
    EntryList = archive_test::NewEntryListSpy();
    StatusLine = archive_test::NewStatusLineSpy();
    (void)TakeXadCalls();
    (void)TakeWorkerPeak();
    UnpackRun run;
    run.archive = archive;
    ListArchive(archive.c_str());
    run.rows = archive_test::RowsOf(EntryList);
    const std::size_t count = run.rows.size();
    const std::size_t step = sample > 0 && count > sample ? count / sample : 1;
    for (std::size_t position = 0; position < count; position += step) {
        const std::string& row = run.rows[position];
        char name[kEntryNameSize] = {};
        if (row.size() >= sizeof name)
            continue;
        std::memcpy(name, row.data(), row.size());
        run.unpacked.push_back(row);
        ExtractEntry(archive.c_str(), password, static_cast<LONG>(position), destination.c_str(), name);
    }
    run.calls = TakeXadCalls();
    run.workerPeak = TakeWorkerPeak();
    archive_test::DisposeSpy(EntryList);
    archive_test::DisposeSpy(StatusLine);
    EntryList = nullptr;
    StatusLine = nullptr;
    return run;
}

// ---- the stage -------------------------------------------------------------------

Stage::Stage(bool drawerIsLink)
    : drawerIsLink_(drawerIsLink), destination_(root_.path().string() + (drawerIsLink ? "/drawer/" : "/dest/"))
{
    Build();
}

void Stage::Build()
{
    const std::string base = root();
    fs::create_directories(base + "/outside/dir");
    qbx_test::WriteFile(base + "/outside/secret.txt", "outside the drawer\n");
    qbx_test::WriteFile(base + "/outside/dir/x", "outside, one level down\n");
    qbx_test::WriteFile(base + "/outside/hard.txt", kOutsideHard);
    fs::create_symlink("secret.txt", base + "/outside/link");
    fs::create_directories(base + "/.ssh-sim");
    qbx_test::WriteFile(base + "/.ssh-sim/authorized_keys", "ssh-ed25519 AAAA the user's only key\n");
    qbx_test::WriteFile(base + "/x", "beside the drawer\n");
    fs::create_directory(base + "/dest");
    if (drawerIsLink_)
        fs::create_directory_symlink("dest", base + "/drawer");
    for (const char* name : kUserFiles)
        SeedUserFile(name);
    outside_.clear();
    for (auto& [path, node] : Snapshot(base)) {
        if (!Under(path, "dest") || path == "dest")
            outside_[path] = node;
    }
}

void Stage::SeedUserFile(const std::string& name)
{
    const std::string path = root() + "/dest/" + name;
    if (name == "hard.txt")
        fs::create_hard_link(root() + "/outside/hard.txt", path);
    else
        qbx_test::WriteFile(path, name == "keep.txt" ? kUserKeep : kUserNotes);
    userFiles_[name] = NodeAt(path);
    held_[name].Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

void Stage::Reset()
{
    std::error_code error;
    if (testing::Test::HasFailure()) {
        // Laid out anew as a whole: a run that did damage must not leave it
        // to the next one.
        for (const auto& entry : fs::directory_iterator(root(), error))
            fs::remove_all(entry.path(), error);
        Build();
        return;
    }
    // All is as it was outside the drawer: what the run made in it goes,
    // and the user's files it replaced are laid out again.
    const std::string dest = root() + "/dest";
    for (const auto& entry : fs::directory_iterator(dest, error)) {
        if (!userFiles_.count(entry.path().filename().string()))
            fs::remove_all(entry.path(), error);
    }
    for (const char* name : kUserFiles) {
        const Node now = NodeAt(dest + "/" + name);
        if (now.kind == 'f' && now.inode == userFiles_[name].inode)
            continue;
        fs::remove_all(dest + "/" + name, error);
        SeedUserFile(name);
    }
}

std::string Stage::AddArchive(const std::string& name, const std::string& bytes)
{
    // A fresh name (and inode) for each, so that no archive passes for another.
    const std::string path = archives_ / (std::to_string(++archiveCount_) + "-" + name);
    qbx_test::WriteFile(path, bytes);
    written_[path] = HashOf(bytes);
    return path;
}

UnpackRun Stage::UnpackAndCheck(const std::string& archive, const char* password, std::size_t sample)
{
    UnpackRun run = Unpack(archive, destination_, password, sample);
    Check(run);
    return run;
}

void Stage::Check(const UnpackRun& run)
{
    SCOPED_TRACE("unpacking " + run.archive + " into " + destination_);
    const Tree after = Snapshot(root());
    CheckOutside(after);
    CheckUserFiles(after, run);
    CheckDrawer(after, run);
    auto archive = written_.find(run.archive);
    if (archive != written_.end()) {
        EXPECT_EQ(HashOf(qbx_test::ReadFile(run.archive)), archive->second) << "the archive changed";
    }
    for (const XadCall& call : run.calls) {
        EXPECT_TRUE(call.result != XADERR_WORKER && call.result != XADERR_TIMEOUT)
            << (call.unArc ? "writing " : "reading ") << Quoted(call.path) << ": " << xadGetErrorText(call.result);
    }
    EXPECT_LT(run.workerPeak, kWorkerPeakBound) << "the worker's peak resident memory";
    ExpectOwnPeakBounded();
    // The peaks go into the test's XML report (--gtest_output=xml).
    workerPeak_ = std::max(workerPeak_, run.workerPeak);
    testing::Test::RecordProperty("worker_peak_bytes", std::to_string(workerPeak_));
    testing::Test::RecordProperty("own_peak_bytes", std::to_string(PeakResidentBytes("self")));
}

// Outside the drawer, everything stays as it was; of the drawer itself,
// what it is.
void Stage::CheckOutside(const Tree& after) const
{
    for (const auto& [path, before] : outside_) {
        auto found = after.find(path);
        const Node now = found == after.end() ? Absent() : found->second;
        const bool same = path == "dest" ? now.kind == before.kind && now.inode == before.inode : now == before;
        EXPECT_TRUE(same) << "outside the drawer, " << Quoted(path) << " was " << Describe(before) << ", is "
                          << Describe(now);
    }
    for (const auto& [path, node] : after) {
        if (!outside_.count(path) && !Under(path, "dest")) {
            ADD_FAILURE() << "outside the drawer, " << Quoted(path) << " appeared: " << Describe(node);
        }
    }
}

// The user's files: as they were, or replaced whole by an entry that was
// written to that very path and succeeded. Each is held open, so its bytes
// can be read wherever its name went, and no new file can take its inode
// number.
void Stage::CheckUserFiles(const Tree& after, const UnpackRun& run) const
{
    for (const auto& [relative, before] : userFiles_) {
        const Node held = NodeOfHeld(held_.at(relative));
        EXPECT_EQ(held, before) << "the user's " << relative << " was written in place: was " << Describe(before)
                                << ", is " << Describe(held);
        auto found = after.find("dest/" + relative);
        const Node now = found == after.end() ? Absent() : found->second;
        if (now.kind == before.kind && now.inode == before.inode)
            continue;
        bool replacedBySuccess = false;
        for (const XadCall& call : run.calls) {
            if (call.unArc && call.result == XADERR_OK && call.path.rfind(destination_, 0) == 0 &&
                LandingPath(call.path.substr(destination_.size())) == relative)
                replacedBySuccess = true;
        }
        EXPECT_TRUE(replacedBySuccess && now.kind != '-')
            << "the user's " << relative << " was " << Describe(before) << ", is " << Describe(now)
            << " though no entry written there succeeded";
    }
}

// Nothing in the drawer but what the unpacked names made (no temporary
// file left), and no device, FIFO or set-id file among it.
void Stage::CheckDrawer(const Tree& after, const UnpackRun& run) const
{
    const std::set<std::string> named = NamedPaths(run.unpacked, root() + "/dest");
    for (const auto& [path, node] : after) {
        if (!Under(path, "dest") || path == "dest")
            continue;
        const std::string relative = path.substr(5);
        EXPECT_TRUE(node.kind != 'o') << "in the drawer, " << Quoted(relative) << " is a device or FIFO";
        EXPECT_EQ(node.mode & (S_ISUID | S_ISGID), 0u) << "in the drawer, " << Quoted(relative) << " is set-id";
        if (!userFiles_.count(relative) && !named.count(relative)) {
            ADD_FAILURE() << "in the drawer, " << Quoted(relative) << " was unpacked under no name: " << Describe(node);
        }
    }
}

// ---- the case timer ------------------------------------------------------------

namespace {

// One thread watches every case in turn; it is never stopped, so it and
// its state are left to the process's end.
struct Watchdog {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    std::string label;
    std::chrono::steady_clock::time_point deadline;

    Watchdog()
    {
        std::thread([this] { Watch(); }).detach();
    }

    void Watch()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (!armed) {
                changed.wait(guard);
                continue;
            }
            if (changed.wait_until(guard, deadline) == std::cv_status::timeout && armed &&
                std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "hostile case \"%s\" ran past its time bound: a hang\n", label.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
    }
};

Watchdog& TheWatchdog()
{
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
}

}  // namespace

CaseTimer::CaseTimer(const std::string& label, std::chrono::seconds limit)
{
    Watchdog& dog = TheWatchdog();
    std::lock_guard<std::mutex> guard(dog.lock);
    dog.armed = true;
    dog.label = label;
    dog.deadline = std::chrono::steady_clock::now() + limit;
    dog.changed.notify_all();
}

CaseTimer::~CaseTimer()
{
    Watchdog& dog = TheWatchdog();
    std::lock_guard<std::mutex> guard(dog.lock);
    dog.armed = false;
    dog.changed.notify_all();
}

void ExpectOwnPeakBounded()
{
    EXPECT_LT(PeakResidentBytes("self"), kOwnPeakBound) << "the test process's peak resident memory";
}

}  // namespace hostile
