// The real quillobrandex on a real zip and a real lha, in a headless X
// server (Xvfb), driven from outside with xdotool as a person at the
// keyboard would: select rows, type the password, press "Unpack", answer
// the drawer requester, open the next archive, quit with Ctrl+Q.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/archive_writer.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path Program = fs::path(QBX_BINARY_DIR) / "src" / "quillobrandex";
const fs::path DataDir = QBX_TEST_DATA;

std::optional<fs::path> OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

using qbx_test::ReadFile;

// The keys of a .desktop file's [Desktop Entry] group.
std::map<std::string, std::string> DesktopEntry(const fs::path& file)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(ReadFile(file));
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inEntry && equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// An Exec line as a launcher runs it when it has no file to hand over:
// quoted arguments unquoted, field codes left out.
std::vector<std::string> CommandWithoutFile(const std::string& exec)
{
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        bool quoted = false;
        for (; i < exec.size() && (quoted || exec[i] != ' '); ++i) {
            if (exec[i] == '"')
                quoted = !quoted;
            else if (quoted && exec[i] == '\\' && i + 1 < exec.size())
                arg.push_back(exec[++i]);
            else
                arg.push_back(exec[i]);
        }
        if (arg.size() == 2 && arg[0] == '%')
            continue;
        args.push_back(arg);
    }
    return args;
}

// The .desktop files the project installs.
std::vector<fs::path> DesktopFiles()
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(QBX_SOURCE_DIR) / "data"))
        if (entry.path().extension() == ".desktop")
            files.push_back(entry.path());
    return files;
}

// The one entry a desktop's menu shows.
std::optional<fs::path> MenuEntry()
{
    std::vector<fs::path> shown;
    for (const fs::path& file : DesktopFiles())
        if (DesktopEntry(file)["NoDisplay"] != "true")
            shown.push_back(file);
    if (shown.size() != 1)
        return std::nullopt;
    return shown.front();
}

// The menu shows one entry, and the file manager keeps its own: the one
// that opens the archive it hands over.
TEST(Launchers, TheMenuShowsOneEntryAndTheFileManagerKeepsItsOwn)
{
    EXPECT_TRUE(MenuEntry().has_value()) << "not exactly one entry in the menu";
    int withTypes = 0;
    for (const fs::path& file : DesktopFiles()) {
        std::map<std::string, std::string> keys = DesktopEntry(file);
        if (keys["MimeType"].empty())
            continue;
        ++withTypes;
        EXPECT_EQ(keys["Exec"], "quillobrandex %f") << file;
        EXPECT_NE(keys["MimeType"].find("application/zip;"), std::string::npos) << file;
    }
    EXPECT_EQ(withTypes, 1);
}

// A child process with its own environment; standard output and error go
// to files.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            int keepFd = -1)
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        for (int i = 3; i < 256; ++i)
            if (i != keepFd)
                close(i);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ~Process()
    {
        if (running()) {
            kill(pid_, SIGKILL);
            Wait(5s);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() const { return pid_ > 0 && !exited_; }
    pid_t pid() const { return pid_; }

    // The exit code, or nullopt when the process has not ended in time (or
    // was killed by a signal: then -signal).
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (running()) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                break;
            }
            if (r < 0 || Clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return code_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// What a file manager asks of an installed program. The build's own install
// rules put the launcher entries and the MIME package into a private data
// folder above the system's, once (a second install at the same time would
// write the build tree's install manifest too).
class PrivateInstall {
public:
    explicit PrivateInstall(const fs::path& root) : root_(root)
    {
        fs::remove_all(root_);
        for (const char* dir : {"home", "config", "files"})
            fs::create_directories(root_ / dir);
    }

    const fs::path& root() const { return root_; }

    // The first line a command printed in a session of that desktop, or
    // nullopt when it failed.
    std::optional<std::string> Run(const std::string& desktop, std::vector<std::string> argv) const
    {
        if (argv[0].find('/') == std::string::npos)
            argv[0] = OnPath(argv[0]).value_or(argv[0]).string();
        const char* path = std::getenv("PATH");
        Process command(argv,
                        {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + (root_ / "home").string(),
                         "XDG_DATA_HOME=" + (root_ / "share").string(), "XDG_DATA_DIRS=/usr/share",
                         "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                         "XDG_CONFIG_DIRS=" + (root_ / "config").string(), "XDG_CURRENT_DESKTOP=" + desktop,
                         "LANG=C.UTF-8"},
                        root_ / "out");
        if (command.Wait(60s) != 0)
            return std::nullopt;
        const std::string out = ReadFile(root_ / "out");
        return out.substr(0, out.find('\n'));
    }

private:
    fs::path root_;
};

// xdg-mime asks the tool the session's desktop names for a file's type
// (generic: File::MimeInfo's mimetype; GNOME: gio); without one it falls
// back to file(1), which reads no shared-mime-info package.
TEST(Launchers, AnInstalledLzxArchiveIsOursByNameOrMagicAndOpensWithTheFileManagersEntry)
{
    for (const char* tool : {"xdg-mime", "update-mime-database", "update-desktop-database"})
        if (!OnPath(tool))
            GTEST_SKIP() << "needs " << tool;
    const PrivateInstall installed(fs::path(QBX_BINARY_DIR) / "tests" / "installed-types");
    // A live install: the install step rebuilds the MIME and launcher caches.
    ASSERT_TRUE(installed.Run("X-Generic", {QBX_CMAKE_COMMAND, "--install", QBX_BINARY_DIR, "--component", "desktop",
                                            "--prefix", installed.root().string()}))
        << ReadFile(installed.root() / "out");

    const std::string lzx = "application/x-lzx";
    const std::string header("LZX\0\x0c\0\x0a\x04", 8);
    const struct {
        const char* name;
        std::string bytes;
        bool ours;
    } files[] = {
        {"x.lzx", header, true},
        {"x.bin", header, true},         // the magic alone
        {"y.lzx", "notes", true},        // the name alone
        {"y.bin", "_" + header, false},  // the magic counts at the start only
    };
    for (const auto& file : files)
        qbx_test::WriteFile(installed.root() / "files" / file.name, file.bytes);
    const fs::path real = fs::path(QBX_SOURCE_DIR) / "../shared/corpus/files/lzx/libxmp_lzxstore.lzx";

    int asked = 0;
    for (const auto& [desktop, typeTool] : {std::pair{"X-Generic", "mimetype"}, std::pair{"GNOME", "gio"}}) {
        if (!OnPath(typeTool))
            continue;
        ++asked;
        SCOPED_TRACE(desktop);
        for (const auto& file : files) {
            const fs::path path = installed.root() / "files" / file.name;
            const auto type = installed.Run(desktop, {"xdg-mime", "query", "filetype", path.string()});
            ASSERT_TRUE(type) << ReadFile(installed.root() / "out");
            EXPECT_EQ(*type == lzx, file.ours) << file.name << ": " << *type;
        }
        if (fs::exists(real)) {
            EXPECT_EQ(installed.Run(desktop, {"xdg-mime", "query", "filetype", real.string()}), lzx);
        }
        EXPECT_EQ(installed.Run(desktop, {"xdg-mime", "query", "default", lzx}), "quillobrandex.desktop");
    }
    if (asked == 0)
        GTEST_SKIP() << "needs mimetype or gio";
}

template <class Fn>
bool Eventually(Fn&& fn, std::chrono::milliseconds timeout = 10s)
{
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (fn())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return fn();
}

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string Bytes(int from, int step, int count, int times)
{
    std::string block;
    for (int i = 0, b = from; i < count; ++i, b += step)
        block.push_back(static_cast<char>(b));
    return Repeat(block, times);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto xvfb = OnPath("Xvfb");
        auto xdotool = OnPath("xdotool");
        if (!xvfb || !xdotool)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_TRUE(fs::exists(Program)) << Program;
        xdotool_ = *xdotool;

        std::string pattern = (fs::temp_directory_path() / "qbx-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* dir : {"runtime", "config", "data", "home"})
            fs::create_directories(root_ / dir);
        // In the sanitizer build the program reports what the libraries
        // below Qt keep until exit (fontconfig's cache, D-Bus's connection
        // data); those are no leaks of ours.
        std::ofstream(root_ / "lsan.supp") << "leak:libfontconfig.so\nleak:libdbus-1.so\n";
        fs::permissions(root_ / "runtime", fs::perms::owner_all);

        // Xvfb picks a free display itself and writes its number to us.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb_.emplace(std::vector<std::string>{xvfb->string(), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                               "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                      std::vector<std::string>{"PATH=/usr/bin:/bin"}, root_ / "xvfb.log", fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const bool started = Eventually(
            [&] {
                while (read(fds[0], &c, 1) == 1) {
                    if (c == '\n')
                        return true;
                    number.push_back(c);
                }
                return false;
            },
            10s);
        close(fds[0]);
        if (!started || number.empty())
            GTEST_SKIP() << "Xvfb did not start: " << ReadFile(root_ / "xvfb.log");
        display_ = ":" + number;
    }

    void TearDown() override
    {
        program_.reset();
        if (xvfb_) {
            kill(xvfb_->pid(), SIGTERM);
            xvfb_->Wait(5s);
            xvfb_.reset();
        }
        if (!root_.empty() && !HasFailure()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    std::vector<std::string> Environment() const
    {
        const char* path = std::getenv("PATH");
        // No QT_QPA_PLATFORM: the program shows its windows on the X server.
        // The settings stores and the sealing key stay in the scratch folder,
        // and no session bus is reached.
        return {"DISPLAY=" + display_,
                std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                "HOME=" + (root_ / "home").string(),
                "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                "XDG_DATA_HOME=" + (root_ / "data").string(),
                "LSAN_OPTIONS=print_suppressions=0:suppressions=" + (root_ / "lsan.supp").string(),
                "LANG=C.UTF-8"};
    }

    // Runs xdotool; what it printed, or nullopt when it failed.
    std::optional<std::string> Xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), xdotool_.string());
        const fs::path out = root_ / "xdotool.out";
        Process tool(args, Environment(), out);
        auto code = tool.Wait(10s);
        if (!code || *code != 0)
            return std::nullopt;
        return ReadFile(out);
    }

    // The id of the visible window with exactly that title.
    std::optional<std::string> WindowNamed(const std::string& title)
    {
        auto ids = Xdotool({"search", "--onlyvisible", "--name", "^" + Escape(title) + "$"});
        if (!ids || ids->empty())
            return std::nullopt;
        return ids->substr(0, ids->find('\n'));
    }

    static std::string Escape(const std::string& title)
    {
        std::string out;
        for (char c : title) {
            if (std::strchr(".^$*+?()[]{}|\\", c))
                out.push_back('\\');
            out.push_back(c);
        }
        return out;
    }

    std::string AwaitWindow(const std::string& title)
    {
        std::optional<std::string> id;
        EXPECT_TRUE(Eventually([&] { return (id = WindowNamed(title)).has_value(); }, 15s))
            << "no window \"" << title << "\"";
        return id.value_or("");
    }

    void Focus(const std::string& id) { Xdotool({"windowfocus", "--sync", id}); }
    void Keys(std::initializer_list<std::string> keys)
    {
        std::vector<std::string> args{"key", "--delay", "60"};
        args.insert(args.end(), keys);
        ASSERT_TRUE(Xdotool(args).has_value());
    }
    void Type(const std::string& text) { ASSERT_TRUE(Xdotool({"type", "--delay", "30", text}).has_value()); }

    // Answers the drawer requester with a fresh directory, typed into its
    // name field, and waits until the requester has gone.
    void AnswerDrawer(const fs::path& dir)
    {
        const std::string id = AwaitWindow("Unpack dir...");
        ASSERT_FALSE(id.empty());
        Focus(id);
        Type(dir.string() + "/");
        Keys({"Return"});
        EXPECT_TRUE(Eventually([&] { return !WindowNamed("Unpack dir...").has_value(); }))
            << "the requester is still open";
    }

    fs::path root_;
    fs::path xdotool_;
    std::string display_;
    std::optional<Process> xvfb_;
    std::optional<Process> program_;
};

TEST_F(EndToEnd, UnpacksSelectedEntriesOfAZipAndAnLhaAndQuitsWithCtrlQ)
{
    const fs::path zipOut = root_ / "zip-out";
    const fs::path lhaOut = root_ / "lha-out";
    fs::create_directories(zipOut);
    fs::create_directories(lhaOut);
    const fs::path log = root_ / "program.out";
    program_.emplace(std::vector<std::string>{Program.string(), (DataDir / "letters.zip").string()}, Environment(),
                     log);

    const std::string main = AwaitWindow("Quillobrandex");
    ASSERT_FALSE(main.empty()) << ReadFile(log);
    Focus(main);
    std::this_thread::sleep_for(300ms);

    // The window opens with the password field active. Type the password,
    // Tab to the list (its cursor on the first row), select rows 1 and 3
    // (Ctrl+Space marks a row, Ctrl+Down moves the cursor alone), Tab to
    // "Unpack" and press it with Space.
    Type("quill");
    Keys({"Tab", "ctrl+space", "ctrl+Down", "ctrl+Down", "ctrl+space", "Tab", "space"});
    AnswerDrawer(zipOut);
    EXPECT_TRUE(Eventually([&] { return fs::exists(zipOut / "third.txt"); }));
    EXPECT_EQ(ReadFile(zipOut / "notes" / "first.txt"), Repeat("first letter\n", 50));
    EXPECT_EQ(ReadFile(zipOut / "third.txt"), "third\n");
    EXPECT_FALSE(fs::exists(zipOut / "second.bin")) << "a row that was not selected";

    // Open the lha with Ctrl+O, pick its first two rows, unpack them.
    Focus(main);
    Keys({"ctrl+o"});
    const std::string open = AwaitWindow("Open archive...");
    ASSERT_FALSE(open.empty());
    Focus(open);
    Type((DataDir / "tools.lha").string());
    Keys({"Return"});
    ASSERT_TRUE(Eventually([&] { return !WindowNamed("Open archive...").has_value(); }));
    Focus(main);
    std::this_thread::sleep_for(300ms);
    // Focus is back where it was: on "Unpack". Shift+Tab to the list, mark
    // the first row, Shift+Down to take the second with it.
    Keys({"shift+Tab", "ctrl+space", "shift+Down", "Tab", "space"});
    AnswerDrawer(lhaOut);
    EXPECT_TRUE(Eventually([&] { return fs::exists(lhaOut / "readme.txt"); }));
    EXPECT_EQ(ReadFile(lhaOut / "bin" / "tool.dat"), Bytes(255, -1, 256, 16));
    EXPECT_EQ(ReadFile(lhaOut / "readme.txt"), "Read me first.\n");
    EXPECT_FALSE(fs::exists(lhaOut / "extra.txt"));

    Focus(main);
    Keys({"ctrl+q"});
    auto code = program_->Wait(10s);
    ASSERT_TRUE(code.has_value()) << "still running after Ctrl+Q";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(ReadFile(log), "") << "the program writes nothing";
}

// The worker process the program started, or -1.
pid_t ChildOf(pid_t parent)
{
    const std::string children = ReadFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                          "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

// Ctrl+Q pressed while a long entry is written: the program stops it at
// once, removes what it wrote, and ends with exit code 0. The worker is
// held as soon as the entry's file shows, so that the entry cannot end
// before the key is handled, however long that takes.
TEST_F(EndToEnd, CtrlQDuringALongEntryEndsTheProgramAndLeavesNoPartOfIt)
{
    const fs::path archive = root_ / "long.zip";
    qbx_test::WriteFile(archive, qbx_test::ZipOf({qbx_test::FileEntry("quick.txt", "quick\n"),
                                                  qbx_test::FileEntry("long.bin", std::string(256u << 20, '\0'))},
                                                 true));
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    const fs::path log = root_ / "program.out";
    program_.emplace(std::vector<std::string>{Program.string(), archive.string()}, Environment(), log);
    const std::string main = AwaitWindow("Quillobrandex");
    ASSERT_FALSE(main.empty()) << ReadFile(log);
    Focus(main);
    std::this_thread::sleep_for(300ms);
    // The second row alone, then "Unpack".
    Keys({"Tab", "ctrl+Down", "ctrl+space", "Tab", "space"});
    AnswerDrawer(out);
    // Looked for often: the entry takes a fraction of a second.
    pid_t worker = -1;
    const auto until = Clock::now() + 20s;
    while (!fs::exists(out / "long.bin") && Clock::now() < until)
        std::this_thread::sleep_for(2ms);
    worker = ChildOf(program_->pid());
    ASSERT_GT(worker, 0) << "the long entry was not begun";
    ASSERT_EQ(kill(worker, SIGSTOP), 0);

    Focus(main);
    Keys({"ctrl+q"});
    auto code = program_->Wait(10s);
    kill(worker, SIGCONT);
    ASSERT_TRUE(code.has_value()) << "still running after Ctrl+Q";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(ReadFile(log), "");
    EXPECT_FALSE(fs::exists(out / "long.bin")) << "a part of the entry stayed";
    EXPECT_FALSE(fs::exists(out / "quick.txt"));
}

// Ctrl-C in the shell that started it: the break signal ends the event
// loop like "Quit...", and the program ends normally.
TEST_F(EndToEnd, EndsOnCtrlCFromTheShellWithExitCode0)
{
    const fs::path log = root_ / "program.out";
    program_.emplace(std::vector<std::string>{Program.string(), (DataDir / "tools.lha").string()}, Environment(),
                     log);
    ASSERT_FALSE(AwaitWindow("Quillobrandex").empty()) << ReadFile(log);
    ASSERT_EQ(kill(program_->pid(), SIGINT), 0);
    auto code = program_->Wait(10s);
    ASSERT_TRUE(code.has_value()) << "still running after Ctrl-C";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(ReadFile(log), "");
    EXPECT_FALSE(WindowNamed("Quillobrandex").has_value());
}

// The menu's entry, run as a desktop runs it: the window opens with an
// empty list, and the program ends normally on Ctrl+Q.
TEST_F(EndToEnd, TheMenuEntryOpensTheWindow)
{
    const std::optional<fs::path> entry = MenuEntry();
    ASSERT_TRUE(entry.has_value());
    std::vector<std::string> command = CommandWithoutFile(DesktopEntry(*entry)["Exec"]);
    ASSERT_FALSE(command.empty());
    ASSERT_EQ(command.front(), "quillobrandex");
    command.front() = Program.string();
    const fs::path log = root_ / "program.out";
    program_.emplace(command, Environment(), log);

    const std::string main = AwaitWindow("Quillobrandex");
    ASSERT_FALSE(main.empty()) << ReadFile(log);
    Focus(main);
    Keys({"ctrl+q"});
    auto code = program_->Wait(10s);
    ASSERT_TRUE(code.has_value()) << "still running after Ctrl+Q";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(ReadFile(log), "");
}

}  // namespace
