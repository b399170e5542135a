// xadmaster: archive recognition, listing and extraction.
#pragma once

#include "exec/types.h"
#include "utility/utility.h"

// Object kinds for xadAllocObject.
constexpr LONG XADOBJ_ARCHIVEINFO = 1;

// Tags.
constexpr Tag XAD_TB = TAG_USER;
constexpr Tag XAD_INFILENAME = 0x80000002;     // archive path
constexpr Tag XAD_OUTFILENAME = 0x8000000B;    // output path of xadFileUnArc
constexpr Tag XAD_PASSWORD = 0x80000033;       // password text
constexpr Tag XAD_ENTRYNUMBER = 0x80000034;    // entry to extract, numbered from 1
constexpr Tag XAD_OVERWRITE = 0x80000036;      // TRUE: replace an existing file
constexpr Tag XAD_NOKILLPARTIAL = 0x8000003C;  // TRUE: keep what was written before a failure

// Entry flags (xfi_Flags).
constexpr ULONG XADFIF_DIRECTORY = 1u << 0;
constexpr ULONG XADFIF_LINK = 1u << 1;
constexpr ULONG XADFIF_CRYPTED = 1u << 2;

struct xadDate {
    ULONG xd_Micros;
    UWORD xd_Year;
    UBYTE xd_Month;
    UBYTE xd_Day;
    UBYTE xd_Hour;
    UBYTE xd_Minute;
    UBYTE xd_Second;
};

struct xadFileInfo {
    xadFileInfo* xfi_Next;
    ULONG xfi_EntryNumber;  // from 1, in archive order
    STRPTR xfi_FileName;    // UTF-8, "/" between directories
    STRPTR xfi_LinkName;    // target of a link, or nullptr
    ULONG xfi_Flags;
    ULONG xfi_Protection;   // POSIX permission bits
    std::uint64_t xfi_Size;
    xadDate xfi_Date;
};

struct xadArchiveInfo {
    xadFileInfo* xai_FileInfo;  // first entry, or nullptr
    STRPTR xai_Password;        // the password given to xadGetInfo, or nullptr
    ULONG xai_Flags;
    APTR xai_Private;           // the library's own state
};

// Error codes; 0 is success. Each is distinct.
constexpr LONG XADERR_OK = 0;
