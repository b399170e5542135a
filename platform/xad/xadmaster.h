// xadmaster: archive recognition, listing and extraction.
//
// A call sequence reads one archive: xadAllocObject, xadGetInfo (the
// directory), any number of xadFileUnArc, xadFreeInfo, xadFreeObject. The
// decoders run in a worker process of the library's own; this process only
// writes what the worker decoded, under the rules given at xadFileUnArc.
#pragma once

#include <cstdint>
#include <type_traits>

#include "exec/types.h"
#include "utility/utility.h"

// Object kinds for xadAllocObject.
constexpr LONG XADOBJ_ARCHIVEINFO = 1;

// Tags.
constexpr Tag XAD_TB = TAG_USER;
constexpr Tag XAD_INFILENAME = 0x80000002;     // xadGetInfo: the archive's path (this system's syntax)
constexpr Tag XAD_OUTFILENAME = 0x8000000B;    // xadFileUnArc: the output path (this system's syntax)
constexpr Tag XAD_PASSWORD = 0x80000033;       // xadGetInfo: password text; "" is a password too
constexpr Tag XAD_ENTRYNUMBER = 0x80000034;    // xadFileUnArc: the entry to write, numbered from 1
constexpr Tag XAD_OVERWRITE = 0x80000036;      // xadFileUnArc: TRUE replaces what is at the path (default FALSE)
constexpr Tag XAD_NOKILLPARTIAL = 0x8000003C;  // xadFileUnArc: TRUE keeps what was written before a failure
// Tags of this library's own.
constexpr Tag XAD_OUTDRAWER = 0x80001001;  // xadFileUnArc: the drawer XAD_OUTFILENAME lies in, as its first part
constexpr Tag XAD_LISTING = 0x80001002;    // xadGetInfo: TRUE when the caller lists the entries to pick from

// Entry flags (xfi_Flags).
constexpr ULONG XADFIF_DIRECTORY = 1u << 0;  // a directory; its name ends in "/"
constexpr ULONG XADFIF_LINK = 1u << 1;       // a symbolic link; xfi_LinkName is its target when known
constexpr ULONG XADFIF_CRYPTED = 1u << 2;    // the entry's data is encrypted
constexpr ULONG XADFIF_HARDLINK = 1u << 3;   // a hard link to another entry; xfi_LinkName names it
constexpr ULONG XADFIF_DEVICE = 1u << 4;     // a device, FIFO or socket: never written

// Archive flags (xai_Flags).
constexpr ULONG XADAIF_DAMAGED = 1u << 0;  // reading stopped at damage; the entries before it are listed

// One entry of the directory. The directory belongs to the library and is
// read-only for its callers: it may be shared with later calls on the same
// archive.
struct xadFileInfo {
    xadFileInfo* xfi_Next;        // the next entry in archive order, or nullptr
    STRPTR xfi_FileName;          // UTF-8, "/" between directories
    STRPTR xfi_LinkName;          // link target, or nullptr
    std::uint64_t xfi_Size;       // bytes of data (0 for directories and links)
    std::int64_t xfi_ModTime;     // modification time, seconds since 1970-01-01 UTC
    ULONG xfi_EntryNumber;        // from 1, in archive order
    ULONG xfi_Flags;              // XADFIF_...
    ULONG xfi_Protection;         // POSIX permission bits
};

struct xadArchiveInfo {
    xadFileInfo* xai_FileInfo;  // first entry, or nullptr
    ULONG xai_Flags;            // XADAIF_...
    APTR xai_Private;           // the library's own state
};

// Error codes; 0 is success. Each failure has its own code.
constexpr LONG XADERR_OK = 0;
constexpr LONG XADERR_UNKNOWN = 1;       // an error without a better code
constexpr LONG XADERR_BADPARAMS = 2;     // a required tag is missing, or the archive info is not usable
constexpr LONG XADERR_NOMEMORY = 3;      // out of memory, or the directory exceeds the library's limits
constexpr LONG XADERR_OPENFILE = 4;      // the archive file is missing or cannot be opened
constexpr LONG XADERR_INPUT = 5;         // reading the archive file failed, or it is not a regular file
constexpr LONG XADERR_FILETYPE = 6;      // no client recognises the file: not an archive we know
constexpr LONG XADERR_ILLEGALDATA = 7;   // the archive's structure is damaged
constexpr LONG XADERR_DECRUNCH = 8;      // the entry's data cannot be decoded
constexpr LONG XADERR_CHECKSUM = 9;      // the entry's data fails its checksum
constexpr LONG XADERR_PASSWORD = 10;     // the password is wrong, or one is needed and none was given
constexpr LONG XADERR_NOTSUPPORTED = 11; // a method, encryption or entry kind we do not handle
constexpr LONG XADERR_ENTRYNUMBER = 12;  // no entry has that number
constexpr LONG XADERR_OUTPUT = 13;       // the output path cannot be written
constexpr LONG XADERR_FILEEXISTS = 14;   // something exists at the output path and may not be replaced
constexpr LONG XADERR_UNSAFELINK = 15;   // a link whose target is absolute or climbs "..": not created
constexpr LONG XADERR_TIMEOUT = 16;      // the worker made no progress for too long and was stopped
constexpr LONG XADERR_WORKER = 17;       // the worker could not be started or died during the call
constexpr LONG XADERR_DISKFULL = 18;     // the output's file system is full, or its free space below the margin
constexpr LONG XADERR_CHANGED = 19;      // another file is at the listed path, with another entry at that number
constexpr LONG XADERR_BREAK = 20;       // the call was stopped: the break signal, or the user quit

// Allocates an object of the given kind (XADOBJ_ARCHIVEINFO); nullptr for
// other kinds. No tags are defined; `tags` may be nullptr.
xadArchiveInfo* xadAllocObjectA(LONG type, const TagItem* tags);
// Releases an object from xadAllocObject (its directory too); nullptr does
// nothing.
void xadFreeObjectA(APTR object, const TagItem* tags);

// Reads the archive's directory into `ai`: XAD_INFILENAME (required),
// XAD_PASSWORD (optional). 0 on success; then xai_FileInfo holds the chain.
// With XAD_LISTING TRUE the caller shows the entries to be picked by number
// later: the library remembers the file (device, inode, size, modification
// time) and the directory. A later sequence that finds another file at that
// path writes entry n only when its name and kind are those of entry n as
// listed (else xadFileUnArc answers XADERR_CHANGED); the same file costs
// nothing more.
LONG xadGetInfoA(xadArchiveInfo* ai, const TagItem* tags);
// Releases the directory of `ai`; the archive info can be used again.
void xadFreeInfo(xadArchiveInfo* ai);

// Writes entry XAD_ENTRYNUMBER of the archive read into `ai` to
// XAD_OUTFILENAME. With XAD_OUTDRAWER, the output path begins with that
// drawer's text: the drawer is reached as its path says (its links
// followed), and the rest of the path lies beneath it, reached through no
// symbolic link below it; it may not name the drawer itself. Without it, the
// output path's own directory is the drawer. A file is created once the
// first data is decoded: directly at the path when nothing is there and
// XAD_NOKILLPARTIAL is TRUE, otherwise as a new file beside it put in place
// when complete (linked in, or renamed over what was there), so neither a
// symbolic link at the path is followed nor a hard link to an old file
// written through; its permission bits (without set-id bits, less the umask)
// and modification time follow the entry. A directory is created with its
// owner's access added and no time set, so that later entries can go into it
// (an existing one is fine); a symbolic link only when its target is
// relative and has no ".." component. No other directories are created.
// Without XAD_OVERWRITE TRUE anything at the path is left alone. A failed
// entry never replaces what was there. What it wrote where nothing was stays
// with XAD_NOKILLPARTIAL TRUE, unless the entry is encrypted (bytes decoded
// with a wrong password that passed the archive's check are no content),
// and keeps the time it was written at; otherwise it is removed. A write
// that would leave less than the free-space margin (xad_settings.h) on the
// output's file system fails with XADERR_DISKFULL.
LONG xadFileUnArcA(xadArchiveInfo* ai, const TagItem* tags);

// A short English description of an error code.
CONST_STRPTR xadGetErrorText(LONG errorCode);

// Variadic forms: "tag, value, ..., TAG_DONE"; values are widened to IPTR.
namespace xad_detail {
template <typename T>
IPTR ToIPTR(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<IPTR>(value);
    else if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_signed_v<T> || std::is_enum_v<T>)
        return static_cast<IPTR>(static_cast<SIPTR>(value));
    else
        return static_cast<IPTR>(value);
}

template <std::size_t N>
struct TagList {
    TagItem items[N / 2 + 1];
};

template <typename... Args>
auto MakeTags(Tag first, Args... rest)
{
    constexpr std::size_t n = 1 + sizeof...(Args);
    static_assert(n % 2 == 1, "a tag list is tag/value pairs ended by TAG_DONE");
    IPTR flat[n] = {first, ToIPTR(rest)...};
    TagList<n> list{};
    for (std::size_t i = 0; i + 1 < n; i += 2)
        list.items[i / 2] = TagItem{static_cast<Tag>(flat[i]), flat[i + 1]};
    list.items[n / 2] = TagItem{TAG_DONE, 0};
    return list;
}
}  // namespace xad_detail

inline xadArchiveInfo* xadAllocObject(LONG type, const TagItem* tags)
{
    return xadAllocObjectA(type, tags);
}
template <typename... Args>
xadArchiveInfo* xadAllocObject(LONG type, Tag first, Args... rest)
{
    auto list = xad_detail::MakeTags(first, rest...);
    return xadAllocObjectA(type, list.items);
}

inline void xadFreeObject(APTR object, const TagItem* tags)
{
    xadFreeObjectA(object, tags);
}
template <typename... Args>
void xadFreeObject(APTR object, Tag first, Args... rest)
{
    auto list = xad_detail::MakeTags(first, rest...);
    xadFreeObjectA(object, list.items);
}

inline LONG xadGetInfo(xadArchiveInfo* ai, const TagItem* tags)
{
    return xadGetInfoA(ai, tags);
}
template <typename... Args>
LONG xadGetInfo(xadArchiveInfo* ai, Tag first, Args... rest)
{
    auto list = xad_detail::MakeTags(first, rest...);
    return xadGetInfoA(ai, list.items);
}

inline LONG xadFileUnArc(xadArchiveInfo* ai, const TagItem* tags)
{
    return xadFileUnArcA(ai, tags);
}
template <typename... Args>
LONG xadFileUnArc(xadArchiveInfo* ai, Tag first, Args... rest)
{
    auto list = xad_detail::MakeTags(first, rest...);
    return xadFileUnArcA(ai, list.items);
}
