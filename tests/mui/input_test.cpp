// What the user does reaches the program inside MUIM_Application_NewInput:
// buttons, the close gadget, menus and their command keys, typing, the
// keyboard alone; Wait blocks in Qt until input or the break signal.
#include <csignal>
#include <set>
#include <thread>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include "exec/exec.h"
#include "mui/detail/menustrip.h"
#include "mui/detail/string.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

class Input : public ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        m_ = BuildMainWindow();
        ASSERT_NE(m_.app, nullptr);
        SetAttrs(m_.window, MUIA_Window_Open, TRUE, TAG_DONE);
        mui_testing::ProcessEvents();
    }
    void TearDown() override
    {
        MUI_DisposeObject(m_.app);
        ToolkitTest::TearDown();
    }

    IPTR Pressed()
    {
        IPTR value = 0;
        GetAttr(MUIA_Pressed, m_.button, &value);
        return value;
    }

    MainWindow m_;
};

TEST_F(Input, TheButtonIsPressedOnPressAndReleasedOnRelease)
{
    DoMethod(m_.button, MUIM_Notify, MUIA_Pressed, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Other, MUIV_TriggerValue);
    DoMethod(m_.button, MUIM_Notify, MUIA_Pressed, FALSE, m_.spy, 2, MUIM_Spy_Hit, 0);

    ASSERT_TRUE(mui_testing::Press(m_.button));
    EXPECT_TRUE(SpyLog().empty()) << "input waits for NewInput";
    EXPECT_TRUE(DrainInput(m_.app).empty());
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Other, 1}}));
    EXPECT_EQ(Pressed(), 1u);
    // Held down, nothing more happens.
    DrainInput(m_.app);
    EXPECT_EQ(SpyLog().size(), 1u);

    ASSERT_TRUE(mui_testing::Release(m_.button));
    DrainInput(m_.app);
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Other, 1}, {MUIM_Spy_Other, 0}, {MUIM_Spy_Hit, 0}}));
    EXPECT_EQ(Pressed(), 0u);
}

TEST_F(Input, TheCloseGadgetRequestsTheCloseAndLeavesTheWindowOpen)
{
    DoMethod(m_.window, MUIM_Notify, MUIA_Window_CloseRequest, TRUE, m_.app, 2, MUIM_Application_ReturnID,
             MUIV_Application_ReturnID_Quit);
    ASSERT_TRUE(mui_testing::CloseWindow(m_.window));
    EXPECT_EQ(DrainInput(m_.app), (std::vector<IPTR>{static_cast<IPTR>(MUIV_Application_ReturnID_Quit)}));
    IPTR open = 0;
    GetAttr(MUIA_Window_Open, m_.window, &open);
    EXPECT_EQ(open, static_cast<IPTR>(TRUE)) << "the program closes it";
    EXPECT_TRUE(mui_testing::IsShown(m_.window));
}

struct MenuCase {
    unsigned char key;
    IPTR udata;
};

TEST_F(Input, MenuCommandKeysGiveTheItemsUserValues)
{
    const MenuCase cases[] = {
        {'O', kOpen},
        {'i', kAbout},
        {'.', kAboutToolkit},
        {0xDF, kSettings},
        {'M', kSettings},  // beside ß, a key that every keyboard layout has
        {'Q', static_cast<IPTR>(MUIV_Application_ReturnID_Quit)},
    };
    std::set<Object*> watched;
    for (const MenuCase& c : cases) {
        auto* item = reinterpret_cast<Object*>(DoMethod(m_.strip, MUIM_FindUData, c.udata));
        ASSERT_NE(item, nullptr);
        if (watched.insert(item).second)
            DoMethod(item, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Hit,
                     MUIV_TriggerValue);
        SpyLog().clear();
        ASSERT_TRUE(mui_testing::CommandKey(m_.window, c.key));
        EXPECT_EQ(DrainInput(m_.app), (std::vector<IPTR>{c.udata})) << "key " << int(c.key);
        EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Hit, reinterpret_cast<IPTR>(item)}})) << int(c.key);
    }
}

// Alt and the first free letter of a menu's title open that menu, from
// the password field too; Alt and a letter never type into the field.
TEST_F(Input, AltAndALetterOpensItsMenuAndTypesNothing)
{
    QLineEdit* edit = mui::StringOf(m_.password)->edit;
    edit->setFocus();
    mui_testing::ProcessEvents();
    const QList<QAction*> menus = mui::MenuBarOf(m_.strip)->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "&Project");
    EXPECT_EQ(menus[1]->text(), "&Settings");

    struct Case {
        Qt::Key key;
        QMenu* opens;
    };
    const Case cases[] = {{Qt::Key_P, menus[0]->menu()}, {Qt::Key_S, menus[1]->menu()}, {Qt::Key_X, nullptr}};
    for (const Case& c : cases) {
        QTest::keyClick(edit, c.key, Qt::AltModifier);
        mui_testing::ProcessEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), c.opens) << QKeySequence(c.key).toString().toStdString();
        if (QWidget* popup = QApplication::activePopupWidget()) {
            QTest::keyClick(popup, Qt::Key_Escape);
            mui_testing::ProcessEvents();
        }
        if (QApplication::activePopupWidget())  // Escape leaves the menu bar, then the menu
            QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    }
    DrainInput(m_.app);
    EXPECT_EQ(edit->text(), "");
    IPTR contents = 0;
    GetAttr(MUIA_String_Contents, m_.password, &contents);
    EXPECT_STREQ(reinterpret_cast<const char*>(contents), "");
}

TEST_F(Input, ChoosingAMenuItemGivesItsUserValue)
{
    auto* open = reinterpret_cast<Object*>(DoMethod(m_.strip, MUIM_FindUData, kOpen));
    DoMethod(open, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Hit, 5);
    ASSERT_TRUE(mui_testing::ChooseMenuItem(open));
    EXPECT_EQ(DrainInput(m_.app), (std::vector<IPTR>{kOpen}));
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Hit, 5}}));
}

TEST_F(Input, TypingSetsThePasswordContentsKeyByKey)
{
    DoMethod(m_.password, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Text,
             MUIV_TriggerValue);
    ASSERT_TRUE(mui_testing::Type(m_.password, "pw\xC3\xA4"));  // "pwä"
    DrainInput(m_.app);
    EXPECT_EQ(SpyTexts(), (std::vector<std::string>{"p", "pw", "pw\xC3\xA4"}));
    IPTR contents = 0;
    GetAttr(MUIA_String_Contents, m_.password, &contents);
    EXPECT_STREQ(reinterpret_cast<const char*>(contents), "pw\xC3\xA4");
    EXPECT_EQ(mui_testing::ShownText(m_.password), "pw\xC3\xA4");
    EXPECT_TRUE(mui_testing::IsMasked(m_.password));
}

// Return confirms the field: MUIA_String_Acknowledge carries its text,
// each time Return is pressed, the same text again included.
TEST_F(Input, ReturnInTheFieldAcknowledgesItsText)
{
    DoMethod(m_.password, MUIM_Notify, MUIA_String_Acknowledge, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Text,
             MUIV_TriggerValue);
    ASSERT_TRUE(mui_testing::Type(m_.password, "pw"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    DrainInput(m_.app);
    EXPECT_EQ(SpyTexts(), (std::vector<std::string>{"pw", "pw"}));
}

TEST_F(Input, TheWindowWorksFromTheKeyboardAlone)
{
    for (int i = 0; i < 3; ++i)
        DoMethod(m_.list, MUIM_List_InsertSingle, "row", MUIV_List_Insert_Bottom);
    mui_testing::ProcessEvents();
    DoMethod(m_.button, MUIM_Notify, MUIA_Pressed, FALSE, m_.spy, 2, MUIM_Spy_Hit, 0);

    EXPECT_EQ(mui_testing::FocusedObject(m_.window), m_.password);
    EXPECT_EQ(mui_testing::Tab(m_.window), m_.list);
    ASSERT_TRUE(mui_testing::SelectAll(m_.list));
    LONG pos = MUIV_List_NextSelected_Start;
    std::vector<LONG> selected;
    for (;;) {
        DoMethod(m_.list, MUIM_List_NextSelected, &pos);
        if (pos == MUIV_List_NextSelected_End)
            break;
        selected.push_back(pos);
    }
    EXPECT_EQ(selected, (std::vector<LONG>{0, 1, 2}));
    EXPECT_EQ(mui_testing::Tab(m_.window), m_.button);

    ASSERT_TRUE(mui_testing::PressKey(m_.window, /*enter=*/false));
    DrainInput(m_.app);
    EXPECT_EQ(SpyLog().size(), 1u) << "Space presses the button";
    ASSERT_TRUE(mui_testing::PressKey(m_.window, /*enter=*/true));
    DrainInput(m_.app);
    EXPECT_EQ(SpyLog().size(), 2u) << "Enter presses the button";
    EXPECT_EQ(mui_testing::Tab(m_.window), m_.password) << "round to the start";
}

// The program's event loop: NewInput, and Wait on what it asks for and the
// break signal, until an identifier other than 0 comes or the break.
IPTR RunLoop(Object* app, ULONG* broke)
{
    // A guard in case nothing ever comes.
    QTimer::singleShot(10000, [] { Signal(FindTask(nullptr), SIGBREAKF_CTRL_C); });
    ULONG sigs = 0;
    for (;;) {
        if (IPTR id = DoMethod(app, MUIM_Application_NewInput, &sigs))
            return id;
        if (sigs) {
            sigs = Wait(sigs | SIGBREAKF_CTRL_C);
            if (sigs & SIGBREAKF_CTRL_C) {
                *broke = sigs;
                return 0;
            }
        }
    }
}

TEST_F(Input, WaitBlocksInQtUntilTheUserActs)
{
    DoMethod(m_.button, MUIM_Notify, MUIA_Pressed, FALSE, m_.app, 2, MUIM_Application_ReturnID, 9);
    QTimer::singleShot(30, [this] { mui_testing::Click(m_.button); });
    ULONG broke = 0;
    EXPECT_EQ(RunLoop(m_.app, &broke), 9u);
    EXPECT_EQ(broke, 0u);
}

TEST_F(Input, WaitReturnsOnTheBreakSignalFromSigint)
{
    ExecInstallBreakHandlers();
    std::thread interrupt([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGINT);
    });
    ULONG broke = 0;
    EXPECT_EQ(RunLoop(m_.app, &broke), 0u);
    interrupt.join();
    EXPECT_EQ(broke & SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_C);
}

}  // namespace
}  // namespace toolkit_test
