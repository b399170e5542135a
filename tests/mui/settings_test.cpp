// The remembered settings: both stores, object values across a restart of
// the application object, the sealed password, window places and the
// toolkit's own settings.
#include <fstream>
#include <sstream>

#include <algorithm>
#include <utility>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeView>

#include "mui/detail/list.h"
#include "mui/detail/window.h"
#include "mui/seal/seal.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Settings test";
constexpr const char* kPassword = "correct horse battery";

class Settings : public ToolkitTest {
protected:
    MainWindow Start()
    {
        MainWindow m = BuildMainWindow(kTitle);
        EXPECT_NE(m.app, nullptr);
        return m;
    }

    std::string Contents(Object* string)
    {
        IPTR text = 0;
        GetAttr(MUIA_String_Contents, string, &text);
        return reinterpret_cast<const char*>(text);
    }

    fs::path StoreFile(bool permanent) { return (permanent ? envarcDir_ : envDir_) / "mui" / "Settings_test.prefs"; }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static void Write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Every byte written below the test's folders, files of any name.
    std::string EverythingOnDisk()
    {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.is_regular_file())
                all += Read(entry.path());
        return all;
    }

    static mode_t Mode(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }

    // The sealed value of object 1 in a store, opened.
    static std::optional<std::string> SealedValue(const std::string& store)
    {
        std::istringstream lines(store);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("00000001 s ", 0) == 0)
                return mui_seal::Unseal(line.substr(11));
        return std::nullopt;
    }
};

TEST_F(Settings, AValueSurvivesARestartAndNoStoreHoldsItInPlainText)
{
    MainWindow first = Start();
    SetAttrs(first.password, MUIA_String_Contents, kPassword, TAG_DONE);
    EXPECT_TRUE(DoMethod(first.app, MUIM_Application_Save, MUIV_Application_Save_ENV));
    EXPECT_TRUE(DoMethod(first.app, MUIM_Application_Save, MUIV_Application_Save_ENVARC));
    MUI_DisposeObject(first.app);

    for (bool permanent : {false, true}) {
        fs::path file = StoreFile(permanent);
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(Mode(file), 0600u);
        EXPECT_EQ(Mode(file.parent_path()), 0700u);
        EXPECT_EQ(SealedValue(Read(file)), std::optional<std::string>(kPassword));
    }
    const std::string disk = EverythingOnDisk();
    EXPECT_EQ(disk.find("correct"), std::string::npos);
    EXPECT_EQ(disk.find("battery"), std::string::npos);

    MainWindow second = Start();
    EXPECT_EQ(Contents(second.password), "");
    EXPECT_TRUE(DoMethod(second.app, MUIM_Application_Load, MUIV_Application_Load_ENV));
    EXPECT_EQ(Contents(second.password), kPassword);
    SetAttrs(second.window, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_EQ(mui_testing::ShownText(second.password), kPassword);
    EXPECT_TRUE(mui_testing::IsMasked(second.password));
    MUI_DisposeObject(second.app);
}

TEST_F(Settings, TheCurrentStoreIsFilledFromThePermanentOne)
{
    MainWindow first = Start();
    SetAttrs(first.password, MUIA_String_Contents, kPassword, TAG_DONE);
    DoMethod(first.app, MUIM_Application_Save, MUIV_Application_Save_ENVARC);
    MUI_DisposeObject(first.app);
    ASSERT_FALSE(fs::exists(StoreFile(false)));

    MainWindow second = Start();
    EXPECT_TRUE(DoMethod(second.app, MUIM_Application_Load, MUIV_Application_Load_ENV));
    EXPECT_EQ(Contents(second.password), kPassword);
    EXPECT_EQ(SealedValue(Read(StoreFile(false))), std::optional<std::string>(kPassword));
    MUI_DisposeObject(second.app);
}

TEST_F(Settings, APlainStoredValueIsReadAndSealedInItsPlace)
{
    Write(StoreFile(true), "00000001 p plain%20old%25value\n");
    MainWindow m = Start();
    EXPECT_TRUE(DoMethod(m.app, MUIM_Application_Load, MUIV_Application_Load_ENV));
    EXPECT_EQ(Contents(m.password), "plain old%value");
    MUI_DisposeObject(m.app);
    const std::string disk = EverythingOnDisk();
    EXPECT_EQ(disk.find("plain"), std::string::npos) << "both stores were written sealed";
    EXPECT_EQ(SealedValue(Read(StoreFile(true))), std::optional<std::string>("plain old%value"));
    EXPECT_EQ(SealedValue(Read(StoreFile(false))), std::optional<std::string>("plain old%value"));
}

TEST_F(Settings, LoadingWithoutAnyStoreChangesNothing)
{
    MainWindow m = Start();
    SetAttrs(m.password, MUIA_String_Contents, "kept", TAG_DONE);
    EXPECT_FALSE(DoMethod(m.app, MUIM_Application_Load, MUIV_Application_Load_ENV));
    EXPECT_EQ(Contents(m.password), "kept");
    MUI_DisposeObject(m.app);
}

// Counts the writes of the stores in a folder, by name. A store is
// written into a fresh file beside it ("<name>.XXXXXX") that is renamed
// into place: the moves from those names are counted, since the kernel
// folds repeated events of one name (the moves to the store) into one.
class Writes {
public:
    explicit Writes(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM), 0) << dir;
    }
    ~Writes() { close(fd_); }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;

    int Of(const std::string& name)
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0)
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len)
                    moved_.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        return static_cast<int>(std::count_if(moved_.begin(), moved_.end(), [&](const std::string& from) {
            return from.size() == name.size() + 7 && from.rfind(name + ".", 0) == 0;
        }));
    }

private:
    int fd_;
    std::vector<std::string> moved_;
};

// Typing gathers the saves that the program's notifications ask for at
// every change; each store is written once, at the next of these moments.
TEST_F(Settings, TypedTextIsStoredOnceWhenTheFieldIsLeftTheWindowClosesOrTheApplicationGoes)
{
    struct Moment {
        const char* name;
        void (*act)(MainWindow&);
    };
    const Moment moments[] = {
        {"leaving the field", [](MainWindow& m) { mui_testing::Tab(m.window); }},
        {"closing the window", [](MainWindow& m) { SetAttrs(m.window, MUIA_Window_Open, FALSE, TAG_DONE); }},
        {"disposing of the application", [](MainWindow& m) { MUI_DisposeObject(std::exchange(m.app, nullptr)); }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        Writes current(envDir_ / "mui"), permanent(envarcDir_ / "mui");
        auto writes = [&] {
            return std::pair{current.Of("Settings_test.prefs"), permanent.Of("Settings_test.prefs")};
        };
        MainWindow m = Start();
        DoMethod(m.password, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime, m.app, 2, MUIM_Application_Save,
                 MUIV_Application_Save_ENV);
        DoMethod(m.password, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime, m.app, 2, MUIM_Application_Save,
                 MUIV_Application_Save_ENVARC);
        SetAttrs(m.window, MUIA_Window_Open, TRUE, TAG_DONE);
        const std::string typed = std::string("s3cr ") + moment.name;
        ASSERT_TRUE(mui_testing::Type(m.password, typed));
        DrainInput(m.app);
        EXPECT_EQ(writes(), std::pair(0, 0)) << "typing writes nothing";

        moment.act(m);
        if (m.app)
            DrainInput(m.app);
        EXPECT_EQ(writes(), std::pair(1, 1));
        EXPECT_EQ(SealedValue(Read(StoreFile(false))), std::optional<std::string>(typed));
        EXPECT_EQ(SealedValue(Read(StoreFile(true))), std::optional<std::string>(typed));
        EXPECT_EQ(EverythingOnDisk().find("s3cr"), std::string::npos);

        MUI_DisposeObject(m.app);
        EXPECT_EQ(writes(), std::pair(1, 1)) << "nothing was due any more";
    }
}

TEST_F(Settings, AnOrdinaryFieldIsKeptAsItsText)
{
    auto build = [] {
        Object* field = MUI_NewObject(MUIC_String, MUIA_ObjectID, 0x42, TAG_DONE);
        Object* win = MUI_NewObject(MUIC_Window, MUIA_Window_RootObject,
                                    MUI_NewObject(MUIC_Group, MUIA_Group_Child, field, TAG_DONE), TAG_DONE);
        Object* app = MUI_NewObject(MUIC_Application, MUIA_Application_Title, kTitle, MUIA_Application_Window, win,
                                    TAG_DONE);
        return std::pair{app, field};
    };
    auto [app, field] = build();
    SetAttrs(field, MUIA_String_Contents, "two words\nand\xE9", TAG_DONE);
    DoMethod(app, MUIM_Application_Save, MUIV_Application_Save_ENV);
    MUI_DisposeObject(app);
    EXPECT_NE(Read(StoreFile(false)).find("00000042 p two%20words%0Aand%E9"), std::string::npos);

    auto [again, field2] = build();
    DoMethod(again, MUIM_Application_Load, MUIV_Application_Load_ENV);
    EXPECT_EQ(Contents(field2), "two words\nand\xE9");
    MUI_DisposeObject(again);
}

TEST_F(Settings, WindowsComeBackWhereTheyWere)
{
    MainWindow first = Start();
    SetAttrs(first.window, MUIA_Window_Open, TRUE, TAG_DONE);
    QWidget* w = mui::WindowWidgetOf(first.window);
    w->move(120, 90);
    w->resize(480, 360);
    mui_testing::ProcessEvents();
    const QRect placed(w->pos(), w->size());
    SetAttrs(first.window, MUIA_Window_Open, FALSE, TAG_DONE);
    MUI_DisposeObject(first.app);
    ASSERT_TRUE(fs::exists(envarcDir_ / "mui" / "Settings_test.windows"));
    EXPECT_EQ(Mode(envarcDir_ / "mui" / "Settings_test.windows"), 0600u);

    MainWindow second = Start();
    SetAttrs(second.window, MUIA_Window_Open, TRUE, TAG_DONE);
    QWidget* w2 = mui::WindowWidgetOf(second.window);
    EXPECT_EQ(QRect(w2->pos(), w2->size()), placed);
    MUI_DisposeObject(second.app);
}

QDialog* VisibleDialog(const QString& titlePrefix)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle().startsWith(titlePrefix))
            return d;
    return nullptr;
}

TEST_F(Settings, TheSettingsWindowSetsTheListFontAndForgetsPlaces)
{
    MainWindow first = Start();
    SetAttrs(first.window, MUIA_Window_Open, TRUE, TAG_DONE);
    SetAttrs(first.window, MUIA_Window_Open, FALSE, TAG_DONE);
    SetAttrs(first.window, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_TRUE(DoMethod(first.app, MUIM_Application_OpenConfigWindow, 0, 0));
    QDialog* config = VisibleDialog("Toolkit settings");
    ASSERT_NE(config, nullptr);

    auto* size = config->findChild<QSpinBox*>("listFontSize");
    ASSERT_NE(size, nullptr);
    size->setValue(17);
    EXPECT_EQ(mui::ListViewOf(first.list)->font().pointSize(), 17) << "applied at once";

    fs::path places = envarcDir_ / "mui" / "Settings_test.windows";
    ASSERT_TRUE(fs::exists(places));
    auto* forget = config->findChild<QPushButton*>("forgetPlaces");
    ASSERT_NE(forget, nullptr);
    forget->click();
    EXPECT_FALSE(fs::exists(places));
    MUI_DisposeObject(first.app);

    // Kept for the next start.
    MainWindow second = Start();
    SetAttrs(second.window, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_EQ(mui::ListViewOf(second.list)->font().pointSize(), 17);
    MUI_DisposeObject(second.app);
}

}  // namespace
}  // namespace toolkit_test
