// Which of Qt's platforms can show a window here, found out before Qt is
// asked: Qt's xcb and wayland platforms end the process when they cannot
// reach their server, and a toolkit without a display fails the creation
// of its objects instead.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mui::display {

enum class Server { X, Wayland };

// Whether a server of that kind answers (and Qt has the platform for it).
using Reachable = std::function<bool(Server)>;

// The platform to hand Qt, given QT_QPA_PLATFORM as set ("" when unset):
// nullopt when none can show a window; "" to leave the choice to Qt (which
// then finds every platform it may pick usable); otherwise the one entry
// of the requested list, or of xcb and wayland, that answers.
std::optional<std::string> ChoosePlatform(std::string_view requested, const Reachable& reachable);

// ChoosePlatform for this process: QT_QPA_PLATFORM, and the servers named
// by DISPLAY and WAYLAND_DISPLAY, connected to and let go.
std::optional<std::string> PlatformForThisProcess();

}  // namespace mui::display
