// Driving the toolkit's windows as a user would, for tests: real Qt input
// events on the objects' widgets, without the caller seeing Qt. Input made
// here is queued like any other and applied by MUIM_Application_NewInput.
#pragma once

#include <string>
#include <vector>

#include "mui/mui.h"

namespace mui_testing {

// Lets Qt deliver what is pending, for at least `milliseconds`.
void ProcessEvents(int milliseconds = 0);

// A mouse click on a button (press and release over it), or the press and
// the release alone.
bool Click(Object* button);
bool Press(Object* button);
bool Release(Object* button);
// Keys typed into the focused widget of the object's window (UTF-8 text).
bool Type(Object* obj, const std::string& utf8);
// One key with Ctrl held, sent to the window, as a menu command key; the
// key is a character in ISO 8859-1 (0xDF is ß).
bool CommandKey(Object* window, unsigned char key);
// Tab (or Shift+Tab) in the window; the object that has the focus after it.
Object* Tab(Object* window, bool backwards = false);
Object* FocusedObject(Object* window);
// Space or Enter on the focused widget of the window.
bool PressKey(Object* window, bool enter);
// Ctrl+A in the list's view.
bool SelectAll(Object* list);
// Clicks on rows of a list as a user would: the first alone, the others
// with Ctrl.
bool SelectRows(Object* list, const std::vector<LONG>& rows);
// Chooses a menu item as the mouse does.
bool ChooseMenuItem(Object* item);
// The close gadget of a window.
bool CloseWindow(Object* window);
// How the window took a drop.
enum class DropTaken { Refused, Copy, Link, Move };
// Drags URLs ("file:///tmp/a.zip") from a file manager over the object's
// widget in the window (the window's own when null) and drops them there:
// the widget that takes drops at that point gets the drag (the URLs, and
// the same as text), offered as a copy, a move or a link with the move
// proposed.
DropTaken DropUrls(Object* window, const std::vector<std::string>& urls, Object* over = nullptr);

// What a widget shows: a text's or button's text, a string's text, a
// window's title; UTF-8.
std::string ShownText(Object* obj);
// A list's rows as shown, in order.
std::vector<std::string> ShownRows(Object* list);
bool IsShown(Object* obj);
bool IsMasked(Object* string);
// Whether the busy pointer is up over the window.
bool IsBusy(Object* window);

// The next MUI_CreateCustomClass fails, as when memory runs out.
void FailNextCustomClass();

}  // namespace mui_testing
