// Lines "<escaped window id> <x> <y> <width> <height>".
#include "mui/detail/places.h"

#include <map>
#include <sstream>

#include "mui/detail/application.h"
#include "mui/detail/files.h"

namespace mui::places {

namespace {

using Places = std::map<std::string, QRect>;

std::string PlacesFile(Object* app)
{
    if (!ApplicationOf(app))
        return {};
    return files::StoreFile(true, StoreName(app), ".windows");
}

Places ReadPlaces(const std::string& path)
{
    Places places;
    std::optional<std::string> content = files::Read(path);
    if (!content)
        return places;
    std::istringstream lines(*content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id;
        int x, y, w, h;
        if (!(fields >> id >> x >> y >> w >> h) || w <= 0 || h <= 0 || w > 100000 || h > 100000)
            continue;
        if (std::optional<std::string> name = files::Unescape(id))
            places[*name] = QRect(x, y, w, h);
    }
    return places;
}

}  // namespace

std::optional<QRect> Recall(Object* app, const std::string& windowId)
{
    if (windowId.empty())
        return std::nullopt;
    std::string path = PlacesFile(app);
    if (path.empty())
        return std::nullopt;
    Places places = ReadPlaces(path);
    auto it = places.find(windowId);
    if (it == places.end())
        return std::nullopt;
    return it->second;
}

void Remember(Object* app, const std::string& windowId, const QRect& place)
{
    std::string path = PlacesFile(app);
    if (path.empty() || windowId.empty())
        return;
    // Another window of this or another run may be remembering its place
    // at the same time.
    files::StoreLock lock(path);
    Places places = ReadPlaces(path);
    if (auto it = places.find(windowId); it != places.end() && it->second == place)
        return;
    places[windowId] = place;
    std::string out = "# Window places of the application\n";
    for (const auto& [id, rect] : places)
        out += files::Escape(id) + " " + std::to_string(rect.x()) + " " + std::to_string(rect.y()) + " " +
               std::to_string(rect.width()) + " " + std::to_string(rect.height()) + "\n";
    files::WriteAtomic(path, out);
}

void Forget(Object* app)
{
    files::Remove(PlacesFile(app));
}

}  // namespace mui::places
