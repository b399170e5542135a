// ControllerClass: the hidden object in the main window whose methods carry
// out the program's commands.
#pragma once

#include "mui/mui.h"

namespace quillobrandex {

// ---- Methods of the controller object ---------------------------------------
constexpr ULONG MUIM_Controller_SetArchive = 0xFED60101;   // path: make it current, list it
constexpr ULONG MUIM_Controller_OpenArchive = 0xFED60102;  // ask for an archive, list it
constexpr ULONG MUIM_Controller_Unpack = 0xFED60103;       // ask for a drawer, extract the selection
constexpr ULONG MUIM_Controller_DropArchive = 0xFED60104;  // path dropped on the window: open it as "Open..." does
constexpr ULONG MUIM_Controller_Relist = 0xFED60105;       // password confirmed: list the archive again with it

struct MUIP_Controller_SetArchive {
    IPTR MethodID;
    CONST_STRPTR path;
};
struct MUIP_Controller_DropArchive {
    IPTR MethodID;
    CONST_STRPTR path;
};

// ---- Instance data ------------------------------------------------------------
constexpr ULONG ArchivePathSize = 152;  // 151 characters and the NUL
constexpr ULONG EntryNameSize = 150;    // the name buffer of one unpack

struct ControllerData {
    ULONG reserved;  // kept for the layout; no method reads or writes it
    char archivePath[ArchivePathSize];
    // The archive last opened that could not be listed for want of the
    // right password, empty otherwise: the one a confirmed password lists.
    char lockedPath[ArchivePathSize];
};
static_assert(sizeof(ControllerData) == 308, "the custom class is made with this instance size");

IPTR ControllerDispatcher(IClass* cl, Object* obj, Msg msg);

}  // namespace quillobrandex
