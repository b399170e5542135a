#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mui/detail/display.h"

namespace {

using mui::display::ChoosePlatform;
using mui::display::Server;

struct Case {
    const char* requested;  // QT_QPA_PLATFORM
    bool x;                 // an X server answers
    bool wayland;           // a Wayland compositor answers
    std::optional<std::string> chosen;
};

TEST(Display, ChoosesAPlatformWhoseServerAnswersOrNone)
{
    const Case cases[] = {
        // Nothing requested: the one that answers, or Qt's own choice
        // between two that both do.
        {"", true, false, "xcb"},
        {"", false, true, "wayland"},
        {"", true, true, ""},
        {"", false, false, std::nullopt},
        // Platforms without a server always serve.
        {"offscreen", false, false, "offscreen"},
        {"minimal:enable_fonts", false, false, "minimal:enable_fonts"},
        // A requested list: its first entry that answers, in order.
        {"xcb", false, true, std::nullopt},
        {"xcb:display=:3", true, false, "xcb:display=:3"},
        {"wayland;xcb", true, false, "xcb"},
        {"wayland-egl;xcb", false, true, "wayland-egl"},
        {"wayland;xcb", false, false, std::nullopt},
        {";;xcb;", true, false, "xcb"},
        {"wayland;offscreen", false, false, "offscreen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.requested + "\" x=" + std::to_string(c.x) +
                     " wayland=" + std::to_string(c.wayland));
        int asked = 0;
        auto reachable = [&](Server server) {
            ++asked;
            return server == Server::X ? c.x : c.wayland;
        };
        EXPECT_EQ(ChoosePlatform(c.requested, reachable), c.chosen);
        const std::string first = std::string(c.requested).substr(0, std::string(c.requested).find(';'));
        if (first == "offscreen" || first.rfind("minimal", 0) == 0) {
            EXPECT_EQ(asked, 0) << "no server is asked for a platform that needs none";
        }
    }
}

}  // namespace
