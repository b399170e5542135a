// The whole application, run offscreen: the tree as the user sees it, each
// notification's effect, the three ways out of the event loop, the
// remembered password, and the keyboard alone doing a whole unpack.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "exec/exec.h"
#include "gui_driver.h"
#include "mui/mui.h"
#include "mui/mui_testing.h"
#include "ui/application.h"
#include "ui/controller.h"
#include "ui/objects.h"
#include "ui/requesters.h"
#include "ui/status_text.h"
#include "xad_spy.h"

using namespace quillobrandex;
using qbx_test::Script;

namespace {

namespace fs = std::filesystem;

const std::string DataDir = QBX_TEST_DATA;

QWidget* Main()
{
    return qbx_test::TopLevelWindow("Quillobrandex");
}

template <class W>
W* InMain()
{
    QWidget* main = Main();
    return main ? main->findChild<W*>() : nullptr;
}

QPushButton* UnpackButtonWidget()
{
    QWidget* main = Main();
    if (!main)
        return nullptr;
    for (QPushButton* b : main->findChildren<QPushButton*>())
        if (b->text() == "Unpack")
            return b;
    return nullptr;
}

// A menu text as shown, without the mnemonic marks Qt adds.
std::string Plain(const QString& text)
{
    QString plain = text;
    plain.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove('&').replace('\x01', '&');
    return plain.toStdString();
}

// The menu bar's item of that label.
QAction* MenuAction(const QString& text)
{
    auto* bar = InMain<QMenuBar>();
    if (!bar)
        return nullptr;
    for (QAction* title : bar->actions())
        if (QMenu* menu = title->menu())
            for (QAction* a : menu->actions())
                if (Plain(a->text()) == text.toStdString())
                    return a;
    return nullptr;
}

QFileDialog* OpenRequester(const std::string& title)
{
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    return dialog && dialog->isVisible() && dialog->windowTitle().toStdString() == title ? dialog : nullptr;
}

std::string Text(IPTR value)
{
    return value ? reinterpret_cast<const char*>(value) : "<null>";
}

std::string TextAttr(Object* obj, ULONG attr)
{
    IPTR value = 0;
    GetAttr(attr, obj, &value);
    return Text(value);
}

LONG RowCount()
{
    IPTR count = 0;
    GetAttr(MUIA_List_Entries, EntryList, &count);
    return static_cast<LONG>(count);
}

std::vector<LONG> SelectedRows()
{
    std::vector<LONG> rows;
    LONG pos = MUIV_List_NextSelected_Start;
    for (;;) {
        DoMethod(EntryList, MUIM_List_NextSelected, &pos);
        if (pos == MUIV_List_NextSelected_End)
            return rows;
        rows.push_back(pos);
    }
}

Object* QuitItem()
{
    return reinterpret_cast<Object*>(
        DoMethod(MenuStrip, MUIM_FindUData, static_cast<IPTR>(static_cast<SIPTR>(MUIV_Application_ReturnID_Quit))));
}

// The requester has gone and the main window is the active one again. The
// offscreen platform has no window manager to hand the focus back, so the
// test does what a person's click on the window would.
bool BackInTheWindow()
{
    if (QApplication::activeModalWidget() != nullptr || !Main())
        return false;
    if (Main()->isActiveWindow())
        return true;
    Main()->activateWindow();
    return false;
}

void Break()
{
    Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
}

void Key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(w ? w : Main(), key, modifiers);
}

class Application : public ::testing::Test {
protected:
    void SetUp() override { qbx_test::Qt(); }

    static LONG Run(const std::string& archive)
    {
        IPTR args[1] = {reinterpret_cast<IPTR>(archive.c_str())};
        return RunApplication(args);
    }

    static Script& WaitForWindow(Script& script)
    {
        return script.WaitFor("the main window shows", [] { return Main() != nullptr && Main()->isActiveWindow(); });
    }

    qbx_test::SettingsSandbox sandbox_;
};

TEST_F(Application, ShowsTheTreeWithItsTextsAndIdentifiers)
{
    Script script;
    // The window shows while the archive is being listed: the rows come after.
    WaitForWindow(script).WaitFor("the rows", [] { return RowCount() == 3; }).Do("look", [] {
        EXPECT_EQ(TextAttr(MainWindow, MUIA_Window_Title), "Quillobrandex");
        EXPECT_EQ(TextAttr(MainWindow, MUIA_Window_ID), "Quillobrandex01");
        EXPECT_EQ(TextAttr(AboutWindow, MUIA_Window_ID), "Quillobrandex02");
        EXPECT_EQ(TextAttr(AppObject, MUIA_Application_Title), "Quillobrandex");
        EXPECT_EQ(TextAttr(AppObject, MUIA_Application_Version),
                  "$VER: 1.1 (27.06.14) Quillobrandex 2014 Mira Kolbe");
        EXPECT_EQ(TextAttr(AppObject, MUIA_Application_Copyright), "\xA9 2014 Mira Kolbe");
        EXPECT_EQ(TextAttr(AppObject, MUIA_Application_Author), "Mira Kolbe");
        EXPECT_EQ(TextAttr(AppObject, MUIA_Application_Description), "A easy XAD unpacker");

        // Each item found by its user value is the item of that label.
        EXPECT_EQ(TextAttr(AboutItem, MUIA_Menuitem_Title), "About...");
        EXPECT_EQ(TextAttr(AboutMuiItem, MUIA_Menuitem_Title), "About MUI...");
        EXPECT_EQ(TextAttr(MuiSettingsItem, MUIA_Menuitem_Title), "MUI...");
        EXPECT_EQ(TextAttr(OpenItem, MUIA_Menuitem_Title), "Open...");

        auto* bar = InMain<QMenuBar>();
        ASSERT_NE(bar, nullptr);
        std::vector<std::string> menus;
        for (QAction* a : bar->actions())
            menus.push_back(Plain(a->text()));
        EXPECT_EQ(menus, (std::vector<std::string>{"Project", "Settings"}));
        ASSERT_NE(bar->actions()[0]->menu(), nullptr);
        std::vector<std::string> project;
        for (QAction* a : bar->actions()[0]->menu()->actions())
            project.push_back(a->isSeparator() ? "---" : Plain(a->text()));
        EXPECT_EQ(project, (std::vector<std::string>{"Open...", "About...", "About MUI...", "---", "Quit..."}));
        const std::pair<QString, QKeySequence> keys[] = {
            {"Open...", QKeySequence(Qt::CTRL | Qt::Key_O)},
            {"About...", QKeySequence(Qt::CTRL | Qt::Key_I)},
            {"About MUI...", QKeySequence(Qt::CTRL | Qt::Key_Period)},
            {"Quit...", QKeySequence(Qt::CTRL | Qt::Key_Q)},
            {"MUI...", QKeySequence(Qt::CTRL | Qt::Key_ssharp)},
        };
        for (const auto& [label, key] : keys) {
            QAction* action = MenuAction(label);
            ASSERT_NE(action, nullptr) << label.toStdString();
            EXPECT_EQ(action->shortcut(), key) << label.toStdString();
        }

        QLabel* label = nullptr;
        for (QLabel* l : Main()->findChildren<QLabel*>())
            if (l->text() == "Password")
                label = l;
        ASSERT_NE(label, nullptr);
        auto* password = InMain<QLineEdit>();
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        auto* list = InMain<QAbstractItemView>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->model()->rowCount(), 3);
        EXPECT_EQ(list->model()->index(1, 0).data().toString(), "docs/b.txt");
        EXPECT_NE(list->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_NE(UnpackButtonWidget(), nullptr);
        EXPECT_EQ(TextAttr(StatusLine, MUIA_Text_Contents), "");
        // Top to bottom: password row, list, button, status line.
        QWidget* main = Main();
        auto y = [main](QWidget* w) { return w->mapTo(main, QPoint(0, 0)).y(); };
        EXPECT_LT(y(password), y(list));
        EXPECT_LT(y(list), y(UnpackButtonWidget()));
        EXPECT_LT(label->mapTo(main, QPoint(0, 0)).x(), password->mapTo(main, QPoint(0, 0)).x());
    }).Do("quit", Break);
    script.Start();
    EXPECT_EQ(Run(DataDir + "/plain.zip"), 1);
    EXPECT_TRUE(script.finished());
}

struct WayOut {
    const char* what;
    void (*leave)();
};

const WayOut WaysOut[] = {
    {"the key of \"Quit...\"", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, 'Q')); }},
    {"the menu item \"Quit...\"", [] { EXPECT_TRUE(mui_testing::ChooseMenuItem(QuitItem())); }},
    {"the close gadget", [] { EXPECT_TRUE(mui_testing::CloseWindow(MainWindow)); }},
    {"the break signal", Break},
};

TEST_F(Application, EndsTheSameWayOnQuitCloseAndBreak)
{
    for (const WayOut& way : WaysOut) {
        SCOPED_TRACE(way.what);
        QPointer<QWidget> main;
        Script script;
        WaitForWindow(script)
            .Do("remember the window", [&main] { main = Main(); })
            .Do("leave", way.leave);
        script.Start();
        // Without an archive the window opens with an empty list.
        EXPECT_EQ(RunApplication(nullptr), 1);
        EXPECT_TRUE(script.finished());
        EXPECT_TRUE(main.isNull()) << "the window is disposed of";
        EXPECT_TRUE(qbx_test::VisibleTopLevels().empty());
        EXPECT_EQ(AppObject, nullptr);
        EXPECT_EQ(ControllerClassPtr, nullptr);
    }
}

TEST_F(Application, OpensWithAnEmptyListWithoutAnArchive)
{
    Script script;
    WaitForWindow(script).Do("look", [] { EXPECT_EQ(RowCount(), 0); }).Do("quit", Break);
    script.Start();
    EXPECT_EQ(RunApplication(nullptr), 1);
}

// As the menu's launcher starts it: one argument, empty.
TEST_F(Application, StartedWithAnEmptyPathSaysHowToOpenAnArchive)
{
    Script script;
    WaitForWindow(script)
        .Do("look", [] {
            EXPECT_EQ(RowCount(), 0);
            EXPECT_EQ(TextAttr(StatusLine, MUIA_Text_Contents), OpenHintText);
        })
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(Run(""), 1);
    EXPECT_TRUE(script.finished());
}

std::string ArchivePath()
{
    return static_cast<ControllerData*>(INST_DATA(ControllerClassPtr->mcc_Class, ControllerObject))->archivePath;
}

// Files dragged from a file manager onto the window, through the toolkit's
// input queue to the controller.
TEST_F(Application, ADroppedArchiveOpensAsOpenDoes)
{
    const std::string locked = DataDir + "/locked.zip";
    const std::string plain = DataDir + "/plain.zip";
    qbx_test::ScratchDir scratch;
    const std::string notes = scratch / "notes.txt";
    qbx_test::WriteFile(notes, "not an archive\n");
    Script script;
    WaitForWindow(script)
        .Do("drop two archives on the list", [&] {
            EXPECT_EQ(mui_testing::DropUrls(MainWindow, {"file://" + locked, "file://" + plain}, EntryList),
                      mui_testing::DropTaken::Copy);
        })
        .WaitFor("the first one's rows", [] { return RowCount() == 2; })
        .Do("it is the current archive", [&] { EXPECT_EQ(ArchivePath(), locked); })
        .Do("drop a text file on the password field", [&] {
            EXPECT_EQ(mui_testing::DropUrls(MainWindow, {"file://" + notes}, PasswordField),
                      mui_testing::DropTaken::Copy);
        })
        .WaitFor("the status line says why", [] {
            return TextAttr(StatusLine, MUIA_Text_Contents) == "Cannot read notes.txt: not a known archive";
        })
        .Do("the rows and their archive stay", [&] {
            EXPECT_EQ(RowCount(), 2);
            EXPECT_EQ(ArchivePath(), locked);
            EXPECT_EQ(TextAttr(PasswordField, MUIA_String_Contents), "") << "no path typed into the field";
        })
        .Do("a web address is refused", [] {
            EXPECT_EQ(mui_testing::DropUrls(MainWindow, {"https://example.org/pack.zip"}),
                      mui_testing::DropTaken::Refused);
        })
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(Run(plain), 1);
    EXPECT_TRUE(script.finished());
}

TEST_F(Application, UnpackStartsWhenTheButtonIsReleasedNotWhenPressed)
{
    Script script;
    WaitForWindow(script)
        .Do("press and hold", [] { EXPECT_TRUE(mui_testing::Press(UnpackButton)); })
        .Pause(300)
        .Do("nothing yet", [] { EXPECT_EQ(QApplication::activeModalWidget(), nullptr); })
        .Do("release", [] { EXPECT_TRUE(mui_testing::Release(UnpackButton)); })
        .WaitFor("the drawer requester", [] { return OpenRequester("Unpack dir...") != nullptr; })
        .Do("cancel it", [] { Key(OpenRequester("Unpack dir..."), Qt::Key_Escape); })
        .WaitFor("back in the window", BackInTheWindow)
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(Run(DataDir + "/plain.zip"), 1);
    EXPECT_TRUE(script.finished());
}

TEST_F(Application, OpenListsTheArchiveChosenInTheRequester)
{
    const std::string locked = DataDir + "/locked.zip";
    Script script;
    WaitForWindow(script)
        .Do("press the key of \"Open...\"", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, 'O')); })
        .WaitFor("the archive requester", [] { return OpenRequester("Open archive...") != nullptr; })
        .Do("choose", [locked] {
            qbx_test::RequesterAnswer::TypePath(locked)(*OpenRequester("Open archive..."));
        })
        .WaitFor("the new rows", [] { return RowCount() == 2; })
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(Run(DataDir + "/plain.zip"), 1);
    EXPECT_TRUE(script.finished());
}

TEST_F(Application, AboutOpensOneAboutWindowHoweverOftenItIsChosen)
{
    Script script;
    WaitForWindow(script)
        .Do("press the key of \"About...\"", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, 'I')); })
        .WaitFor("the about window", [] {
            IPTR open = 0;
            GetAttr(MUIA_Window_Open, AboutWindow, &open);
            return open != 0;
        })
        .Do("choose it again", [] { EXPECT_TRUE(mui_testing::ChooseMenuItem(AboutItem)); })
        .Pause(200)
        .Do("count", [] { EXPECT_EQ(qbx_test::VisibleTopLevels().size(), 2u); })
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(RunApplication(nullptr), 1);
    EXPECT_TRUE(script.finished());
}

TEST_F(Application, AboutMuiAndMuiSettingsOpenTheToolkitsOwnWindows)
{
    auto others = [] {
        std::vector<QWidget*> windows;
        for (QWidget* w : qbx_test::VisibleTopLevels())
            if (w != Main())
                windows.push_back(w);
        return windows;
    };
    Script script;
    WaitForWindow(script)
        .Do("press the key of \"About MUI...\"", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, '.')); })
        .WaitFor("the toolkit's about window", [others] { return others().size() == 1; })
        .Do("close it", [others] { others()[0]->close(); })
        .WaitFor("it is gone", [others] { return others().empty(); })
        .WaitFor("back in the window", BackInTheWindow)
        .Do("press the key of \"MUI...\"", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, 0xDF)); })
        .WaitFor("the toolkit's settings window", [others] { return others().size() == 1; })
        .Do("no requester came up", [] {
            EXPECT_EQ(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()), nullptr);
        })
        .Do("quit", Break);
    script.Start();
    EXPECT_EQ(RunApplication(nullptr), 1);
    EXPECT_TRUE(script.finished());
}

// Every file of the folder, with its contents.
std::vector<std::pair<std::string, std::string>> Contents(const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : qbx_test::FilesBelow(dir))
        files.emplace_back(name, qbx_test::ReadFile(dir / name));
    return files;
}

TEST_F(Application, RemembersThePasswordAcrossRunsAndShowsItMasked)
{
    Script first;
    WaitForWindow(first)
        .Do("type the password", [] { EXPECT_TRUE(mui_testing::Type(PasswordField, "s3cret")); })
        .Pause(300)
        .Do("quit", Break);
    first.Start();
    ASSERT_EQ(Run(DataDir + "/locked.zip"), 1);
    ASSERT_TRUE(first.finished());

    // Both stores hold it, and neither in the clear.
    const fs::path stores[] = {sandbox_.runtimeDir(), sandbox_.configDir()};
    for (const fs::path& store : stores) {
        SCOPED_TRACE(store.string());
        auto files = Contents(store);
        EXPECT_FALSE(files.empty());
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(bytes.find("s3cret"), std::string::npos) << name;
    }

    Script second;
    WaitForWindow(second)
        .Do("look at the field", [] {
            EXPECT_EQ(TextAttr(PasswordField, MUIA_String_Contents), "s3cret");
            EXPECT_TRUE(mui_testing::IsMasked(PasswordField));
            // What the field shows: one placeholder per character.
            QLineEdit* field = InMain<QLineEdit>();
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->displayText().size(), 6);
            EXPECT_FALSE(field->displayText().contains("s3cret"));
        })
        .Do("quit", Break);
    second.Start();
    EXPECT_EQ(Run(DataDir + "/locked.zip"), 1);
    EXPECT_TRUE(second.finished());
}

// The password is stored when the field is left or the window goes, not
// at every key: with the focus still in the field, the last value typed
// is kept however the loop ends.
TEST_F(Application, KeepsTheLastPasswordTypedHoweverTheLoopEnds)
{
    for (const WayOut& way : WaysOut) {
        SCOPED_TRACE(way.what);
        std::string typed;
        Script first;
        WaitForWindow(first)
            .Do("type", [way] { EXPECT_TRUE(mui_testing::Type(PasswordField, std::string("pw ") + way.what)); })
            .Pause(100)
            .Do("note what the field holds", [&typed] {
                typed = TextAttr(PasswordField, MUIA_String_Contents);
                EXPECT_EQ(mui_testing::FocusedObject(MainWindow), PasswordField);
            })
            .Do("leave", way.leave);
        first.Start();
        ASSERT_EQ(RunApplication(nullptr), 1);
        ASSERT_TRUE(first.finished());
        EXPECT_NE(typed.find(way.what), std::string::npos);

        Script second;
        WaitForWindow(second)
            .Do("look at the field", [&typed] { EXPECT_EQ(TextAttr(PasswordField, MUIA_String_Contents), typed); })
            .Do("quit", Break);
        second.Start();
        EXPECT_EQ(RunApplication(nullptr), 1);
        EXPECT_TRUE(second.finished());
    }
}

// Tab from the password to the list and on to "Unpack", Ctrl+A for every
// row, Space or Enter to press the button, the path typed into the
// requester, Ctrl+Q to leave.
TEST_F(Application, TheKeyboardAloneUnpacksEveryRow)
{
    const bool presses[] = {false, true};
    for (bool enter : presses) {
        SCOPED_TRACE(enter ? "Enter" : "Space");
        qbx_test::ScratchDir out;
        const std::string dest = out.path().string();
        Script script;
        WaitForWindow(script)
            .Do("Tab to the password field", [] {
                if (mui_testing::FocusedObject(MainWindow) != PasswordField)
                    mui_testing::Tab(MainWindow);
                EXPECT_EQ(mui_testing::FocusedObject(MainWindow), PasswordField);
            })
            .Do("type the password", [] {
                // The field may hold a remembered one: select it, type over it.
                Key(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(QApplication::focusWidget(), "quill");
            })
            .Do("Tab to the list", [] { EXPECT_EQ(mui_testing::Tab(MainWindow), EntryList); })
            .Do("select every row", [] { Key(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier); })
            .Pause(100)
            .Do("all are selected", [] { EXPECT_EQ(SelectedRows(), (std::vector<LONG>{0, 1})); })
            .Do("Tab to \"Unpack\"", [] { EXPECT_EQ(mui_testing::Tab(MainWindow), UnpackButton); })
            .Do("press it", [enter] { EXPECT_TRUE(mui_testing::PressKey(MainWindow, enter)); })
            .WaitFor("the drawer requester", [] { return OpenRequester("Unpack dir...") != nullptr; })
            .Do("type the destination", [dest] {
                qbx_test::RequesterAnswer::TypePath(dest)(*OpenRequester("Unpack dir..."));
            })
            .WaitFor("back in the window", BackInTheWindow)
            .Pause(100)
            .Do("quit", [] { EXPECT_TRUE(mui_testing::CommandKey(MainWindow, 'Q')); });
        script.Start();
        EXPECT_EQ(Run(DataDir + "/locked.zip"), 1);
        EXPECT_TRUE(script.finished());
        std::string x, y;
        for (int i = 0; i < 40; ++i)
            x += "x-ray\n", y += "yankee\n";
        EXPECT_EQ(Contents(out.path()),
                  (std::vector<std::pair<std::string, std::string>>{{"x.txt", x}, {"y.txt", y}}));
    }
}

// An archive whose directory is encrypted, as a person meets it: the
// status line asks for the password; typed and confirmed with Return, it
// lists the rows, which unpack. Started again, the remembered password
// lists it at once. locked.zip stands for such an archive: the library
// answers XADERR_PASSWORD to any password but "quill".
TEST_F(Application, AnEncryptedDirectoryListsOnceItsPasswordIsConfirmed)
{
    const std::string locked = DataDir + "/locked.zip";
    archive_test::XadSpy spy;
    spy.lockDirectory(locked, "quill");
    qbx_test::ScratchDir out;
    const std::string dest = out.path().string();
    Script first;
    WaitForWindow(first)
        .WaitFor("the status line asks for a password", [] {
            return TextAttr(StatusLine, MUIA_Text_Contents) == "Cannot read locked.zip: password needed";
        })
        .Do("no rows yet", [] { EXPECT_EQ(RowCount(), 0); })
        .Do("type the password and press Return", [] {
            if (mui_testing::FocusedObject(MainWindow) != PasswordField)
                mui_testing::Tab(MainWindow);
            ASSERT_EQ(mui_testing::FocusedObject(MainWindow), PasswordField);
            QTest::keyClicks(QApplication::focusWidget(), "quill");
            Key(QApplication::focusWidget(), Qt::Key_Return);
        })
        .WaitFor("the rows", [] { return RowCount() == 2; })
        .Do("the request is gone", [] { EXPECT_EQ(TextAttr(StatusLine, MUIA_Text_Contents), ""); })
        .Do("select every row and press \"Unpack\"", [] {
            DoMethod(EntryList, MUIM_List_Select, MUIV_List_Select_All, MUIV_List_Select_On, nullptr);
            EXPECT_TRUE(mui_testing::Press(UnpackButton));
            EXPECT_TRUE(mui_testing::Release(UnpackButton));
        })
        .WaitFor("the drawer requester", [] { return OpenRequester("Unpack dir...") != nullptr; })
        .Do("type the destination", [dest] {
            qbx_test::RequesterAnswer::TypePath(dest)(*OpenRequester("Unpack dir..."));
        })
        .WaitFor("back in the window", BackInTheWindow)
        .Do("quit", Break);
    first.Start();
    ASSERT_EQ(Run(locked), 1);
    ASSERT_TRUE(first.finished());
    EXPECT_EQ(qbx_test::FilesBelow(out.path()), (std::vector<std::string>{"x.txt", "y.txt"}));

    Script second;
    WaitForWindow(second)
        .WaitFor("the rows at once", [] { return RowCount() == 2; })
        .Do("nothing asked", [] { EXPECT_EQ(TextAttr(StatusLine, MUIA_Text_Contents), ""); })
        .Do("quit", Break);
    second.Start();
    EXPECT_EQ(Run(locked), 1);
    EXPECT_TRUE(second.finished());
}

}  // namespace

namespace {

// Runs `body` in a child (the death test's own re-run of this test) with
// standard output sent to a file that the parent reads afterwards.
class ChildOutput {
public:
    ChildOutput()
    {
        // The child runs the test again from the top: it finds the file in
        // the environment that it inherits.
        if (!std::getenv("QBX_TEST_APP_STDOUT"))
            setenv("QBX_TEST_APP_STDOUT", (scratch_.path() / "stdout.txt").c_str(), 1);
        path_ = std::getenv("QBX_TEST_APP_STDOUT");
    }
    ~ChildOutput() { unsetenv("QBX_TEST_APP_STDOUT"); }
    // In the child: standard output goes to the file.
    bool Redirect() const { return std::freopen(path_.c_str(), "w", stdout) != nullptr; }
    std::string Read() const { return qbx_test::ReadFile(path_); }

private:
    qbx_test::ScratchDir scratch_;
    fs::path path_;
};

TEST(ApplicationFailure, WithoutTheCustomClassFailsWithItsMessageAndExitCode20)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChildOutput out;
    EXPECT_EXIT(
        {
            if (!out.Redirect())
                std::_Exit(2);
            mui_testing::FailNextCustomClass();
            (void)RunApplication(nullptr);
            std::_Exit(3);  // Fail does not return
        },
        ::testing::ExitedWithCode(20), "");
    EXPECT_EQ(out.Read(), "Could not create custom class.\n");
}

// Without a display no window can be made: the application object's
// creation fails, which is how the failure of any object below it shows.
TEST(ApplicationFailure, ReportsThatTheAppCannotBeMadeAndAnswers0)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChildOutput out;
    EXPECT_EXIT(
        {
            unsetenv("QT_QPA_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            if (!out.Redirect())
                std::_Exit(2);
            LONG result = RunApplication(nullptr);
            std::fflush(stdout);
            std::_Exit(result == 0 && ControllerClassPtr == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(out.Read(), "I can't create the app!\n");
}

}  // namespace
