#include "ui/application.h"

#include "dos/dos.h"
#include "entry/fail.h"
#include "exec/exec.h"
#include "ui/controller.h"
#include "ui/objects.h"

namespace quillobrandex {

namespace {

// One name in the version text, the copyright and the author.
#define QBX_AUTHOR "Mira Kolbe"

CONST_STRPTR const VersionText = "$VER: 1.1 (27.06.14) Quillobrandex 2014 " QBX_AUTHOR;
CONST_STRPTR const CopyrightText = "\xA9 2014 " QBX_AUTHOR;  // ISO 8859-1 copyright sign
CONST_STRPTR const AuthorText = QBX_AUTHOR;

// An Area attribute that the controller object is made with (value 0);
// its effect is the toolkit's.
constexpr Tag ControllerAreaTag = 0x8042A9C7;

// Menu user values: what MUIM_FindUData looks up and what choosing an item
// returns as the input identifier.
constexpr IPTR MenuAbout = 1;
constexpr IPTR MenuAboutMui = 2;
constexpr IPTR MenuMuiSettings = 3;
constexpr IPTR MenuOpen = 5;

APTR UserValue(IPTR value)
{
    return reinterpret_cast<APTR>(value);
}

NewMenu MenuTable[] = {
    {NM_TITLE, "Project", nullptr, 0, 0, UserValue(0)},
    {NM_ITEM, "Open...", "O", 0, 0, UserValue(MenuOpen)},
    {NM_ITEM, "About...", "I", 0, 0, UserValue(MenuAbout)},
    {NM_ITEM, "About MUI...", ".", 0, 0, UserValue(MenuAboutMui)},
    {NM_ITEM, NM_BARLABEL, nullptr, 0, 0, UserValue(0)},
    {NM_ITEM, "Quit...", "Q", 0, 0, UserValue(static_cast<IPTR>(static_cast<SIPTR>(MUIV_Application_ReturnID_Quit)))},
    {NM_TITLE, "Settings", nullptr, 0, 0, UserValue(0)},
    {NM_ITEM, "MUI...", "\xDF", 0, 0, UserValue(MenuMuiSettings)},  // ISO 8859-1 sharp s
    {NM_END, nullptr, nullptr, 0, 0, UserValue(0)},
};

// Makes the objects of the tree in order, each handed to the one that
// contains it; the application object's creation is the one check.
void BuildObjectTree()
{
    MenuStrip = MUI_MakeObject(MUIO_MenustripNM, MenuTable, MUIO_MenustripNM_CommandKeyCheck);
    Object* label = MUI_MakeObject(MUIO_Label, "Password", 0);
    PasswordField = MUI_NewObject(MUIC_String,
        MUIA_Background, 49,
        MUIA_Frame, MUIV_Frame_String,
        MUIA_ObjectID, 1,
        MUIA_String_Secret, TRUE,
        TAG_DONE);
    Object* passwordRow = MUI_NewObject(MUIC_Group,
        MUIA_Group_Horiz, TRUE,
        MUIA_Background, MUII_GroupBack,
        MUIA_Frame, MUIV_Frame_Group,
        MUIA_Group_Child, label,
        MUIA_Group_Child, PasswordField,
        TAG_DONE);
    EntryList = MUI_NewObject(MUIC_List,
        MUIA_List_Title, nullptr,
        MUIA_List_ConstructHook, MUIV_List_ConstructHook_String,
        MUIA_List_DestructHook, MUIV_List_DestructHook_String,
        MUIA_List_Active, 0,
        TAG_DONE);
    Object* listView = MUI_NewObject(MUIC_Listview,
        MUIA_Listview_MultiSelect, MUIV_Listview_MultiSelect_Default,
        MUIA_Listview_Input, TRUE,
        MUIA_List_AdjustWidth, TRUE,
        MUIA_Listview_List, EntryList,
        TAG_DONE);
    UnpackButton = MUI_MakeObject(MUIO_Button, "Unpack");
    StatusLine = MUI_NewObject(MUIC_Text,
        MUIA_Background, MUII_TextBack,
        MUIA_Frame, MUIV_Frame_Text,
        TAG_DONE);
    ControllerObject = NewObject(ControllerClassPtr->mcc_Class, nullptr,
        MUIA_Background, MUII_GroupBack,
        ControllerAreaTag, 0,
        MUIA_FillArea, TRUE,
        MUIA_ShowMe, FALSE,
        TAG_DONE);
    Object* root = MUI_NewObject(MUIC_Group,
        MUIA_Group_Child, passwordRow,
        MUIA_Group_Child, listView,
        MUIA_Group_Child, UnpackButton,
        MUIA_Group_Child, StatusLine,
        MUIA_Group_Child, ControllerObject,
        TAG_DONE);
    MainWindow = MUI_NewObject(MUIC_Window,
        MUIA_Window_Menustrip, MenuStrip,
        MUIA_Window_Title, "Quillobrandex",
        MUIA_Window_ID, "Quillobrandex01",
        MUIA_Window_SizeGadget, TRUE,
        MUIA_Window_AppWindow, TRUE,
        MUIA_Window_DragBar, TRUE,
        MUIA_Window_DepthGadget, TRUE,
        MUIA_Window_CloseGadget, TRUE,
        MUIA_Window_UseBottomBorderScroller, TRUE,
        MUIA_Window_UseRightBorderScroller, TRUE,
        MUIA_Window_RootObject, root,
        TAG_DONE);
    AboutWindow = MUI_NewObject(MUIC_Aboutbox,
        MUIA_Window_ID, "Quillobrandex02",
        TAG_DONE);
    AppObject = MUI_NewObject(MUIC_Application,
        MUIA_Application_Title, "Quillobrandex",
        MUIA_Application_Version, VersionText,
        MUIA_Application_Copyright, CopyrightText,
        MUIA_Application_Author, AuthorText,
        MUIA_Application_Description, "A easy XAD unpacker",
        MUIA_Application_Window, MainWindow,
        MUIA_Application_Window, AboutWindow,
        TAG_DONE);
}

void FindMenuItems()
{
    AboutItem = reinterpret_cast<Object*>(DoMethod(MenuStrip, MUIM_FindUData, MenuAbout));
    AboutMuiItem = reinterpret_cast<Object*>(DoMethod(MenuStrip, MUIM_FindUData, MenuAboutMui));
    MuiSettingsItem = reinterpret_cast<Object*>(DoMethod(MenuStrip, MUIM_FindUData, MenuMuiSettings));
    OpenItem = reinterpret_cast<Object*>(DoMethod(MenuStrip, MUIM_FindUData, MenuOpen));
}

void InstallNotifications()
{
    DoMethod(AboutMuiItem, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime,
             AppObject, 2, MUIM_Application_AboutMUI, MainWindow);
    DoMethod(MuiSettingsItem, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime,
             AppObject, 3, MUIM_Application_OpenConfigWindow, 0, 0);
    DoMethod(PasswordField, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime,
             AppObject, 2, MUIM_Application_Save, MUIV_Application_Save_ENV);
    DoMethod(PasswordField, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime,
             AppObject, 2, MUIM_Application_Save, MUIV_Application_Save_ENVARC);
    DoMethod(OpenItem, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime,
             ControllerObject, 1, MUIM_Controller_OpenArchive);
    // On release, not on press.
    DoMethod(UnpackButton, MUIM_Notify, MUIA_Pressed, FALSE,
             ControllerObject, 1, MUIM_Controller_Unpack);
    DoMethod(MainWindow, MUIM_Notify, MUIA_Window_CloseRequest, TRUE,
             AppObject, 2, MUIM_Application_ReturnID, MUIV_Application_ReturnID_Quit);
    DoMethod(AboutItem, MUIM_Notify, MUIA_Menuitem_Trigger, MUIV_EveryTime,
             AboutWindow, 3, MUIM_Set, MUIA_Window_Open, TRUE);
    // A file dropped on the window opens as one chosen with "Open..." does.
    DoMethod(MainWindow, MUIM_Notify, MUIA_Window_DroppedPath, MUIV_EveryTime,
             ControllerObject, 2, MUIM_Controller_DropArchive, MUIV_TriggerValue);
    // Return in the password field lists the archive again with it: one
    // whose directory is encrypted shows its rows only then.
    DoMethod(PasswordField, MUIM_Notify, MUIA_String_Acknowledge, MUIV_EveryTime,
             ControllerObject, 1, MUIM_Controller_Relist);
}

// Runs until the quit identifier (menu "Quit...", the close gadget) or the
// break signal. Every other input identifier is the notifications' business.
void RunEventLoop()
{
    ULONG signals = 0;
    for (;;) {
        LONG id = static_cast<LONG>(DoMethod(AppObject, MUIM_Application_NewInput, &signals));
        if (id == MUIV_Application_ReturnID_Quit)
            break;
        if (signals == 0)
            continue;
        signals = Wait(signals | SIGBREAKF_CTRL_C);
        if (signals & SIGBREAKF_CTRL_C)
            break;
    }
}

// The handles die with the application object; clear them so that nothing
// reaches a disposed object.
void ForgetObjects()
{
    AppObject = MainWindow = AboutWindow = MenuStrip = nullptr;
    AboutItem = AboutMuiItem = MuiSettingsItem = OpenItem = nullptr;
    PasswordField = EntryList = UnpackButton = StatusLine = ControllerObject = nullptr;
}

}  // namespace

LONG RunApplication(IPTR* args)
{
    ControllerClassPtr = MUI_CreateCustomClass(nullptr, MUIC_Area, nullptr, sizeof(ControllerData),
                                               ControllerDispatcher);
    if (!ControllerClassPtr)
        Fail(nullptr, "Could not create custom class.");

    BuildObjectTree();
    if (!AppObject) {
        Printf("I can't create the app!\n");
        // The toolkit released the objects already made when the
        // application's creation failed.
        ForgetObjects();
        MUI_DeleteCustomClass(ControllerClassPtr);
        ControllerClassPtr = nullptr;
        return 0;
    }

    FindMenuItems();
    InstallNotifications();
    DoMethod(AppObject, MUIM_Application_Load, MUIV_Application_Load_ENV);
    SetAttrs(MainWindow, MUIA_Window_Open, TRUE, TAG_DONE);
    if (args)
        DoMethod(ControllerObject, MUIM_Controller_SetArchive, args[0]);

    RunEventLoop();

    SetAttrs(MainWindow, MUIA_Window_Open, FALSE, TAG_DONE);
    MUI_DisposeObject(AppObject);
    ForgetObjects();
    MUI_DeleteCustomClass(ControllerClassPtr);
    ControllerClassPtr = nullptr;
    return 1;
}

}  // namespace quillobrandex
