// asl: the standard file requester, and AmigaDOS-style pattern matching.
#pragma once

#include <cstddef>

#include "exec/types.h"
#include "utility/utility.h"

// Request types. Only file requests exist here; AllocAslRequest answers
// nullptr for any other type.
constexpr ULONG ASL_FileRequest = 0;

// File requester tags, for AllocAslRequest and, to change one showing only,
// AslRequest. Texts are NUL-terminated 8-bit texts that the requester copies.
constexpr Tag ASL_TB = TAG_USER + 0x80000;
constexpr Tag ASLFR_TitleText = ASL_TB + 1;          // text: the window's title
constexpr Tag ASLFR_InitialFile = ASL_TB + 8;        // text: the file name shown at first
constexpr Tag ASLFR_InitialDrawer = ASL_TB + 9;      // text: the drawer shown at first; volume names resolve
constexpr Tag ASLFR_InitialPattern = ASL_TB + 10;    // text: the pattern shown at first; "#?" when empty
constexpr Tag ASLFR_PositiveText = ASL_TB + 18;      // text: the confirming button ("OK" when not given)
constexpr Tag ASLFR_NegativeText = ASL_TB + 19;      // text: the cancelling button ("Cancel" when not given)
constexpr Tag ASLFR_DoSaveMode = ASL_TB + 44;        // truth value: the user may name a file that is not there
constexpr Tag ASLFR_DoPatterns = ASL_TB + 46;        // truth value: a pattern field filters the files shown
constexpr Tag ASLFR_DrawersOnly = ASL_TB + 47;       // truth value: only drawers are shown and chosen

// A file request as AllocAslRequest hands it out. The texts belong to the
// request: valid until the next AslRequest or FreeAslRequest on it.
struct FileRequester {
    STRPTR fr_File;     // the chosen file's name, without a drawer; empty for drawers only
    STRPTR fr_Drawer;   // the chosen drawer
    STRPTR fr_Pattern;  // the pattern as the user left it
};

// A new request of `reqType` with the settings of the tag list (nullptr for
// none); nullptr when it cannot be made.
APTR AllocAslRequest(ULONG reqType, TagItem* tagList);
// Shows the request as a modal dialog and returns when the user has
// answered: TRUE when the positive button confirmed a choice (fr_File and
// fr_Drawer then hold it), FALSE for a cancel or a request this library did
// not make. Tags given here change this showing only.
BOOL AslRequest(APTR requester, TagItem* tagList);
// Releases a request; nullptr does nothing.
void FreeAslRequest(APTR requester);

// Pattern matching, case-insensitive, on whole names:
//   ?       any one character          #x      x zero or more times
//   (a|b)   a or b                     %       the empty text
//   [a-z]   one character of a class   [~a-z]  one character outside it
//   ~x      any text that x, the rest of its sequence, does not match
//   *       the same as #?             'c      c taken as it stands
// Texts are UTF-8 where they are valid UTF-8 and ISO 8859-1 otherwise.
// 1 when `name` matches, 0 when it does not, -1 when the pattern is malformed.
LONG MatchAslPattern(CONST_STRPTR pattern, CONST_STRPTR name);


template <typename... Args>
APTR AllocAslRequestTags(ULONG reqType, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    return AllocAslRequest(reqType, list.data());
}

template <typename... Args>
BOOL AslRequestTags(APTR requester, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    return AslRequest(requester, list.data());
}
