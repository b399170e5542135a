// What the user does in Qt is queued here and applied, in order, inside
// MUIM_Application_NewInput; queuing raises the toolkit's input signal.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include "mui/detail/forward.h"

namespace mui::input {

// Sets attr to value on the target, with its notifications.
void PostSet(Object* target, ULONG attr, IPTR value);
// Sets attr to a text that the queue keeps until it is applied.
void PostText(Object* target, ULONG attr, std::string text);
// A menu item chosen: sets its MUIA_Menuitem_Trigger, then hands its user
// value to the application as the input identifier.
void PostMenu(Object* item);
// A button let go: MUIA_Pressed FALSE, fired only when the release turns
// out to be a click (ConfirmClick), else set quietly.
void PostRelease(Object* button);
void ConfirmClick(Object* button);

// Applies the oldest queued input; false when none was queued.
bool ApplyNext(Object* app);
bool Pending();
// Whether queued input will end the application's loop when it is applied:
// "Quit..." chosen, or a close gadget whose request ends it.
bool QuitPending();
// Drops what is queued for an object that goes away.
void Forget(Object* obj);

// The object whose attribute is being set from the user's input right now,
// so that its widget, which shows the value already, is left alone.
Object* ApplyingTo();

// The signal that the toolkit raises when input is queued.
ULONG SignalMask();

}  // namespace mui::input
