#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "archive/entry_layout.h"
#include "dos/dos.h"
#include "entry/libraries.h"
#include "exec/exec.h"
#include "mui/mui.h"
#include "ui/objects.h"
#include "xad/xadmaster.h"

namespace quillobrandex {

namespace {

constexpr std::size_t kStatusTextSize = 200;

void ShowUnpackStatus(CONST_STRPTR outputPath)
{
    char statusText[kStatusTextSize] = {};
    std::snprintf(statusText, sizeof statusText, "Unpack to %s...", outputPath);
    SetAttrs(StatusLine, MUIA_Text_Contents, statusText, TAG_DONE);
}

// The part of the sequence that runs once XAD has read the archive: lay the
// entry out below the destination and let XAD write it there.
LONG UnpackEntry(xadArchiveInfo* ai, LONG position, CONST_STRPTR destination, STRPTR name)
{
    // CreateEntryDirs splits the caller's buffer, so the whole name is kept
    // here for the output path.
    char workingName[kEntryNameSize] = {};
    if (strnlen(name, kEntryNameSize) >= kEntryNameSize)
        return ARCERR_TOOLONG;
    std::strcpy(workingName, name);
    if (!EntryNameIsContained(workingName))
        return ARCERR_UNSAFENAME;
    if (!EntryFitsDestination(destination, workingName))
        return ARCERR_TOOLONG;
    // Held for the rest of the sequence: the directories and the entry go
    // into the one drawer this lock found (the caller may hold one already,
    // which this one then shares). No drawer, nothing to write into.
    const BPTR drawer = Lock(destination, SHARED_LOCK);
    if (!drawer)
        return ARCERR_NODRAWER;
    (void)CreateEntryDirs(destination, name);  // the count is not needed here
    char outputPath[kEntryNameSize] = {};
    FormOutputPath(outputPath, destination, workingName);
    ShowUnpackStatus(outputPath);
    // What XAD kept of a failed entry, it kept only where nothing was
    // before. The drawer tag makes XAD write beneath the destination, never
    // through a link below it.
    const ULONG entryNumber = static_cast<ULONG>(position) + 1;
    const LONG result = xadFileUnArc(ai, XAD_OUTFILENAME, outputPath, XAD_OUTDRAWER, destination,
                                     XAD_ENTRYNUMBER, entryNumber, XAD_NOKILLPARTIAL, TRUE, XAD_OVERWRITE, TRUE,
                                     TAG_DONE);
    UnLock(drawer);
    return result;
}

}  // namespace

LONG ExtractEntry(CONST_STRPTR archivePath, CONST_STRPTR password, LONG position, CONST_STRPTR destination,
                  STRPTR name)
{
    XadMasterBase = OpenLibrary("xadmaster.library", 0);
    if (!XadMasterBase)
        return ARCERR_NOLIBRARY;
    LONG result = XADERR_NOMEMORY;
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    if (ai) {
        // Without a password the tag is skipped; an empty text is a password.
        const Tag passwordTag = password ? XAD_PASSWORD : TAG_IGNORE;
        result = xadGetInfo(ai, XAD_INFILENAME, archivePath, passwordTag, password, TAG_DONE);
        if (result == XADERR_OK) {
            result = UnpackEntry(ai, position, destination, name);
            xadFreeInfo(ai);
        }
        xadFreeObject(ai, TAG_DONE);
    }
    CloseLibrary(XadMasterBase);
    XadMasterBase = nullptr;
    return result;
}

}  // namespace quillobrandex
