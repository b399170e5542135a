// A long entry unpacked by the program's own code on the real toolkit: its
// name is on the status line before its data is written, the window
// repaints meanwhile, and a break, the close gadget or Ctrl+Q stops it,
// leaving no part of it, and ends the program through its teardown.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <QApplication>
#include <QExposeEvent>
#include <QFileDialog>
#include <QLabel>
#include <QWindow>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "exec/exec.h"
#include "gui_driver.h"
#include "mui/mui.h"
#include "mui/mui_testing.h"
#include "support/archive_writer.h"
#include "ui/application.h"
#include "ui/objects.h"
#include "xad/xad_settings.h"

using namespace quillobrandex;
using qbx_test::Script;

namespace {

namespace fs = std::filesystem;

// Far more than the worker can send ahead while it is held.
constexpr std::size_t kLongSize = std::size_t{64} << 20;

// Hands every event an object receives to `note`.
class EventLog : public QObject {
public:
    EventLog(QObject* target, std::function<void(QEvent*)> note) : note_(std::move(note))
    {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        note_(event);
        return false;
    }

private:
    std::function<void(QEvent*)> note_;
};

void Hold(pid_t worker, bool held)
{
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, held ? SIGSTOP : SIGCONT), 0);
}

class LongWork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        archives_ = new qbx_test::ScratchDir;
        qbx_test::WriteFile(Archive(), qbx_test::ZipOf({qbx_test::FileEntry("quick.txt", "quick\n"),
                                                        qbx_test::FileEntry("long.bin", std::string(kLongSize, '\0'))},
                                                       true));
    }
    static void TearDownTestSuite()
    {
        delete archives_;
        archives_ = nullptr;
    }
    void SetUp() override { qbx_test::Qt(); }

    static std::string Archive() { return *archives_ / "long.zip"; }
    std::string Dest() const { return out_.drawer(); }
    fs::path LongFile() const { return out_.path() / "long.bin"; }
    std::string LongStatus() const { return "Unpack to " + Dest() + "long.bin..."; }

    static inline qbx_test::ScratchDir* archives_ = nullptr;
    qbx_test::SettingsSandbox sandbox_;
    qbx_test::ScratchDir out_;
};

// The status line alone in an open window, as ExtractEntry shows it.
class StatusWindow : public LongWork {
protected:
    void SetUp() override
    {
        LongWork::SetUp();
        StatusLine = MUI_NewObject(MUIC_Text, MUIA_Frame, MUIV_Frame_Text, TAG_DONE);
        MainWindow = MUI_NewObject(MUIC_Window, MUIA_Window_Title, "Long work",
                                   MUIA_Window_RootObject, MUI_NewObject(MUIC_Group, MUIA_Group_Child, StatusLine,
                                                                         TAG_DONE),
                                   TAG_DONE);
        AppObject = MUI_NewObject(MUIC_Application, MUIA_Application_Title, "LongWorkTest",
                                  MUIA_Application_Window, MainWindow, TAG_DONE);
        ASSERT_NE(AppObject, nullptr);
        SetAttrs(MainWindow, MUIA_Window_Open, TRUE, TAG_DONE);
        mui_testing::ProcessEvents(50);
        // The archive read and its worker running, as after the listing.
        char name[150] = "quick.txt";
        ExtractEntry(Archive().c_str(), nullptr, 0, Dest().c_str(), name);
        worker_ = xadWorkerPid();
    }
    void TearDown() override
    {
        MUI_DisposeObject(AppObject);
        AppObject = MainWindow = StatusLine = nullptr;
    }

    void Unpack(LONG position, const char* entry)
    {
        char name[150] = {};
        std::snprintf(name, sizeof name, "%s", entry);
        ExtractEntry(Archive().c_str(), nullptr, position, Dest().c_str(), name);
    }

    QWidget* Window() { return qbx_test::TopLevelWindow("Long work"); }
    pid_t worker_ = 0;
};

TEST_F(StatusWindow, ALongEntryAfterAQuickOneIsNamedBeforeItsDataIsWritten)
{
    auto* status = Window()->findChild<QLabel*>();
    ASSERT_NE(status, nullptr);
    struct Paint {
        QString text;
        bool fileThere;
    };
    std::vector<Paint> paints;
    EventLog log(status, [&](QEvent* e) {
        if (e->type() == QEvent::Paint)
            paints.push_back({status->text(), fs::exists(LongFile())});
    });
    Unpack(0, "quick.txt");
    Unpack(1, "long.bin");
    ASSERT_EQ(fs::file_size(LongFile()), kLongSize);
    const QString named = QString::fromStdString(LongStatus());
    auto first = std::find_if(paints.begin(), paints.end(), [&](const Paint& p) { return p.text == named; });
    ASSERT_NE(first, paints.end()) << "the long entry's name was never painted while it was written";
    EXPECT_FALSE(first->fileThere) << "its data was written before its name was on show";
}

TEST_F(StatusWindow, TheWindowHandlesAnExposeAndAResizeDuringALongEntry)
{
    QWidget* window = Window();
    const QSize grown = window->size() + QSize(40, 30);
    bool inCall = false, exposed = false, repainted = false;
    EventLog exposes(window->windowHandle(), [&](QEvent* e) { exposed = exposed || (inCall && e->type() == QEvent::Expose); });
    EventLog paints(window, [&](QEvent* e) {
        repainted = repainted || (inCall && e->type() == QEvent::Paint && window->size() == grown);
    });
    // The worker is held until the window has done both: the entry cannot
    // end before.
    Hold(worker_, true);
    Script script;
    script.Do("expose the window and make it larger",
              [&] {
                  QCoreApplication::postEvent(window->windowHandle(), new QExposeEvent(QRegion(window->rect())));
                  window->resize(grown);
              })
        .WaitFor("the expose handled, the window repainted", [&] { return exposed && repainted; })
        .Do("let the worker go on", [&] { Hold(worker_, false); });
    script.Start(10000);
    inCall = true;
    Unpack(1, "long.bin");
    inCall = false;
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(exposed);
    EXPECT_TRUE(repainted);
    EXPECT_EQ(fs::file_size(LongFile()), kLongSize);
}

// ---- Stopping the whole program ------------------------------------------

QWidget* Main()
{
    return qbx_test::TopLevelWindow("Quillobrandex");
}

// Whether a new file without a name yet is open beneath `dir`.
bool NewFileOpenIn(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind(dir.string() + "/", 0) == 0 && target.find("(deleted)") != std::string::npos)
            return true;
    }
    return false;
}

struct StopCase {
    const char* name;
    std::function<void()> stop;
    bool fileThere;  // an old file at the long entry's path
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopsTheProgram : public LongWork, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopsTheProgram, DuringALongEntryLeavingNoPartOfItAndEndingThroughItsTeardown)
{
    const StopCase& c = GetParam();
    if (c.fileThere)
        qbx_test::WriteFile(LongFile(), "old");
    const fs::path longFile = LongFile();
    const std::string dest = Dest();
    const std::string named = LongStatus();
    pid_t worker = 0;
    Script script;
    script.WaitFor("the main window shows", [] { return Main() != nullptr && Main()->isActiveWindow(); })
        // The window shows while the archive is being listed: the rows come after.
        .WaitFor("the rows", [] {
            IPTR rows = 0;
            GetAttr(MUIA_List_Entries, EntryList, &rows);
            return rows > 0;
        })
        .Do("select the long entry", [] { ASSERT_TRUE(mui_testing::SelectRows(EntryList, {1})); })
        .Do("note the worker", [&] { worker = xadWorkerPid(); })
        .Do("press \"Unpack\"", [] { ASSERT_TRUE(mui_testing::Click(UnpackButton)); })
        .WaitFor("the drawer requester", [] { return QApplication::activeModalWidget() != nullptr; })
        .Do("answer it", [dest] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            qbx_test::RequesterAnswer::TypePath(dest)(*dialog);
        })
        // Held, the worker has sent a few MB of the entry's at most: the
        // entry cannot end before it is stopped.
        .WaitFor("the long entry named, then its worker held",
                 [&] {
                     if (mui_testing::ShownText(StatusLine) != named)
                         return false;
                     Hold(worker, true);
                     return true;
                 })
        .WaitFor("a part of the entry written", [&] {
            return c.fileThere ? NewFileOpenIn(longFile.parent_path()) : fs::exists(longFile);
        })
        .Do("stop", c.stop);
    script.Start();
    const std::string archive = Archive();
    IPTR args[1] = {reinterpret_cast<IPTR>(archive.c_str())};
    EXPECT_EQ(RunApplication(args), 1) << "the teardown did not run";
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(qbx_test::VisibleTopLevels().empty());
    if (c.fileThere) {
        EXPECT_EQ(qbx_test::ReadFile(LongFile()), "old");
    }
    EXPECT_EQ(qbx_test::TreeOf(out_.path()), c.fileThere ? std::vector<std::string>{"long.bin"}
                                                         : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    LongWork, StopsTheProgram,
    ::testing::Values(
        StopCase{"Break", [] { Signal(FindTask(nullptr), SIGBREAKF_CTRL_C); }, false},
        StopCase{"CloseGadget", [] { mui_testing::CloseWindow(MainWindow); }, true},
        StopCase{"CtrlQ", [] { mui_testing::CommandKey(MainWindow, 'Q'); }, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
