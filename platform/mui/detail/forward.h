// Forward declarations of the toolkit's private layer: its classes, their
// state records and the toolkit-only methods. Includes no Qt.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include "mui/mui.h"

namespace mui {

// Every class the toolkit registers, in the order of registration (a
// superclass before its subclasses).
enum class ClassKind {
    Notify,
    Family,
    Menustrip,
    Menu,
    Menuitem,
    Application,
    Window,
    Aboutbox,
    Area,
    Group,
    Text,
    String,
    List,
    Listview,
    Count,
};

struct NotifyState;
struct FamilyState;
struct MenuitemState;
struct ApplicationState;
struct WindowState;
struct AboutboxState;
struct AreaState;
struct GroupState;
struct TextState;
struct StringState;
struct ListState;
struct ListviewState;

class Store;

// Toolkit-only methods, dispatched through the class chain like any other
// so that a custom subclass passes them on with DoSuperMethodA.
constexpr ULONG MUIM_Toolkit_Children = 0x8045F001;  // std::vector<Object*>*: appends the direct children
constexpr ULONG MUIM_Toolkit_Export = 0x8045F002;    // Store*: the object's remembered value into the store
constexpr ULONG MUIM_Toolkit_Import = 0x8045F003;    // Store*: the object's remembered value from the store
constexpr ULONG MUIM_Toolkit_Settings = 0x8045F004;  // the application's toolkit settings changed

struct MUIP_Toolkit_Children {
    IPTR MethodID;
    void* children;  // std::vector<Object*>*
};
struct MUIP_Toolkit_Store {
    IPTR MethodID;
    Store* store;
};

}  // namespace mui

// What MUIM_Setup hands to every object of an opening window.
struct MUI_RenderInfo {
    Object* mri_WindowObject;
    Window* mri_Window;
};
