// The toolkit's classes: made by name, custom subclasses, attributes that
// round-trip and show in their widgets, ownership and failing creation.
#include <cstring>

#include <QAction>
#include <QBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeView>

#include "mui/detail/area.h"
#include "mui/detail/group.h"
#include "mui/detail/list.h"
#include "mui/detail/menuitem.h"
#include "mui/detail/menustrip.h"
#include "mui/detail/window.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

using Objects = ToolkitTest;

// Reads one attribute and fails the test when the object does not know it. The start value is
// conspicuous, so an attribute left unwritten is not mistaken for 0 or FALSE.
IPTR Get(Object* obj, ULONG attr)
{
    IPTR value = 0xDEADBEEF;
    EXPECT_TRUE(GetAttr(attr, obj, &value)) << std::hex << attr;
    return value;
}

// A null text becomes a marker, as building a std::string from a null pointer is undefined.
std::string GetText(Object* obj, ULONG attr)
{
    auto* text = reinterpret_cast<const char*>(Get(obj, attr));
    return text ? text : "(null)";
}

// Fits only objects that have area data, such as gadgets and groups; windows are reached through
// WindowWidgetOf instead.
QWidget* WidgetOf(Object* obj)
{
    return mui::AreaOf(obj)->widget;
}

TEST_F(Objects, EveryClassIsMadeByItsName)
{
    // The number of live objects is taken first and compared at the end, so an object left over
    // from a creation or a failed one shows up.
    ULONG before = LiveObjects();
    for (const char* name : {MUIC_Notify, MUIC_Family, MUIC_Application, MUIC_Window, MUIC_Area, MUIC_Group,
                             MUIC_Text, MUIC_String, MUIC_List, MUIC_Listview, MUIC_Menustrip, MUIC_Menu,
                             MUIC_Menuitem, MUIC_Aboutbox}) {
        Object* obj = MUI_NewObject(name, TAG_DONE);
        ASSERT_NE(obj, nullptr) << name;
        // Compared as text, since the class ID need not be the same pointer as the name asked for.
        EXPECT_STREQ(OCLASS(obj)->cl_ID, name);
        MUI_DisposeObject(obj);
    }
    EXPECT_EQ(MUI_NewObject("NoSuchClass.mui", TAG_DONE), nullptr);
    EXPECT_EQ(LiveObjects(), before);
}

// Serves as the instance data of the custom class below; its size is what the class is created
// with.
struct ControllerData {
    ULONG reserved;
    char path[152];
};

// Like a program's controller: everything goes to the superclass.
IPTR PassThrough(IClass* cl, Object* obj, Msg msg)
{
    // With no method handled here, whatever a test object answers comes from the toolkit's
    // superclass.
    return DoSuperMethodA(cl, obj, msg);
}

TEST_F(Objects, CustomAreaSubclassAnswersTheAreaMethods)
{
    // The superclass is given by name, so the parameter for a custom superclass stays null.
    MUI_CustomClass* mcc = MUI_CreateCustomClass(nullptr, MUIC_Area, nullptr, sizeof(ControllerData), PassThrough);
    ASSERT_NE(mcc, nullptr);
    EXPECT_EQ(mcc->mcc_Super, FindClass(MUIC_Area));
    ASSERT_NE(mcc->mcc_Class, nullptr);

    Object* obj = NewObject(mcc->mcc_Class, nullptr, MUIA_Background, MUII_GroupBack, 0x8042A9C7, 0,
                            MUIA_FillArea, TRUE, MUIA_ShowMe, FALSE, TAG_DONE);
    ASSERT_NE(obj, nullptr);
    // Instance data belongs to one class within the object, so it is looked up with the class as
    // well as the object. It has to be zeroed for a new object, as the dispatcher sets nothing up
    // itself.
    auto* data = static_cast<ControllerData*>(INST_DATA(mcc->mcc_Class, obj));
    ControllerData zero{};
    EXPECT_EQ(std::memcmp(data, &zero, sizeof zero), 0);
    EXPECT_EQ(Get(obj, MUIA_ShowMe), static_cast<IPTR>(FALSE));
    EXPECT_EQ(Get(obj, MUIA_FillArea), static_cast<IPTR>(TRUE));

    // Starting from -1 makes the later check for at least 0 prove that the method filled in the
    // width. The sizes must then come out ordered: minimum, default, maximum.
    MUI_MinMax mm{-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(DoMethod(obj, MUIM_AskMinMax, &mm), 0u);
    EXPECT_GE(mm.MinWidth, 0);
    EXPECT_LE(mm.MinWidth, mm.DefWidth);
    EXPECT_LE(mm.DefWidth, mm.MaxWidth);
    EXPECT_LE(mm.MaxWidth, MUI_MAXMAX);
    EXPECT_LE(mm.MinHeight, mm.DefHeight);
    EXPECT_LE(mm.DefHeight, mm.MaxHeight);
    // Drawing is asked for before the object is in any window, and has to cope with that.
    EXPECT_EQ(DoMethod(obj, MUIM_Draw, MADF_DRAWOBJECT), 0u);

    // Set up by its window: _window is the open window's, then none again.
    Object* win = MUI_NewObject(MUIC_Window, MUIA_Window_RootObject,
                                MUI_NewObject(MUIC_Group, MUIA_Group_Child, obj, TAG_DONE), TAG_DONE);
    ASSERT_NE(win, nullptr);
    // Being in a window's tree is not enough: the pointer is set only while that window is open.
    EXPECT_EQ(_window(obj), nullptr);
    SetAttrs(win, MUIA_Window_Open, TRUE, TAG_DONE);
    ASSERT_NE(_window(obj), nullptr);
    EXPECT_EQ(_window(obj), reinterpret_cast<Window*>(Get(win, MUIA_Window_Window)));
    EXPECT_EQ(_win(obj), win);
    // Opening the window does not override the object's own wish to stay hidden.
    EXPECT_FALSE(WidgetOf(obj)->isVisible());  // MUIA_ShowMe FALSE
    SetAttrs(win, MUIA_Window_Open, FALSE, TAG_DONE);
    EXPECT_EQ(_window(obj), nullptr);

    // A class with living objects refuses deletion and stays usable, so the same pointer can be
    // passed again once the window has taken the object with it.
    EXPECT_FALSE(MUI_DeleteCustomClass(mcc)) << "its object still exists";
    MUI_DisposeObject(win);
    EXPECT_TRUE(MUI_DeleteCustomClass(mcc));
}

TEST_F(Objects, CustomClassNeedsAToolkitSuperclass)
{
    // The root class does exist, but it is no toolkit class, so it is refused just like an unknown
    // name.
    EXPECT_EQ(MUI_CreateCustomClass(nullptr, "rootclass", nullptr, 4, PassThrough), nullptr);
    EXPECT_EQ(MUI_CreateCustomClass(nullptr, "NoSuchClass.mui", nullptr, 4, PassThrough), nullptr);
    MUI_CustomClass* text = MUI_CreateCustomClass(nullptr, MUIC_Text, nullptr, 8, PassThrough);
    ASSERT_NE(text, nullptr);
    // A custom class of a custom class.
    MUI_CustomClass* sub = MUI_CreateCustomClass(nullptr, nullptr, text, 8, PassThrough);
    ASSERT_NE(sub, nullptr);
    // The text passes through two pass-through dispatchers on its way to the toolkit's text class,
    // which must still find its own data in the larger object.
    Object* obj = NewObject(sub->mcc_Class, nullptr, MUIA_Text_Contents, "deep", TAG_DONE);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(GetText(obj, MUIA_Text_Contents), "deep");
    EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(obj))->text(), "deep");
    MUI_DisposeObject(obj);
    // Deletion has to go from the subclass up. The refused call leaves the class intact, so the
    // last line can delete it.
    EXPECT_FALSE(MUI_DeleteCustomClass(text)) << "a subclass still exists";
    EXPECT_TRUE(MUI_DeleteCustomClass(sub));
    EXPECT_TRUE(MUI_DeleteCustomClass(text));
}

TEST_F(Objects, GadgetAttributesRoundTripAndShow)
{
    Object* text = MUI_NewObject(MUIC_Text, MUIA_Frame, MUIV_Frame_Text, MUIA_Background, MUII_TextBack, TAG_DONE);
    Object* string = MUI_NewObject(MUIC_String, MUIA_String_Secret, TRUE, MUIA_ObjectID, 7, TAG_DONE);
    Object* plain = MUI_NewObject(MUIC_String, MUIA_String_Contents, "visible", TAG_DONE);
    Object* area = MUI_NewObject(MUIC_Area, MUIA_Disabled, TRUE, TAG_DONE);
    Object* row = MUI_NewObject(MUIC_Group, MUIA_Group_Horiz, TRUE, MUIA_Frame, MUIV_Frame_Group,
                                MUIA_Background, MUII_GroupBack, MUIA_Group_Child, text, MUIA_Group_Child, string,
                                MUIA_Group_Child, plain, MUIA_Group_Child, area, TAG_DONE);
    // A group fails when a child is null, so this one check covers the four gadgets made above.
    ASSERT_NE(row, nullptr);

    SetAttrs(text, MUIA_Text_Contents, "status", TAG_DONE);
    EXPECT_EQ(GetText(text, MUIA_Text_Contents), "status");
    EXPECT_EQ(Get(text, MUIA_Frame), MUIV_Frame_Text);
    EXPECT_EQ(Get(text, MUIA_Background), MUII_TextBack);
    auto* label = qobject_cast<QLabel*>(WidgetOf(text));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "status");
    // The frame and background kinds are kept as attributes and also mapped to Qt: a text frame
    // becomes a panel, the text background the base colour role.
    EXPECT_EQ(label->frameShape(), QFrame::Panel);
    EXPECT_EQ(label->backgroundRole(), QPalette::Base);

    SetAttrs(string, MUIA_String_Contents, "hunter2", TAG_DONE);
    EXPECT_EQ(GetText(string, MUIA_String_Contents), "hunter2");
    EXPECT_EQ(Get(string, MUIA_ObjectID), 7u);
    auto* edit = qobject_cast<QLineEdit*>(WidgetOf(string));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "hunter2");
    // Secret changes how the field is displayed, not what it holds; the program still reads the
    // text back in full.
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(qobject_cast<QLineEdit*>(WidgetOf(plain))->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(qobject_cast<QLineEdit*>(WidgetOf(plain))->text(), "visible");

    EXPECT_EQ(Get(area, MUIA_Disabled), static_cast<IPTR>(TRUE));
    EXPECT_FALSE(WidgetOf(area)->isEnabled());
    SetAttrs(area, MUIA_Disabled, FALSE, TAG_DONE);
    EXPECT_TRUE(WidgetOf(area)->isEnabled());

    EXPECT_EQ(Get(row, MUIA_Group_Horiz), static_cast<IPTR>(TRUE));
    EXPECT_EQ(mui::GroupOf(row)->layout->direction(), QBoxLayout::LeftToRight);
    // Each child takes one place in the layout, so nothing else, such as a spacer, may be added to
    // it.
    EXPECT_EQ(mui::GroupOf(row)->layout->count(), 4);
    EXPECT_EQ(qobject_cast<QFrame*>(WidgetOf(row))->frameShape(), QFrame::Box);
    EXPECT_EQ(Get(text, MUIA_Parent), reinterpret_cast<IPTR>(row));
    // The row owns its four children, so they must not be disposed separately.
    MUI_DisposeObject(row);
}

TEST_F(Objects, TextsAreEightBitAndComeBackAsGiven)
{
    // The literal is split before the e because a hex escape takes in as many hex digits as
    // follow, and e is one of them.
    const char latin1[] = "Gr\xFC\xDF" "e";        // not UTF-8: shown as ISO 8859-1
    const char utf8[] = "Gr\xC3\xBC\xC3\x9F" "e";  // UTF-8
    Object* a = MUI_NewObject(MUIC_Text, MUIA_Text_Contents, latin1, TAG_DONE);
    Object* b = MUI_NewObject(MUIC_Text, MUIA_Text_Contents, utf8, TAG_DONE);
    ASSERT_TRUE(a && b);
    // Both spellings reach the label as the same text, yet each object hands back exactly the
    // bytes it was given.
    EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(a))->text(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(b))->text(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(GetText(a, MUIA_Text_Contents), latin1);
    EXPECT_EQ(GetText(b, MUIA_Text_Contents), utf8);
    // Never markup: an entry name is shown as it is.
    SetAttrs(a, MUIA_Text_Contents, "<b>bold</b>", TAG_DONE);
    // Qt labels guess the format by default and would render this text in bold; plain text is
    // therefore set explicitly.
    EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(a))->textFormat(), Qt::PlainText);
    MUI_DisposeObject(a);
    MUI_DisposeObject(b);
}

TEST_F(Objects, AHandedOutTextStaysAsItWasWhileTheProgramWorks)
{
    Object* field = MUI_NewObject(MUIC_String, MUIA_String_Contents, "first", TAG_DONE);
    ASSERT_NE(field, nullptr);
    IPTR held = 0;
    GetAttr(MUIA_String_Contents, field, &held);
    // The pointer obtained above must survive this set, so the new value cannot simply overwrite
    // or free the old buffer.
    SetAttrs(field, MUIA_String_Contents, "a much longer second value that needs a new buffer", TAG_DONE);
    EXPECT_STREQ(reinterpret_cast<const char*>(held), "first");
    EXPECT_EQ(GetText(field, MUIA_String_Contents), "a much longer second value that needs a new buffer");
    MUI_DisposeObject(field);
}

TEST_F(Objects, WindowAttributesRoundTrip)
{
    MainWindow m = BuildMainWindow("Round trip");
    ASSERT_NE(m.app, nullptr);
    EXPECT_EQ(GetText(m.window, MUIA_Window_Title), "Round trip");
    EXPECT_EQ(GetText(m.window, MUIA_Window_ID), "ToolkitTest01");
    EXPECT_EQ(Get(m.window, MUIA_Window_Menustrip), reinterpret_cast<IPTR>(m.strip));
    EXPECT_EQ(Get(m.window, MUIA_Window_CloseGadget), static_cast<IPTR>(TRUE));
    EXPECT_EQ(Get(m.window, MUIA_Window_Open), static_cast<IPTR>(FALSE));
    // Before the window is first opened there is no Window structure to hand out, so the attribute
    // is 0.
    EXPECT_EQ(Get(m.window, MUIA_Window_Window), 0u);
    QWidget* w = mui::WindowWidgetOf(m.window);
    EXPECT_EQ(w->windowTitle(), "Round trip");

    SetAttrs(m.window, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_EQ(Get(m.window, MUIA_Window_Open), static_cast<IPTR>(TRUE));
    EXPECT_TRUE(w->isVisible());
    // Visibility is checked inside the window as well: the password field appears with it, while
    // the spy stays hidden.
    EXPECT_TRUE(mui::AreaOf(m.password)->widget->isVisible());
    EXPECT_FALSE(mui::AreaOf(m.spy)->widget->isVisible());
    SetAttrs(m.window, MUIA_Window_Title, "Renamed", TAG_DONE);
    EXPECT_EQ(w->windowTitle(), "Renamed");
    // Window and application are found from a gadget deep in the tree, by attribute and by macro.
    EXPECT_EQ(Get(m.password, MUIA_WindowObject), reinterpret_cast<IPTR>(m.window));
    EXPECT_EQ(Get(m.password, MUIA_ApplicationObject), reinterpret_cast<IPTR>(m.app));
    EXPECT_EQ(_app(m.list), m.app);

    // The application's texts.
    EXPECT_EQ(GetText(m.app, MUIA_Application_Title), "Round trip");
    EXPECT_EQ(GetText(m.app, MUIA_Application_Author), "A. Author");
    EXPECT_EQ(GetText(m.app, MUIA_Application_Description), "A toolkit under test");

    DoMethod(m.about, MUIM_Set, MUIA_Window_Open, TRUE);
    // The about window opens independently of the main one, which is closed next without disposing
    // anything.
    EXPECT_TRUE(mui::WindowWidgetOf(m.about)->isVisible());
    SetAttrs(m.window, MUIA_Window_Open, FALSE, TAG_DONE);
    EXPECT_FALSE(w->isVisible());
    MUI_DisposeObject(m.app);
}

TEST_F(Objects, TheApplicationFailsWhenAChildFailedAndReleasesTheRest)
{
    ULONG before = LiveObjects();
    // The children are built before the application that receives them. When it fails the caller
    // has no pointer to dispose through, so the failing creation must release what it was handed.
    MainWindow m = BuildMainWindow("Fails", /*failChild=*/true);
    EXPECT_EQ(m.app, nullptr);
    EXPECT_EQ(LiveObjects(), before) << "every object made for the tree is released";
}

TEST_F(Objects, ContainersFailOnANullChild)
{
    ULONG before = LiveObjects();
    Object* text = MUI_NewObject(MUIC_Text, TAG_DONE);
    // The valid child comes before the null one, so the group already has something to release
    // when it fails. The text must not be used after this call.
    EXPECT_EQ(MUI_NewObject(MUIC_Group, MUIA_Group_Child, text, MUIA_Group_Child, nullptr, TAG_DONE), nullptr);
    Object* strip = MUI_MakeObject(MUIO_MenustripNM, kMenu, 0);
    // The window takes the menu strip over even though it then fails for want of a root object.
    EXPECT_EQ(MUI_NewObject(MUIC_Window, MUIA_Window_Menustrip, strip, MUIA_Window_RootObject, nullptr, TAG_DONE),
              nullptr);
    EXPECT_EQ(MUI_NewObject(MUIC_Listview, MUIA_Listview_List, nullptr, TAG_DONE), nullptr);
    Object* win = MUI_NewObject(MUIC_Window, TAG_DONE);
    EXPECT_EQ(MUI_NewObject(MUIC_Application, MUIA_Application_Window, win, MUIA_Application_Window, nullptr,
                            TAG_DONE),
              nullptr);
    // One count covers the four failures: the text, the strip and the window passed in are gone,
    // as are the half-made containers.
    EXPECT_EQ(LiveObjects(), before);
}

TEST_F(Objects, DisposingTheApplicationReleasesEveryObject)
{
    ULONG before = LiveObjects();
    MainWindow m = BuildMainWindow();
    ASSERT_NE(m.app, nullptr);
    // Makes sure the tree really shows up in the count; otherwise the equality at the end would
    // prove nothing.
    EXPECT_GT(LiveObjects(), before + 15);
    // The window is opened and given a row first, so that release is tested from a working state
    // and not just from a freshly built one.
    SetAttrs(m.window, MUIA_Window_Open, TRUE, TAG_DONE);
    DoMethod(m.list, MUIM_List_InsertSingle, "row", MUIV_List_Insert_Bottom);
    MUI_DisposeObject(m.app);
    EXPECT_EQ(LiveObjects(), before);
}

TEST_F(Objects, MadeObjectsAreLabelsButtonsAndMenus)
{
    Object* label = MUI_MakeObject(MUIO_Label, "Password", 0);
    Object* button = MUI_MakeObject(MUIO_Button, "Unpack");
    ASSERT_TRUE(label && button);
    EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(label))->text(), "Password");
    auto* push = qobject_cast<QPushButton*>(WidgetOf(button));
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->text(), "Unpack");
    EXPECT_EQ(Get(button, MUIA_InputMode), MUIV_InputMode_RelVerify);
    // A made button must also be reachable by the Tab key.
    EXPECT_TRUE(push->focusPolicy() & Qt::TabFocus);
    MUI_DisposeObject(label);
    MUI_DisposeObject(button);

    Object* strip = MUI_MakeObject(MUIO_MenustripNM, kMenu, MUIO_MenustripNM_CommandKeyCheck);
    ASSERT_NE(strip, nullptr);
    QMenuBar* bar = mui::MenuBarOf(strip);
    ASSERT_EQ(bar->actions().size(), 2);
    // The ampersand is Qt's mark for the mnemonic and is put in front of the title's first letter.
    EXPECT_EQ(bar->actions()[0]->text(), "&Project");  // Alt+P opens it
    EXPECT_EQ(bar->actions()[1]->text(), "&Settings");
    QList<QAction*> project = bar->actions()[0]->menu()->actions();
    // Four items and one separator; the separator sits at index 3, just before the last item.
    ASSERT_EQ(project.size(), 5);
    EXPECT_TRUE(project[3]->isSeparator());

    // Pairs the user data that finds an item with the title and shortcut it should show.
    struct Row {
        IPTR udata;
        const char* title;
        QKeySequence key;
    };
    const Row rows[] = {
        {kOpen, "Open...", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {kAbout, "About...", QKeySequence(Qt::CTRL | Qt::Key_I)},
        {kAboutToolkit, "About MUI...", QKeySequence(Qt::CTRL | Qt::Key_Period)},
        {static_cast<IPTR>(MUIV_Application_ReturnID_Quit), "Quit...", QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {kSettings, "MUI...", QKeySequence(Qt::CTRL | Qt::Key_ssharp)},
    };
    for (const Row& row : rows) {
        // The method returns the object as an integer, with 0 for no match. The search starts at
        // the strip and reaches items in both menus.
        auto* item = reinterpret_cast<Object*>(DoMethod(strip, MUIM_FindUData, row.udata));
        ASSERT_NE(item, nullptr) << row.title;
        EXPECT_EQ(GetText(item, MUIA_Menuitem_Title), row.title);
        QAction* action = mui::MenuitemActionOf(item);
        EXPECT_EQ(action->text(), row.title);
        // Command keys from the menu description appear as Ctrl shortcuts, including ones that are
        // not plain letters, such as the full stop.
        EXPECT_EQ(action->shortcut(), row.key) << row.title;
        EXPECT_EQ(Get(item, MUIA_UserData), row.udata);
    }
    // No item carries 99, so the search ends with 0 instead of some nearby item.
    EXPECT_EQ(DoMethod(strip, MUIM_FindUData, 99), 0u);
    MUI_DisposeObject(strip);
}

TEST_F(Objects, CommandKeyCheckDropsAKeyTakenBefore)
{
    // The two items ask for the same key in different case, which counts as one key. The item
    // listed first keeps Ctrl+X; the second is still made, but without a shortcut.
    const NewMenu twice[] = {
        {NM_TITLE, "Menu", nullptr, 0, 0, nullptr},
        {NM_ITEM, "First", "x", 0, 0, reinterpret_cast<APTR>(1)},
        {NM_ITEM, "Second", "X", 0, 0, reinterpret_cast<APTR>(2)},
        {NM_END, nullptr, nullptr, 0, 0, nullptr},
    };
    Object* strip = MUI_MakeObject(MUIO_MenustripNM, twice, MUIO_MenustripNM_CommandKeyCheck);
    ASSERT_NE(strip, nullptr);
    auto* first = reinterpret_cast<Object*>(DoMethod(strip, MUIM_FindUData, 1));
    auto* second = reinterpret_cast<Object*>(DoMethod(strip, MUIM_FindUData, 2));
    EXPECT_EQ(mui::MenuitemActionOf(first)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_X));
    EXPECT_TRUE(mui::MenuitemActionOf(second)->shortcut().isEmpty());
    MUI_DisposeObject(strip);
}

}  // namespace
}  // namespace toolkit_test
