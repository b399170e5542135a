// The status line's texts after a command: what was not done, and why.
#pragma once

#include <cstddef>

#include "exec/types.h"

namespace quillobrandex {

constexpr std::size_t StatusTextSize = 200;  // 199 characters and the NUL

// At start with nothing to open, as the menu's launcher starts the program.
extern CONST_STRPTR const OpenHintText;
// A requester's choice that did not fit its buffers, and was refused.
extern CONST_STRPTR const ChoiceTooLongText;

// What one unpack came to.
struct UnpackTally {
    LONG selected = 0;  // the rows the list reported selected
    LONG failed = 0;    // of those, the ones not written, those never started included
    LONG reason = 0;    // why: the first failure's result, or XADERR_BREAK once stopped
};

// Empty when every selected entry was written; otherwise how many of how
// many were not, and why: "2 of 5 entries not unpacked: wrong password".
// With no row selected, says so.
void FormatUnpackResult(char (&text)[StatusTextSize], const UnpackTally& tally);

// Why a file could not be listed: "Cannot read pack.rar: not a known
// archive". The file goes by the last part of its path, cut with "..."
// where the whole text would not fit.
void FormatListingFailure(char (&text)[StatusTextSize], CONST_STRPTR path, LONG error);

}  // namespace quillobrandex
