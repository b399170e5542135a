#include "toolkit_fixture.h"

#include <unistd.h>

#include "dos/dos.h"

namespace toolkit_test {

namespace {

struct SpyData {
    ULONG hits;
};

IPTR SpyDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case MUIM_Spy_Text: {
        auto* text = reinterpret_cast<const char*>(reinterpret_cast<IPTR*>(msg)[1]);
        SpyTexts().push_back(text ? text : "(null)");
        return 0;
    }
    case MUIM_Spy_Hit:
    case MUIM_Spy_Other: {
        auto* m = reinterpret_cast<IPTR*>(msg);
        SpyLog().push_back(Call{static_cast<ULONG>(msg->MethodID), m[1]});
        static_cast<SpyData*>(INST_DATA(cl, obj))->hits++;
        return 0;
    }
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace

const NewMenu kMenu[] = {
    {NM_TITLE, "Project", nullptr, 0, 0, nullptr},
    {NM_ITEM, "Open...", "O", 0, 0, reinterpret_cast<APTR>(kOpen)},
    {NM_ITEM, "About...", "I", 0, 0, reinterpret_cast<APTR>(kAbout)},
    {NM_ITEM, "About MUI...", ".", 0, 0, reinterpret_cast<APTR>(kAboutToolkit)},
    {NM_ITEM, NM_BARLABEL, nullptr, 0, 0, nullptr},
    {NM_ITEM, "Quit...", "Q", 0, 0, reinterpret_cast<APTR>(static_cast<IPTR>(MUIV_Application_ReturnID_Quit))},
    {NM_TITLE, "Settings", nullptr, 0, 0, nullptr},
    {NM_ITEM, "MUI...", "\xDF", 0, 0, reinterpret_cast<APTR>(kSettings)},
    {NM_END, nullptr, nullptr, 0, 0, nullptr},
};

std::vector<Call>& SpyLog()
{
    static std::vector<Call> log;
    return log;
}

std::vector<std::string>& SpyTexts()
{
    static std::vector<std::string> texts;
    return texts;
}

MUI_CustomClass* SpyClass()
{
    static MUI_CustomClass* mcc = MUI_CreateCustomClass(nullptr, MUIC_Area, nullptr, sizeof(SpyData), SpyDispatcher);
    return mcc;
}

Object* NewSpy()
{
    return NewObject(SpyClass()->mcc_Class, nullptr, MUIA_ShowMe, FALSE, TAG_DONE);
}

MainWindow BuildMainWindow(const char* title, bool failChild)
{
    MainWindow m;
    m.strip = MUI_MakeObject(MUIO_MenustripNM, kMenu, MUIO_MenustripNM_CommandKeyCheck);
    Object* label = MUI_MakeObject(MUIO_Label, "Password", 0);
    m.password = MUI_NewObject(MUIC_String, MUIA_Background, 49, MUIA_Frame, MUIV_Frame_String, MUIA_ObjectID, 1,
                               MUIA_String_Secret, TRUE, TAG_DONE);
    Object* row = MUI_NewObject(MUIC_Group, MUIA_Group_Horiz, TRUE, MUIA_Background, MUII_GroupBack, MUIA_Frame,
                                MUIV_Frame_Group, MUIA_Group_Child, label, MUIA_Group_Child, m.password, TAG_DONE);
    m.list = MUI_NewObject(MUIC_List, MUIA_List_Title, nullptr, MUIA_List_ConstructHook,
                           MUIV_List_ConstructHook_String, MUIA_List_DestructHook, MUIV_List_DestructHook_String,
                           MUIA_List_Active, 0, TAG_DONE);
    m.listview = MUI_NewObject(MUIC_Listview, MUIA_Listview_MultiSelect, MUIV_Listview_MultiSelect_Default,
                               MUIA_Listview_Input, TRUE, MUIA_List_AdjustWidth, TRUE, MUIA_Listview_List, m.list,
                               TAG_DONE);
    m.button = failChild ? nullptr : MUI_MakeObject(MUIO_Button, "Unpack");
    m.status = MUI_NewObject(MUIC_Text, MUIA_Background, MUII_TextBack, MUIA_Frame, MUIV_Frame_Text, TAG_DONE);
    m.spy = NewSpy();
    Object* root = MUI_NewObject(MUIC_Group, MUIA_Group_Child, row, MUIA_Group_Child, m.listview,
                                 MUIA_Group_Child, m.button, MUIA_Group_Child, m.status, MUIA_Group_Child, m.spy,
                                 TAG_DONE);
    m.window = MUI_NewObject(MUIC_Window, MUIA_Window_Menustrip, m.strip, MUIA_Window_Title, title,
                             MUIA_Window_ID, "ToolkitTest01", MUIA_Window_SizeGadget, TRUE,
                             MUIA_Window_CloseGadget, TRUE, MUIA_Window_AppWindow, TRUE,
                             MUIA_Window_RootObject, root, TAG_DONE);
    m.about = MUI_NewObject(MUIC_Aboutbox, MUIA_Window_ID, "ToolkitTest02", TAG_DONE);
    m.app = MUI_NewObject(MUIC_Application, MUIA_Application_Title, title, MUIA_Application_Version,
                          "$VER: 1.1 (27.06.14) Toolkit test 2014 A. Author", MUIA_Application_Copyright,
                          "(c) 2014 A. Author", MUIA_Application_Author, "A. Author",
                          MUIA_Application_Description, "A toolkit under test", MUIA_Application_Window, m.window,
                          MUIA_Application_Window, m.about, TAG_DONE);
    return m;
}

std::vector<IPTR> DrainInput(Object* app)
{
    std::vector<IPTR> ids;
    for (int round = 0; round < 1000; ++round) {
        ULONG sigs = 0;
        IPTR id = DoMethod(app, MUIM_Application_NewInput, &sigs);
        if (id)
            ids.push_back(id);
        if (sigs != 0 && !id)
            break;
    }
    return ids;
}

void ToolkitTest::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "mui-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"runtime", "config", "data"}) {
        std::filesystem::create_directory(root_ / sub);
        std::filesystem::permissions(root_ / sub, std::filesystem::perms::owner_all);
    }
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The key goes to a file of the test's own, never to the desktop's keyring.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    envDir_ = ResolvePath("ENV:");
    envarcDir_ = ResolvePath("ENVARC:");
    SpyLog().clear();
    SpyTexts().clear();
}

void ToolkitTest::TearDown()
{
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

ULONG LiveObjects()
{
    IClass* notify = FindClass(MUIC_Notify);
    return notify ? notify->cl_ObjectCount : 0;
}

}  // namespace toolkit_test
