#include "ui/status_text.h"

#include <cstdio>
#include <cstring>

#include "archive/archive.h"

namespace quillobrandex {

CONST_STRPTR const OpenHintText = "Open an archive: Ctrl+O, or drop it here";
CONST_STRPTR const ChoiceTooLongText = "Chosen path too long: 99 characters at most";

namespace {

constexpr std::size_t ReasonSize = 64;
constexpr char Ellipsis[] = "...";

// What follows the path's last "/" or ":" (a trailing "/" stays with the
// part it ends); the whole path when nothing follows.
CONST_STRPTR LastPart(CONST_STRPTR path)
{
    CONST_STRPTR last = path;
    for (CONST_STRPTR c = path; *c; ++c)
        if ((*c == '/' || *c == ':') && c[1])
            last = c + 1;
    return last;
}

// Copies `name` into `out`, `room` bytes with the NUL, cut with "..." where
// it does not fit. The cut never splits a UTF-8 sequence, which would make
// the whole text show as ISO 8859-1.
void CopyCut(char* out, std::size_t room, CONST_STRPTR name)
{
    const std::size_t length = std::strlen(name);
    if (length < room) {
        std::memcpy(out, name, length + 1);
        return;
    }
    std::size_t keep = room - sizeof Ellipsis;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    std::memcpy(out, name, keep);
    std::memcpy(out + keep, Ellipsis, sizeof Ellipsis);
}

}  // namespace

void FormatUnpackResult(char (&text)[StatusTextSize], const UnpackTally& tally)
{
    if (tally.selected == 0) {
        std::snprintf(text, sizeof text, "Nothing unpacked: no entry selected");
        return;
    }
    if (tally.failed == 0) {
        text[0] = '\0';
        return;
    }
    char reason[ReasonSize] = {};
    GetArchiveErrorText(tally.reason, reason, sizeof reason);
    std::snprintf(text, sizeof text, "%d of %d %s not unpacked: %s", static_cast<int>(tally.failed),
                  static_cast<int>(tally.selected), tally.selected == 1 ? "entry" : "entries", reason);
}

void FormatListingFailure(char (&text)[StatusTextSize], CONST_STRPTR path, LONG error)
{
    static constexpr char Prefix[] = "Cannot read ";
    static constexpr char Separator[] = ": ";
    char reason[ReasonSize] = {};
    GetArchiveErrorText(error, reason, sizeof reason);
    // What the file's name may take: the whole buffer less the fixed parts.
    const std::size_t room = sizeof text - (sizeof Prefix - 1) - (sizeof Separator - 1) - std::strlen(reason);
    char name[StatusTextSize] = {};
    CopyCut(name, room, LastPart(path ? path : ""));
    std::snprintf(text, sizeof text, "%s%s%s%s", Prefix, name, Separator, reason);
}

}  // namespace quillobrandex
