// String.mui: a one-line text field; with MUIA_String_Secret it masks what
// is typed and its remembered value is sealed.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include "mui/detail/forward.h"
#include "mui/detail/text_buffer.h"

class QLineEdit;

namespace mui {

struct StringState {
    TextBuffer contents;  // the bytes given, or what the user typed as UTF-8
    bool secret = false;
    LONG maxLen = 0;  // 0: no limit
    QLineEdit* edit = nullptr;  // owned by the Area level
};

StringState* StringOf(Object* obj);

// Set through the input queue when the field loses the keyboard focus.
constexpr ULONG MUIA_Toolkit_Left = 0x8045F102;

}  // namespace mui
