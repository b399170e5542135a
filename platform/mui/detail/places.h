// Window places and sizes, remembered under the windows' MUIA_Window_ID in
// the permanent store, one file per application.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <optional>
#include <string>

#include <QRect>

#include "mui/detail/forward.h"

namespace mui::places {

std::optional<QRect> Recall(Object* app, const std::string& windowId);
void Remember(Object* app, const std::string& windowId, const QRect& place);
// Forgets every place of the application's windows.
void Forget(Object* app);

}  // namespace mui::places
