// The file and drawer requesters. Both leave their outcome in ChosenPath.
#pragma once

#include "exec/types.h"

namespace quillobrandex {

// The outcome of the last requester: a chosen path, "0" after a cancel or
// "-1" after a request that failed; empty before the first answer.
extern char ChosenPath[250];
// TRUE when the last requester's choice was refused because a text did not
// fit its buffer (the requester then answered -1 and left "-1").
extern BOOL ChoiceTooLong;

// Lets the user pick a file (ChooseFile) or a drawer (ChooseDrawer).
// 1: a path stands in ChosenPath; 0: cancelled, ChosenPath holds "0";
// -1: the request failed and ChosenPath holds "-1", or asl.library could not
// be opened and ChosenPath is as it was.
LONG ChooseFile(CONST_STRPTR title, LONG saveMode, CONST_STRPTR pattern, CONST_STRPTR initialDrawer);
LONG ChooseDrawer(CONST_STRPTR title, LONG saveMode, CONST_STRPTR pattern, CONST_STRPTR initialDrawer);

}  // namespace quillobrandex
