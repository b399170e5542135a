// Text.mui: a line of text, or, with an input mode, a push button.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <chrono>
#include <string>

#include "mui/detail/forward.h"
#include "mui/detail/text_buffer.h"

class QLabel;
class QPushButton;
class QTimer;

namespace mui {

struct TextState {
    TextBuffer contents;  // the toolkit's own copy of the bytes it was given
    std::string preParse;
    QLabel* label = nullptr;        // owned by the Area level
    QPushButton* button = nullptr;  // instead of the label, for a button
    QTimer* redraw = nullptr;       // a coalesced redraw that is due
    std::chrono::steady_clock::time_point lastPaint{};
};

TextState* TextOf(Object* obj);

// Flag of MUI_MakeObject(MUIO_Label): a label that names the gadget beside it.
constexpr ULONG MUIA_Toolkit_Label = 0x8045F101;

}  // namespace mui
