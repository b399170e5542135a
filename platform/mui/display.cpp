// Probing for a display: one connection to the X server or the Wayland
// compositor the environment names, closed at once.
#include "mui/detail/display.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QLibraryInfo>
#include <xcb/xcb.h>

#include "posix/fd.h"

namespace mui::display {

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The server a platform entry ("xcb", "wayland-egl", "offscreen:size=...")
// needs; nullopt for the platforms that need none.
std::optional<Server> ServerOf(std::string_view entry)
{
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (name == "xcb")
        return Server::X;
    if (name.substr(0, 7) == "wayland")
        return Server::Wayland;
    return std::nullopt;
}

// The non-empty parts of a list such as "wayland;xcb" or "/a:/b".
std::vector<std::string_view> Entries(std::string_view list, char separator)
{
    std::vector<std::string_view> entries;
    while (!list.empty()) {
        const std::size_t end = list.find(separator);
        if (std::string_view entry = list.substr(0, end); !entry.empty())
            entries.push_back(entry);
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return entries;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Qt looks for its platforms in these folders.
std::vector<std::string> PlatformFolders()
{
    std::vector<std::string> folders;
    if (std::string own = Env("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.empty())
        folders.push_back(own);
    const std::string paths = Env("QT_PLUGIN_PATH");
    for (std::string_view path : Entries(paths, ':'))
        folders.push_back(std::string(path) + "/platforms");
    folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
    return folders;
}

bool HasPlatform(std::initializer_list<const char*> files)
{
    for (const std::string& folder : PlatformFolders())
        for (const char* file : files)
            if (FileExists(folder + "/" + file))
                return true;
    return false;
}

bool XAnswers()
{
    if (Env("DISPLAY").empty() || !HasPlatform({"libqxcb.so"}))
        return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // A server that is not there and one that refuses us both show here.
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool WaylandAnswers()
{
    if (!HasPlatform({"libqwayland-generic.so", "libqwayland-egl.so"}))
        return false;
    // A socket handed down by the compositor cannot be tried without
    // taking it from Qt.
    if (!Env("WAYLAND_SOCKET").empty())
        return true;
    const std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty())
        return false;
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    posix::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket && connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<std::string> ChoosePlatform(std::string_view requested, const Reachable& reachable)
{
    if (!requested.empty()) {
        // Qt would try the entries in order and end the process on one
        // whose server is gone: it is handed the first that answers.
        for (std::string_view entry : Entries(requested, ';')) {
            const std::optional<Server> server = ServerOf(entry);
            if (!server || reachable(*server))
                return std::string(entry);
        }
        return std::nullopt;
    }
    const bool x = reachable(Server::X);
    const bool wayland = reachable(Server::Wayland);
    if (x && wayland)
        return std::string();
    if (x)
        return std::string("xcb");
    if (wayland)
        return std::string("wayland");
    return std::nullopt;
}

std::optional<std::string> PlatformForThisProcess()
{
    return ChoosePlatform(Env("QT_QPA_PLATFORM"),
                          [](Server server) { return server == Server::X ? XAnswers() : WaylandAnswers(); });
}

}  // namespace mui::display
