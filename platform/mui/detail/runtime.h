// The Qt side of the toolkit: the application instance, the event wait and
// 8-bit texts.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>
#include <string_view>

#include <QString>

namespace mui {

// Makes the QApplication on first need, and hooks exec's Wait into Qt's
// event dispatcher. False when no display can be had.
bool EnsureQt();

// Texts are 8-bit: shown as UTF-8 where they are valid UTF-8, else as
// ISO 8859-1.
bool IsValidUtf8(std::string_view bytes);
QString FromBytes(std::string_view bytes);
QString FromBytes(const char* bytes);
std::string ToBytes(const QString& text);

}  // namespace mui
