// muimaster: the GUI toolkit. Public classes, attributes, methods and values.
#pragma once

#include "exec/exec.h"
#include "intuition/intuition.h"
#include "utility/utility.h"

// ---- Class names -----------------------------------------------------------
#define MUIC_Notify "Notify.mui"
#define MUIC_Family "Family.mui"
#define MUIC_Application "Application.mui"
#define MUIC_Window "Window.mui"
#define MUIC_Area "Area.mui"
#define MUIC_Group "Group.mui"
#define MUIC_Text "Text.mui"
#define MUIC_String "String.mui"
#define MUIC_List "List.mui"
#define MUIC_Listview "Listview.mui"
#define MUIC_Menustrip "Menustrip.mui"
#define MUIC_Menu "Menu.mui"
#define MUIC_Menuitem "Menuitem.mui"
#define MUIC_Aboutbox "Aboutbox.mcc"

// ---- Notify (base of every toolkit class) ----------------------------------
constexpr ULONG MUIM_Notify = 0x8045A001;      // attr, value, dest, count, method, args...
constexpr ULONG MUIM_Set = 0x8045A002;         // attr, value
constexpr ULONG MUIM_NoNotifySet = 0x8045A003; // attr, value; fires no notification
constexpr ULONG MUIM_KillNotify = 0x8045A004;  // attr
constexpr ULONG MUIM_FindUData = 0x8045A005;   // user value: the object with it, or nullptr
constexpr ULONG MUIM_CallHook = 0x8045A006;

constexpr ULONG MUIA_ObjectID = 0x8045A101;    // remembered value's identifier (0: none)
constexpr ULONG MUIA_UserData = 0x8045A102;
constexpr ULONG MUIA_ApplicationObject = 0x8045A103;  // get: the application object
constexpr ULONG MUIA_WindowObject = 0x8045A104;       // get: the window object
constexpr ULONG MUIA_Parent = 0x8045A105;

// Trigger values and targets of MUIM_Notify.
constexpr IPTR MUIV_EveryTime = 0x51424531;
constexpr IPTR MUIV_TriggerValue = 0x51424532;     // argument: the value that triggered
constexpr IPTR MUIV_NotTriggerValue = 0x51424533;  // argument: !value
constexpr IPTR MUIV_Notify_Self = 0x51424541;
constexpr IPTR MUIV_Notify_Window = 0x51424542;
constexpr IPTR MUIV_Notify_Application = 0x51424543;

// ---- Family (menus: a strip of menus of items) -------------------------------
constexpr ULONG MUIA_Family_Child = 0x8045A201;  // init: adds a child (may repeat)

// ---- Application -----------------------------------------------------------
constexpr ULONG MUIA_Application_Title = 0x8045B001;
constexpr ULONG MUIA_Application_Version = 0x8045B002;
constexpr ULONG MUIA_Application_Copyright = 0x8045B003;
constexpr ULONG MUIA_Application_Author = 0x8045B004;
constexpr ULONG MUIA_Application_Description = 0x8045B005;
constexpr ULONG MUIA_Application_Window = 0x8045B006;  // init: adds a window (may repeat)
constexpr ULONG MUIA_Application_Base = 0x8045B007;

constexpr ULONG MUIM_Application_NewInput = 0x8045B101;  // ULONG* signals: the input identifier
constexpr ULONG MUIM_Application_ReturnID = 0x8045B102;  // identifier
constexpr ULONG MUIM_Application_Load = 0x8045B103;      // store
constexpr ULONG MUIM_Application_Save = 0x8045B104;      // store
constexpr ULONG MUIM_Application_AboutMUI = 0x8045B105;  // reference window
constexpr ULONG MUIM_Application_OpenConfigWindow = 0x8045B106;  // flags, class id

constexpr LONG MUIV_Application_ReturnID_Quit = -1;
constexpr IPTR MUIV_Application_Load_ENV = 0;
constexpr IPTR MUIV_Application_Load_ENVARC = static_cast<IPTR>(-1);
constexpr IPTR MUIV_Application_Save_ENV = 0;
constexpr IPTR MUIV_Application_Save_ENVARC = static_cast<IPTR>(-1);

// ---- Window ----------------------------------------------------------------
constexpr ULONG MUIA_Window_Title = 0x8045C001;
constexpr ULONG MUIA_Window_ID = 0x8045C002;         // text: where place and size are remembered
constexpr ULONG MUIA_Window_Menustrip = 0x8045C003;
constexpr ULONG MUIA_Window_RootObject = 0x8045C004;
constexpr ULONG MUIA_Window_Open = 0x8045C005;
constexpr ULONG MUIA_Window_CloseRequest = 0x8045C006;
constexpr ULONG MUIA_Window_SizeGadget = 0x8045C007;
constexpr ULONG MUIA_Window_AppWindow = 0x8045C008;
constexpr ULONG MUIA_Window_DragBar = 0x8045C009;
constexpr ULONG MUIA_Window_DepthGadget = 0x8045C00A;
constexpr ULONG MUIA_Window_CloseGadget = 0x8045C00B;
constexpr ULONG MUIA_Window_UseBottomBorderScroller = 0x8045C00C;
constexpr ULONG MUIA_Window_UseRightBorderScroller = 0x8045C00D;
constexpr ULONG MUIA_Window_Window = 0x8045C00E;      // get: the system window, nullptr when closed
constexpr ULONG MUIA_Window_ActiveObject = 0x8045C00F;
// A file dropped on an AppWindow: set to its path through the input queue
// (the first local file of a drop of several; anything else is refused).
constexpr ULONG MUIA_Window_DroppedPath = 0x8045C020;

// ---- Area (base of every gadget) -------------------------------------------
constexpr ULONG MUIA_Background = 0x8045D001;
constexpr ULONG MUIA_Frame = 0x8045D002;
constexpr ULONG MUIA_Pressed = 0x8045D003;
constexpr ULONG MUIA_ShowMe = 0x8045D004;
constexpr ULONG MUIA_FillArea = 0x8045D005;
constexpr ULONG MUIA_Selected = 0x8045D006;
constexpr ULONG MUIA_Disabled = 0x8045D007;
constexpr ULONG MUIA_InputMode = 0x8045D008;
constexpr ULONG MUIA_CycleChain = 0x8045D009;

constexpr ULONG MUIM_AskMinMax = 0x80423874;
constexpr ULONG MUIM_Draw = 0x80426F3F;
constexpr ULONG MUIM_Setup = 0x80428354;
constexpr ULONG MUIM_Cleanup = 0x8042D985;

// Frames and backgrounds.
constexpr IPTR MUIV_Frame_None = 0;
constexpr IPTR MUIV_Frame_Button = 1;
constexpr IPTR MUIV_Frame_ImageButton = 2;
constexpr IPTR MUIV_Frame_Text = 3;
constexpr IPTR MUIV_Frame_String = 4;
constexpr IPTR MUIV_Frame_ReadList = 5;
constexpr IPTR MUIV_Frame_InputList = 6;
constexpr IPTR MUIV_Frame_Prop = 7;
constexpr IPTR MUIV_Frame_Gauge = 8;
constexpr IPTR MUIV_Frame_Group = 9;
constexpr IPTR MUII_WindowBack = 0;
constexpr IPTR MUII_TextBack = 4;
constexpr IPTR MUII_GroupBack = 35;

constexpr IPTR MUIV_InputMode_None = 0;
constexpr IPTR MUIV_InputMode_RelVerify = 1;
constexpr IPTR MUIV_InputMode_Immediate = 2;
constexpr IPTR MUIV_InputMode_Toggle = 3;

struct MUI_MinMax {
    WORD MinWidth;
    WORD MinHeight;
    WORD MaxWidth;
    WORD MaxHeight;
    WORD DefWidth;
    WORD DefHeight;
};
constexpr WORD MUI_MAXMAX = 10000;

struct MUI_RenderInfo;

struct MUIP_AskMinMax {
    IPTR MethodID;
    MUI_MinMax* MinMaxInfo;
};
struct MUIP_Draw {
    IPTR MethodID;
    IPTR flags;
};
struct MUIP_Setup {
    IPTR MethodID;
    MUI_RenderInfo* RenderInfo;
};
struct MUIP_Cleanup {
    IPTR MethodID;
};
constexpr IPTR MADF_DRAWOBJECT = 1 << 0;
constexpr IPTR MADF_DRAWUPDATE = 1 << 1;

// The system window an object is shown in, nullptr while it is not shown.
Window* _window(Object* obj);
// The Window.mui and Application.mui objects an object belongs to.
Object* _win(Object* obj);
Object* _app(Object* obj);

// ---- Group -----------------------------------------------------------------
constexpr ULONG MUIA_Group_Horiz = 0x8045E001;
constexpr ULONG MUIA_Group_Child = 0x8045E002;  // init: adds a child (may repeat)

// ---- Text ------------------------------------------------------------------
constexpr ULONG MUIA_Text_Contents = 0x8045E101;  // copied when set
constexpr ULONG MUIA_Text_PreParse = 0x8045E102;

// ---- String ----------------------------------------------------------------
constexpr ULONG MUIA_String_Contents = 0x8045E201;  // copied when set; get: the field's own text
constexpr ULONG MUIA_String_Secret = 0x8045E202;    // shows one placeholder per character
constexpr ULONG MUIA_String_MaxLen = 0x8045E203;
constexpr ULONG MUIA_String_Acknowledge = 0x8045E204;  // set when Enter is pressed in the field

// ---- List ------------------------------------------------------------------
struct Hook;

constexpr ULONG MUIA_List_Title = 0x8045E301;
constexpr ULONG MUIA_List_ConstructHook = 0x8045E302;
constexpr ULONG MUIA_List_DestructHook = 0x8045E303;
constexpr ULONG MUIA_List_Active = 0x8045E304;
constexpr ULONG MUIA_List_AdjustWidth = 0x8045E305;
constexpr ULONG MUIA_List_Entries = 0x8045E306;  // get: number of rows
constexpr ULONG MUIA_List_Quiet = 0x8045E307;

constexpr ULONG MUIM_List_Clear = 0x8045E311;
constexpr ULONG MUIM_List_InsertSingle = 0x8045E312;  // entry, position
constexpr ULONG MUIM_List_GetEntry = 0x8045E313;      // position, APTR* entry
constexpr ULONG MUIM_List_NextSelected = 0x8045E314;  // LONG* position cursor
constexpr ULONG MUIM_List_Select = 0x8045E315;        // position, type, LONG* state

constexpr IPTR MUIV_List_ConstructHook_String = static_cast<IPTR>(-1);
constexpr IPTR MUIV_List_DestructHook_String = static_cast<IPTR>(-1);
constexpr LONG MUIV_List_Insert_Top = 0;
constexpr LONG MUIV_List_Insert_Active = -1;
constexpr LONG MUIV_List_Insert_Sorted = -2;
constexpr LONG MUIV_List_Insert_Bottom = -3;
constexpr LONG MUIV_List_NextSelected_Start = -1;
constexpr LONG MUIV_List_NextSelected_End = -1;
constexpr LONG MUIV_List_Active_Off = -1;
constexpr LONG MUIV_List_GetEntry_Active = -1;
constexpr LONG MUIV_List_Select_Active = -1;
constexpr LONG MUIV_List_Select_All = -2;
constexpr LONG MUIV_List_Select_Off = 0;
constexpr LONG MUIV_List_Select_On = 1;
constexpr LONG MUIV_List_Select_Toggle = 2;
constexpr LONG MUIV_List_Select_Ask = 3;

// ---- Listview --------------------------------------------------------------
constexpr ULONG MUIA_Listview_MultiSelect = 0x8045E401;
constexpr ULONG MUIA_Listview_Input = 0x8045E402;
constexpr ULONG MUIA_Listview_List = 0x8045E403;
constexpr IPTR MUIV_Listview_MultiSelect_None = 0;
constexpr IPTR MUIV_Listview_MultiSelect_Default = 1;

// ---- Menus -----------------------------------------------------------------
constexpr ULONG MUIA_Menuitem_Trigger = 0x8045E501;  // set when the item is chosen
constexpr ULONG MUIA_Menuitem_Title = 0x8045E502;
constexpr ULONG MUIA_Menuitem_Shortcut = 0x8045E503;
constexpr ULONG MUIA_Menu_Title = 0x8045E504;

struct NewMenu {
    UBYTE nm_Type;
    CONST_STRPTR nm_Label;
    CONST_STRPTR nm_CommKey;
    UWORD nm_Flags;
    LONG nm_MutualExclude;
    APTR nm_UserData;
};
constexpr UBYTE NM_END = 0;
constexpr UBYTE NM_TITLE = 1;
constexpr UBYTE NM_ITEM = 2;
constexpr UBYTE NM_SUB = 3;
inline const CONST_STRPTR NM_BARLABEL = reinterpret_cast<CONST_STRPTR>(static_cast<IPTR>(-1));

// ---- Objects made by MUI_MakeObject -----------------------------------------
constexpr LONG MUIO_Label = 1;         // text, flags
constexpr LONG MUIO_Button = 2;        // text
constexpr LONG MUIO_MenustripNM = 13;  // NewMenu table, flags
constexpr IPTR MUIO_MenustripNM_CommandKeyCheck = 1;

// ---- Custom classes --------------------------------------------------------
struct MUI_CustomClass {
    APTR mcc_UserData;
    Library* mcc_UtilityBase;
    Library* mcc_DOSBase;
    Library* mcc_GfxBase;
    Library* mcc_IntuitionBase;
    IClass* mcc_Super;   // the toolkit class below it
    IClass* mcc_Class;   // the class to make objects of
    Library* mcc_Module;
};

MUI_CustomClass* MUI_CreateCustomClass(Library* base, CONST_STRPTR supername, MUI_CustomClass* supermcc,
                                       LONG datasize, ClassDispatcher dispatcher);
BOOL MUI_DeleteCustomClass(MUI_CustomClass* mcc);

Object* MUI_NewObjectA(CONST_STRPTR classname, TagItem* tags);
Object* MUI_MakeObjectA(LONG type, IPTR* params);
void MUI_DisposeObject(Object* obj);

template <typename... Args>
Object* MUI_NewObject(CONST_STRPTR classname, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    return MUI_NewObjectA(classname, list.data());
}

template <typename... Args>
Object* MUI_MakeObject(LONG type, Args... params)
{
    IPTR list[] = {tag_detail::ToIPTR(params)..., 0};
    return MUI_MakeObjectA(type, list);
}
