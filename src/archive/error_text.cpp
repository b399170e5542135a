#include <cstdio>

#include "archive/archive.h"
#include "entry/libraries.h"
#include "exec/exec.h"
#include "xad/xadmaster.h"

namespace quillobrandex {

namespace {

struct OwnText {
    LONG error;
    CONST_STRPTR text;
};

// Read on after "Cannot read pack.zip: " or "2 of 5 entries not unpacked: ",
// as the library's own texts do.
const OwnText OwnTexts[] = {
    {ARCERR_NOLIBRARY, "archive library missing"},
    {ARCERR_TOOLONG, "name or path too long"},
    {ARCERR_UNSAFENAME, "name leads outside the folder"},
    {ARCERR_NODRAWER, "folder cannot be opened"},
    {ARCERR_NOPASSWORD, "password needed"},
};

CONST_STRPTR OwnTextOf(LONG error)
{
    for (const OwnText& own : OwnTexts)
        if (own.error == error)
            return own.text;
    return nullptr;
}

}  // namespace

void GetArchiveErrorText(LONG error, STRPTR text, ULONG size)
{
    if (!text || size == 0)
        return;
    CONST_STRPTR found = OwnTextOf(error);
    if (!found) {
        // The library's texts are its own: asked for through its handle,
        // copied before it is closed.
        XadMasterBase = OpenLibrary("xadmaster.library", 0);
        if (!XadMasterBase) {
            found = OwnTextOf(ARCERR_NOLIBRARY);
        } else {
            std::snprintf(text, size, "%s", xadGetErrorText(error));
            CloseLibrary(XadMasterBase);
            XadMasterBase = nullptr;
            return;
        }
    }
    std::snprintf(text, size, "%s", found);
}

}  // namespace quillobrandex
