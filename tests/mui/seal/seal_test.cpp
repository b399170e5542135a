#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mui/seal/seal.h"
#include "mui/seal/seal_testing.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

mode_t ModeOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test runs with its own data directory and, unless it says
// otherwise, without a session bus: the key lives in the key file.
class Sealing : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/seal-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        data_.emplace("XDG_DATA_HOME", (root_ / "data").c_str());
        bus_.emplace("DBUS_SESSION_BUS_ADDRESS", nullptr);
        oldUmask_ = ::umask(0);  // modes must come from the code, not the umask
        mui_seal::SetServiceDeadlineForTesting(300);
        mui_seal::ResetServiceStateForTesting();
    }

    void TearDown() override
    {
        ::umask(oldUmask_);
        mui_seal::ResetServiceStateForTesting();
        mui_seal::SetServiceDeadlineForTesting(0);
        bus_.reset();
        data_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path Folder() const { return root_ / "data" / "quillobrandex"; }
    fs::path KeyFile() const { return Folder() / "key"; }

    fs::path root_;
    std::optional<ScopedEnv> data_;
    std::optional<ScopedEnv> bus_;
    mode_t oldUmask_ = 022;
};

TEST_F(Sealing, RoundTripsAndHidesThePlainText)
{
    const std::string texts[] = {"", "hunter2", std::string("nul\0inside", 10), "\xE4\xF6\xFC latin-1",
                                 std::string(5000, 'p')};
    for (const std::string& plain : texts) {
        const std::string sealed = mui_seal::Seal(plain);
        ASSERT_FALSE(sealed.empty());
        EXPECT_TRUE(mui_seal::LooksSealed(sealed));
        EXPECT_EQ(sealed.rfind("qbxs1:", 0), 0u);
        for (char c : sealed)
            EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << "not printable ASCII: " << int(c);
        if (plain.size() >= 4) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        EXPECT_EQ(mui_seal::Unseal(sealed), plain);
    }
    // A fresh nonce each time: the same text never seals the same way.
    EXPECT_NE(mui_seal::Seal("hunter2"), mui_seal::Seal("hunter2"));
    // Nothing in the key's folder holds the plain text either.
    for (const auto& entry : fs::directory_iterator(Folder()))
        EXPECT_EQ(ReadFile(entry.path()).find("hunter2"), std::string::npos);
}

TEST_F(Sealing, RefusesAlteredValues)
{
    const std::string sealed = mui_seal::Seal("correct horse");
    ASSERT_FALSE(sealed.empty());
    for (std::size_t i = 6; i < sealed.size(); ++i) {
        std::string altered = sealed;
        altered[i] = altered[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(mui_seal::Unseal(altered), std::nullopt) << "changed at " << i;
    }
    EXPECT_EQ(mui_seal::Unseal(sealed.substr(0, sealed.size() - 4)), std::nullopt);
    EXPECT_EQ(mui_seal::Unseal(sealed + "AAAA"), std::nullopt);
    EXPECT_EQ(mui_seal::Unseal("qbxs1:"), std::nullopt);
    EXPECT_EQ(mui_seal::Unseal("qbxs1:not base64!"), std::nullopt);
    EXPECT_EQ(mui_seal::Unseal(sealed), "correct horse");
}

TEST_F(Sealing, ReadsPlainValues)
{
    EXPECT_FALSE(mui_seal::LooksSealed("hunter2"));
    EXPECT_EQ(mui_seal::Unseal("hunter2"), "hunter2");
    EXPECT_EQ(mui_seal::Unseal(""), "");
    EXPECT_EQ(mui_seal::Unseal("qbxs0:old"), "qbxs0:old");
    // Reading a plain value makes no key.
    EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(Sealing, KeyFileIsTheUsersOnly)
{
    ASSERT_FALSE(mui_seal::Seal("x").empty());
    EXPECT_EQ(ModeOf(root_ / "data"), 0700u);
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);
    EXPECT_EQ(fs::file_size(KeyFile()), 32u);
    // Only the key itself stays in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
}

TEST_F(Sealing, KeepsItsKeyAndTightensLoosenedModes)
{
    const std::string sealed = mui_seal::Seal("kept");
    const std::string key = ReadFile(KeyFile());
    ASSERT_EQ(key.size(), 32u);
    ::chmod(Folder().c_str(), 0755);
    ::chmod(KeyFile().c_str(), 0644);

    EXPECT_EQ(mui_seal::Unseal(sealed), "kept");
    EXPECT_EQ(mui_seal::Unseal(mui_seal::Seal("again")), "again");
    EXPECT_EQ(ReadFile(KeyFile()), key);
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);
}

TEST_F(Sealing, ValueUnderALostKeyIsNotRead)
{
    const std::string sealed = mui_seal::Seal("gone");
    fs::remove(KeyFile());
    EXPECT_EQ(mui_seal::Unseal(sealed), std::nullopt);
    // Reading makes no new key; sealing does, and the old value stays lost.
    EXPECT_FALSE(fs::exists(KeyFile()));
    EXPECT_FALSE(mui_seal::Seal("new").empty());
    EXPECT_EQ(mui_seal::Unseal(sealed), std::nullopt);
}

TEST_F(Sealing, NeverFollowsOrReplacesAKeyThatIsNotItsOwn)
{
    fs::create_directories(Folder());
    const fs::path elsewhere = root_ / "elsewhere";
    std::ofstream(elsewhere) << "do not touch";
    fs::create_symlink(elsewhere, KeyFile());
    EXPECT_EQ(mui_seal::Seal("secret"), "");
    EXPECT_EQ(ReadFile(elsewhere), "do not touch");

    fs::remove(KeyFile());
    std::ofstream(KeyFile()) << "too short";
    EXPECT_EQ(mui_seal::Seal("secret"), "");
    EXPECT_EQ(ReadFile(KeyFile()), "too short");
}

TEST_F(Sealing, DataHomeFallsBackToTheHomeFolder)
{
    ScopedEnv home("HOME", (root_ / "home").c_str());
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    ASSERT_FALSE(mui_seal::Seal("x").empty());
    EXPECT_EQ(ModeOf(root_ / "home" / ".local" / "share" / "quillobrandex" / "key"), 0600u);
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(Sealing, RacingCreatorsEndWithOneKey)
{
    constexpr int kThreads = 8;
    std::vector<std::string> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&sealed, i] { sealed[i] = mui_seal::Seal("value " + std::to_string(i)); });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(mui_seal::Unseal(sealed[i]), "value " + std::to_string(i));
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
}

// A session bus that takes connections and never answers; closed when it
// goes, which lets a lookup that still waits on it end.
class SilentBus {
public:
    explicit SilentBus(const fs::path& socketPath)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), address_("unix:path=" + socketPath.string())
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        listening_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 8) == 0;
    }
    ~SilentBus()
    {
        if (listener_ >= 0)
            ::close(listener_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool listening() const { return listening_; }
    const std::string& address() const { return address_; }

private:
    int listener_;
    std::string address_;
    bool listening_ = false;
};

// A bus that takes the connection but never answers must not hold the
// caller: after the deadline the key file serves, and the bus is not asked
// again in this process.
TEST_F(Sealing, SilentBusFallsBackToTheKeyFile)
{
    SilentBus silent(root_ / "bus");
    ASSERT_TRUE(silent.listening());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str());

    const std::string sealed = mui_seal::Seal("on a silent bus");
    ASSERT_FALSE(sealed.empty());
    EXPECT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(mui_seal::Unseal(sealed), "on a silent bus");
}

// At the end of the program nothing waits on a service that has not
// answered: the key file serves at once, however long the deadline.
TEST_F(Sealing, NothingWaitsOnASilentBusWhileWaitingIsNotAllowed)
{
    SilentBus silent(root_ / "bus");
    ASSERT_TRUE(silent.listening());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str());
    mui_seal::SetServiceDeadlineForTesting(600000);

    mui_seal::Prefetch();  // put as the program starts, never answered
    mui_seal::AllowWaiting(false);
    auto sealing = std::async(std::launch::async, [] { return mui_seal::Seal("at the end"); });
    // Far longer than it takes, far shorter than the deadline.
    ASSERT_EQ(sealing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "waited on the bus";
    const std::string sealed = sealing.get();
    EXPECT_FALSE(sealed.empty());
    EXPECT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(mui_seal::Unseal(sealed), "at the end");
    mui_seal::AllowWaiting(true);
}

// Addresses that would start a bus are never used.
TEST_F(Sealing, AutolaunchAddressIsNotUsed)
{
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
    const std::string sealed = mui_seal::Seal("no bus");
    ASSERT_FALSE(sealed.empty());
    EXPECT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(mui_seal::Unseal(sealed), "no bus");
}

// A private session bus with a small Secret Service of the test's own.
// Each case runs in a fresh process (the test runs itself again), as
// libsecret keeps its connection to the first bus it met for good.
class ServiceBus {
public:
    ServiceBus(const fs::path& root, const std::string& python) : root_(root), python_(python) {}
    ~ServiceBus()
    {
        StopService();
        Stop(daemon_);
    }

    // Empty when the bus and the service run; else what went wrong.
    std::string Start()
    {
        const fs::path config = root_ / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (root_ / "bus").string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        daemon_ = Spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
        const std::string address = ReadLine(daemon_.out);
        if (address.empty())
            return "no bus address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        service_ = Spawn({python_, QBX_SOURCE_DIR "/tests/mui/seal/fake_secret_service.py"});
        if (ReadLine(service_.out) != "ready")
            return "the service did not start";
        return {};
    }

    void StopService() { Stop(service_); }

private:
    struct Child {
        pid_t pid = -1;
        int out = -1;
    };

    static Child Spawn(const std::vector<std::string>& args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        return {pid, fds[0]};
    }

    static std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (fd >= 0 && ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    static void Stop(Child& child)
    {
        if (child.pid > 0) {
            ::kill(child.pid, SIGTERM);
            ::waitpid(child.pid, nullptr, 0);
        }
        if (child.out >= 0)
            ::close(child.out);
        child = {};
    }

    fs::path root_;
    std::string python_;
    Child daemon_;
    Child service_;
};

// A Python with the modules the fake service needs, or empty.
std::string FindPython()
{
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string check = std::string(python) + " -c 'import gi, dbus' >/dev/null 2>&1";
        if (std::system(check.c_str()) == 0)
            return python;
    }
    return {};
}

bool HaveBusDaemon()
{
    return std::system("dbus-daemon --version >/dev/null 2>&1") == 0;
}

class SealingWithService : public Sealing {
protected:
    void SetUp() override
    {
        Sealing::SetUp();
        python_ = FindPython();
        if (python_.empty() || !HaveBusDaemon())
            GTEST_SKIP() << "needs dbus-daemon and Python with gi and dbus";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // Runs `scenario` in a fresh process with the bus and the service
    // started; the scenario answers what went wrong, or nothing.
    void RunWithService(const std::function<std::string(ServiceBus&)>& scenario)
    {
        EXPECT_EXIT(
            {
                mui_seal::SetServiceDeadlineForTesting(5000);
                std::string failure;
                {
                    ServiceBus bus(root_, python_);
                    failure = bus.Start();
                    if (failure.empty())
                        failure = scenario(bus);
                }
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::exit(failure.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::string python_;
};

TEST_F(SealingWithService, KeyLivesInTheService)
{
    RunWithService([this](ServiceBus& bus) -> std::string {
        const std::string sealed = mui_seal::Seal("in the service");
        if (sealed.empty())
            return "nothing sealed";
        if (fs::exists(KeyFile()))
            return "a key file was made beside the service";
        if (mui_seal::Unseal(sealed) != "in the service")
            return "not read back";
        // Without the service the key is out of reach, once this process
        // has forgotten what the service told it.
        bus.StopService();
        mui_seal::ResetServiceStateForTesting();
        if (mui_seal::Unseal(sealed) != std::nullopt)
            return "read without the service";
        return {};
    });
}

TEST_F(SealingWithService, KeyFileMovesIntoTheService)
{
    const std::string before = mui_seal::Seal("before the service");
    ASSERT_TRUE(fs::exists(KeyFile()));
    RunWithService([&](ServiceBus&) -> std::string {
        const std::string after = mui_seal::Seal("with the service");
        if (after.empty())
            return "nothing sealed";
        fs::remove(KeyFile());
        if (mui_seal::Unseal(before) != "before the service")
            return "the value sealed before is lost";
        if (mui_seal::Unseal(after) != "with the service")
            return "the new value is not read back";
        return {};
    });
}

// The key the service gave serves the rest of the process: sealing at the
// end, when nothing may wait, still seals under it.
TEST_F(SealingWithService, TheServicesKeyServesTheEndWithoutAskingAgain)
{
    RunWithService([this](ServiceBus& bus) -> std::string {
        mui_seal::Prefetch();
        const std::string first = mui_seal::Seal("while it runs");
        bus.StopService();
        mui_seal::AllowWaiting(false);
        const std::string last = mui_seal::Seal("at the end");
        mui_seal::AllowWaiting(true);
        if (first.empty() || last.empty())
            return "nothing sealed";
        if (fs::exists(KeyFile()))
            return "the end sealed under a key file";
        if (mui_seal::Unseal(last) != "at the end")
            return "not read back";
        return {};
    });
}

}  // namespace
