// The store files underneath the remembered settings: applications in
// several processes saving at once, the store's lock, and a write that
// lasts a crash.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mui/detail/files.h"
#include "mui/detail/settings.h"
#include "mui/mui.h"
#include "posix/fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every fsync of this program passes here: one of a folder that holds the
// watched name is counted.
std::string g_watchedName;
int g_folderSyncsWithName = 0;

}  // namespace

extern "C" int fsync(int fd)
{
    struct stat st {};
    if (!g_watchedName.empty() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        faccessat(fd, g_watchedName.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        ++g_folderSyncsWithName;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "mui-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "app.prefs").string();
        for (const char* sub : {"runtime", "config", "data"}) {
            fs::create_directory(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all);
        }
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    void TearDown() override
    {
        g_watchedName.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Object `id` set to `value` in the store, as a save does.
    bool Put(ULONG id, const std::string& value)
    {
        return mui::settings::Update(path_, nullptr, [&](mui::Store& s) { s.Put(id, value, false); });
    }

    static std::optional<std::string> Value(const std::string& path, ULONG id)
    {
        mui::Store store;
        store.Read(path);
        return store.Get(id, false);
    }

    posix::Fd OpenLockFile() { return posix::Fd(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }

    fs::path dir_;
    std::string path_;
};

TEST_F(StoreFiles, ANewStoreIsInItsFolderOnceTheFolderIsSynced)
{
    g_watchedName = "app.prefs";
    ASSERT_TRUE(mui::files::WriteAtomic(path_, "00000001 p one\n"));
    EXPECT_GE(g_folderSyncsWithName, 1) << "the folder was synced after the rename";
}

// An application with one field of that object id, in a process of its
// own, as two programs that share a store would be.
Object* FieldApplication(ULONG id, Object** field)
{
    *field = MUI_NewObject(MUIC_String, MUIA_ObjectID, id, TAG_DONE);
    Object* window = MUI_NewObject(MUIC_Window, MUIA_Window_RootObject,
                                   MUI_NewObject(MUIC_Group, MUIA_Group_Child, *field, TAG_DONE), TAG_DONE);
    return MUI_NewObject(MUIC_Application, MUIA_Application_Title, "Store test", MUIA_Application_Window, window,
                         TAG_DONE);
}

// Two processes save the values of different objects in the same rounds;
// after every round the store holds both.
TEST_F(StoreFiles, TwoProcessesSavingAtOnceKeepEachOthersValues)
{
    constexpr int kRounds = 30;
    struct Shared {
        pthread_barrier_t barrier;
        std::atomic<int> lost;
    };
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&shared->barrier, &attr, 2);
    const std::string store = mui::files::StoreFile(false, "Store_test", ".prefs");
    ASSERT_FALSE(store.empty());

    // This process never starts Qt: each child starts its own.
    pid_t children[2];
    for (ULONG id : {1u, 2u}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Object* field = nullptr;
            Object* app = FieldApplication(id, &field);
            // Without an application the child still keeps the rounds, so
            // that the other one never waits for it in vain.
            pthread_barrier_wait(&shared->barrier);
            for (int round = 0; round < kRounds; ++round) {
                const std::string value = "round" + std::to_string(round);
                SetAttrs(field, MUIA_String_Contents, value.c_str(), TAG_DONE);
                DoMethod(app, MUIM_Application_Save, MUIV_Application_Save_ENV);
                pthread_barrier_wait(&shared->barrier);
                mui::settings::SaveDue(app);
                pthread_barrier_wait(&shared->barrier);
                if (Value(store, 1) != value || Value(store, 2) != value)
                    shared->lost.fetch_add(1);
                pthread_barrier_wait(&shared->barrier);
            }
            MUI_DisposeObject(app);
            _exit(app ? 0 : 1);
        }
        children[id - 1] = pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->lost.load(), 0) << "checks that found a value missing, of " << 2 * kRounds;
    struct stat st {};
    ASSERT_EQ(stat((store + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pthread_barrier_destroy(&shared->barrier);
    munmap(memory, sizeof(Shared));
}

TEST_F(StoreFiles, TheLockOfAProcessThatDiedIsFree)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mui::files::StoreLock lock(path_);
        _exit(lock.held() ? 0 : 1);  // gone without letting go
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(mui::files::StoreLock(path_, 0ms).held());
}

TEST_F(StoreFiles, AHolderThatHangsDelaysAWriterButNeverStopsIt)
{
    posix::Fd holder = OpenLockFile();
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    EXPECT_FALSE(mui::files::StoreLock(path_, 50ms).held());
    EXPECT_TRUE(Put(7, "written all the same"));
    EXPECT_EQ(Value(path_, 7), std::optional<std::string>("written all the same"));

    holder.Reset();
    EXPECT_TRUE(mui::files::StoreLock(path_, 50ms).held());
}

}  // namespace
