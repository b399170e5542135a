// Window.mui: a top-level Qt window with a menu bar and one root object.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include <QPointer>
#include <QWidget>

#include "mui/detail/forward.h"

class QVBoxLayout;

// The system window behind an open Window.mui object: what _window() and
// MUIA_Window_Window hand out, and what SetWindowPointer works on.
struct Window {
    Object* object = nullptr;
    QPointer<QWidget> widget;
    bool busy = false;
};

namespace mui {

struct WindowState {
    Window handle;
    MUI_RenderInfo renderInfo{};
    QVBoxLayout* layout = nullptr;  // of handle.widget
    std::string title;
    std::string id;
    Object* menustrip = nullptr;  // owned
    Object* root = nullptr;       // owned
    QPointer<QWidget> content;    // a class's own contents in place of a root object
    bool open = false;
    bool closeRequest = false;
    bool sizeGadget = true;
    bool appWindow = false;
    bool dragBar = true;
    bool depthGadget = true;
    bool closeGadget = true;
    bool bottomScroller = false;
    bool rightScroller = false;
    Object* activeObject = nullptr;
    std::string droppedPath;  // the last file dropped on an AppWindow
};

WindowState* WindowOf(Object* obj);
QWidget* WindowWidgetOf(Object* obj);
// Puts a class's own contents (the about box's) where the root object goes.
void SetWindowContent(Object* win, QWidget* content);
// Places every open window of the application where it starts out, as if
// it had never been moved.
void ResetWindowPlace(Object* win);

// Installs the busy pointer behind SetWindowPointer.
void InstallBusyPointer();

}  // namespace mui
