#include "archive/archive.h"
#include "entry/libraries.h"
#include "exec/exec.h"
#include "mui/mui.h"
#include "ui/objects.h"
#include "xad/xadmaster.h"

namespace quillobrandex {

namespace {

// One row per entry, in the order XAD reports them: row p is entry p + 1.
void FillEntryList(const xadArchiveInfo* ai)
{
    DoMethod(EntryList, MUIM_List_Clear);
    for (const xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next)
        DoMethod(EntryList, MUIM_List_InsertSingle, fi->xfi_FileName, MUIV_List_Insert_Bottom);
}

}  // namespace

LONG ListArchive(CONST_STRPTR path, CONST_STRPTR password)
{
    XadMasterBase = OpenLibrary("xadmaster.library", 0);
    if (!XadMasterBase)
        return ARCERR_NOLIBRARY;
    LONG result = XADERR_NOMEMORY;
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    if (ai) {
        // The list is touched only once the new archive has been read, so an
        // archive that cannot be read leaves the previous rows in place. XAD
        // remembers what the rows show, so that a file put in the archive's
        // place later is not unpacked under these names. The password goes
        // as ExtractEntry passes it: an archive whose directory is encrypted
        // lists only with it.
        const Tag passwordTag = password ? XAD_PASSWORD : TAG_IGNORE;
        result = xadGetInfo(ai, XAD_INFILENAME, path, passwordTag, password, XAD_LISTING, TRUE, TAG_DONE);
        if (result == XADERR_OK) {
            FillEntryList(ai);
            xadFreeInfo(ai);
        }
        xadFreeObject(ai, TAG_DONE);
    }
    CloseLibrary(XadMasterBase);
    XadMasterBase = nullptr;
    return result;
}

}  // namespace quillobrandex
