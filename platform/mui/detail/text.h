// Text.mui: a line of text, or, with an input mode, a push button.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <chrono>
#include <cstdint>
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

// Long work's face on the texts. Texts set within a frame of their last
// paint are painted now. The gauge: the text set last, when the work
// begins, shows the work's progress filled in behind it (done of total
// bytes) until its text is set again or the work ends.
void PaintDeferredTexts();
void BeginTextProgress();
void ShowTextProgress(std::uint64_t done, std::uint64_t total);
void EndTextProgress();
// The part of the object's gauge filled, 0 to 1; below 0 when none shows.
double TextGauge(Object* obj);

// Flag of MUI_MakeObject(MUIO_Label): a label that names the gadget beside it.
constexpr ULONG MUIA_Toolkit_Label = 0x8045F101;

}  // namespace mui
