// Aboutbox.mcc: a window that shows the application's title, version,
// copyright, author and description, read from the application object
// each time it opens.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include "mui/detail/forward.h"

class QLabel;

namespace mui {

struct AboutboxState {
    QLabel* title = nullptr;  // all owned by the window's widget
    QLabel* version = nullptr;
    QLabel* copyright = nullptr;
    QLabel* author = nullptr;
    QLabel* description = nullptr;
    bool ownTitle = false;  // the program gave the window a title of its own
};

AboutboxState* AboutboxOf(Object* obj);
// A version text without its "$VER: " marker.
std::string ShownVersion(const std::string& version);

}  // namespace mui
