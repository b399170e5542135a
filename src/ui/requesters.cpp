#include "ui/requesters.h"

#include <cstring>

#include "asl/asl.h"
#include "entry/libraries.h"
#include "exec/exec.h"

namespace quillobrandex {

char ChosenPath[250] = {};
BOOL ChoiceTooLong = FALSE;

namespace {

constexpr std::size_t kTextSize = 100;  // each working text: 99 characters and the NUL

void SetChosenPath(CONST_STRPTR text)
{
    // Every text put here is shorter than a working text, so it always fits.
    std::memcpy(ChosenPath, text, std::strlen(text) + 1);
}

// Copies `text` into a working text; false, with nothing copied, when it
// does not fit. A path is refused rather than cut: a cut path names
// another file.
bool CopyText(char (&into)[kTextSize], CONST_STRPTR text)
{
    if (!text)
        text = "";
    const std::size_t length = std::strlen(text);
    if (length >= kTextSize)
        return false;
    std::memcpy(into, text, length + 1);
    return true;
}

// "Ram:" or "Work:": a drawer that is nothing but a volume name.
bool IsVolumeName(const char* drawer)
{
    const char* colon = std::strchr(drawer, ':');
    return colon && colon != drawer && colon[1] == '\0' && !std::strchr(drawer, '/');
}

// Puts the chosen path, the drawer joined with the file name, into
// ChosenPath; false when a text does not fit its buffer.
bool JoinAnswer(const FileRequester* request)
{
    char file[kTextSize] = {};
    char drawer[kTextSize] = {};
    char joined[kTextSize] = {};
    char alternative[kTextSize] = {};

    if (!CopyText(file, request->fr_File) || !CopyText(drawer, request->fr_Drawer))
        return false;
    const std::size_t drawerLength = std::strlen(drawer);
    const std::size_t fileLength = std::strlen(file);
    if (drawerLength + 1 + fileLength >= kTextSize)
        return false;
    std::memcpy(joined, drawer, drawerLength);
    joined[drawerLength] = '/';
    std::memcpy(joined + drawerLength + 1, file, fileLength + 1);

    // A volume name takes the file name without a separator ("Ram:pack.lha",
    // "ram:"). Only the ":/" that the join itself made after a bare volume
    // name counts: any other one belongs to a Linux directory whose name
    // ends in a colon ("/media/usb:/a"), and dropping its "/" would name a
    // different path.
    if (std::strstr(joined, ":/") && IsVolumeName(drawer)) {
        std::memcpy(alternative, drawer, drawerLength);
        std::memcpy(alternative + drawerLength, file, fileLength + 1);
        SetChosenPath(alternative);
    } else {
        SetChosenPath(joined);
    }
    return true;
}

// The twins differ in one tag: ChooseFile leaves out ASLFR_DrawersOnly.
LONG Choose(CONST_STRPTR title, LONG saveMode, CONST_STRPTR pattern, CONST_STRPTR initialDrawer, bool drawersOnly)
{
    ChoiceTooLong = FALSE;
    AslBase = OpenLibrary("asl.library", 40);
    if (!AslBase)
        return -1;

    auto* request = static_cast<FileRequester*>(AllocAslRequestTags(ASL_FileRequest,
        ASLFR_TitleText, title,
        ASLFR_PositiveText, "OK",
        ASLFR_NegativeText, "Cancel",
        ASLFR_InitialFile, "",
        ASLFR_InitialDrawer, initialDrawer,
        ASLFR_DoSaveMode, saveMode,
        drawersOnly ? ASLFR_DrawersOnly : TAG_IGNORE, TRUE,
        ASLFR_DoPatterns, TRUE,
        ASLFR_InitialPattern, pattern,
        TAG_DONE));

    LONG result;
    if (!request) {
        SetChosenPath("-1");
        result = -1;
    } else {
        if (!AslRequest(request, nullptr)) {
            SetChosenPath("0");
            result = 0;
        } else if (!JoinAnswer(request)) {
            // A choice that cannot be held counts as a request that failed.
            SetChosenPath("-1");
            ChoiceTooLong = TRUE;
            result = -1;
        } else {
            result = 1;
        }
        FreeAslRequest(request);
    }

    CloseLibrary(AslBase);
    AslBase = nullptr;
    return result;
}

}  // namespace

LONG ChooseFile(CONST_STRPTR title, LONG saveMode, CONST_STRPTR pattern, CONST_STRPTR initialDrawer)
{
    return Choose(title, saveMode, pattern, initialDrawer, false);
}

LONG ChooseDrawer(CONST_STRPTR title, LONG saveMode, CONST_STRPTR pattern, CONST_STRPTR initialDrawer)
{
    return Choose(title, saveMode, pattern, initialDrawer, true);
}

}  // namespace quillobrandex
