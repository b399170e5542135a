// Store files are lines "<object id, 8 hex digits> <s|p> <value>": 's' a
// value sealed by the sealing API (ASCII), 'p' a plain value escaped by
// files::Escape. Lines starting with '#' are comments.
#include "mui/detail/settings.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "mui/detail/application.h"
#include "mui/detail/classes.h"
#include "mui/detail/files.h"
#include "posix/wipe.h"

#if QBX_MUI_HAVE_SEAL
#include "mui/seal/seal.h"
#endif

namespace mui {

namespace {

using posix::Wipe;

std::optional<std::string> Unseal(std::string_view stored)
{
#if QBX_MUI_HAVE_SEAL
    return mui_seal::Unseal(stored);
#else
    (void)stored;
    return std::nullopt;
#endif
}

std::optional<std::string> Seal(std::string_view plain)
{
#if QBX_MUI_HAVE_SEAL
    std::string sealed = mui_seal::Seal(plain);
    if (sealed.empty() || !mui_seal::LooksSealed(sealed))
        return std::nullopt;
    return sealed;
#else
    (void)plain;
    return std::nullopt;
#endif
}

// The sealed text is ASCII: a line holds it only when it has no space,
// control character or line end in it.
bool FitsLine(std::string_view text)
{
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return false;
    }
    return !text.empty();
}

bool Permanent(IPTR which)
{
    return which == MUIV_Application_Save_ENVARC;
}

std::string StorePath(Object* app, bool permanent)
{
    return files::StoreFile(permanent, StoreName(app), ".prefs");
}

void Export(Object* app, Store& store)
{
    ForEachInTree(app, [&](Object* obj) { DoMethod(obj, MUIM_Toolkit_Export, &store); });
}

void Import(Object* app, Store& store)
{
    ForEachInTree(app, [&](Object* obj) { DoMethod(obj, MUIM_Toolkit_Import, &store); });
}

// Writes the objects' values over what the store holds, keeping the values
// of objects that this application does not have and those it could not
// open. Sealing may wait on the desktop's keyring, so the values are sealed
// before the lock is taken, against the store as it was then: a secret
// that has not changed keeps its sealed text.
bool SaveTo(Object* app, bool permanent, const Store* base = nullptr)
{
    std::string path = StorePath(app, permanent);
    if (path.empty())
        return false;
    Store ours;
    if (!ours.Read(path) && base)
        ours = *base;
    if (base)
        ours.KeepUnreadable(*base);
    Export(app, ours);
    return settings::Update(path, base, [&ours](Store& store) { ours.LayOver(store); });
}

// ApplicationState::savesDue: one bit for each store.
unsigned DueBit(bool permanent)
{
    return permanent ? 2u : 1u;
}

}  // namespace

bool Store::Read(const std::string& path)
{
    std::optional<std::string> content = files::Read(path);
    if (!content)
        return false;
    Parse(*content);
    Wipe(*content);
    return true;
}

void Store::Parse(const std::string& content)
{
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str(), &end, 16);
        std::size_t at = static_cast<std::size_t>(end - line.c_str());
        if (at == 0 || at + 3 > line.size() || line[at] != ' ' || line[at + 2] != ' ')
            continue;
        char kind = line[at + 1];
        std::string value = line.substr(at + 3);
        if (kind == 's' || kind == 'p')
            entries_[static_cast<ULONG>(id)] = Entry{value, kind == 's'};
        Wipe(value);
    }
    Wipe(line);
}

std::string Store::Serialize() const
{
    std::string out = "# Remembered settings of the toolkit\n";
    for (const auto& [id, entry] : entries_) {
        char head[16];
        std::snprintf(head, sizeof head, "%08X %c ", static_cast<unsigned>(id), entry.sealed ? 's' : 'p');
        out += head;
        out += entry.stored;
        out += '\n';
    }
    return out;
}

void Store::KeepUnreadable(const Store& other)
{
    unreadable_.insert(other.unreadable_.begin(), other.unreadable_.end());
}

void Store::LayOver(Store& into) const
{
    for (ULONG id : put_) {
        if (auto it = entries_.find(id); it != entries_.end())
            into.entries_[id] = it->second;
        else
            into.entries_.erase(id);
    }
}

void Store::Put(ULONG id, std::string_view value, bool secret)
{
    if (unreadable_.count(id))
        return;  // a value sealed under a key we cannot reach is kept as it is
    put_.insert(id);
    auto it = entries_.find(id);
    if (!secret) {
        entries_[id] = Entry{files::Escape(value), false};
        return;
    }
    if (it != entries_.end() && it->second.sealed) {
        std::optional<std::string> current = Unseal(it->second.stored);
        bool same = current && *current == value;
        if (current)
            Wipe(*current);
        if (same)
            return;  // sealed anew it would change on every save
    }
    std::optional<std::string> sealed = Seal(value);
    if (!sealed || !FitsLine(*sealed)) {
        entries_.erase(id);
        return;
    }
    entries_[id] = Entry{std::move(*sealed), true};
}

std::optional<std::string> Store::Get(ULONG id, bool secret)
{
    auto it = entries_.find(id);
    if (it == entries_.end())
        return std::nullopt;
    if (it->second.sealed) {
        std::optional<std::string> value = Unseal(it->second.stored);
        if (!value)
            unreadable_.insert(id);
        return value;
    }
    std::optional<std::string> value = files::Unescape(it->second.stored);
    if (value && secret)
        plainSecret_ = true;
    return value;
}

namespace settings {

IPTR Load(Object* app, IPTR which)
{
    bool permanent = Permanent(which);
    Store store;
    bool fromCurrent = !permanent && store.Read(StorePath(app, false));
    // The current store is filled from the permanent one when it has no
    // copy yet.
    if (!fromCurrent && !store.Read(StorePath(app, true)))
        return FALSE;
    Import(app, store);
    if (!permanent && !fromCurrent)
        SaveTo(app, false, &store);
    // Never leave a secret in plain text where it was found.
    if (store.HeldPlainSecret())
        SaveTo(app, !fromCurrent, &store);
    return TRUE;
}

bool Update(const std::string& path, const Store* base, const std::function<void(Store&)>& change)
{
    if (path.empty())
        return false;
    // Not held only when a holder hangs; the value is written all the same.
    files::StoreLock lock(path);
    std::optional<std::string> old = files::Read(path);
    Store store;
    if (old)
        store.Parse(*old);
    else if (base)
        store = *base;
    change(store);
    std::string fresh = store.Serialize();
    bool ok = (old && *old == fresh) || files::WriteAtomic(path, fresh);
    Wipe(fresh);
    if (old)
        Wipe(*old);
    return ok;
}

IPTR Save(Object* app, IPTR which)
{
    ApplicationState* s = ApplicationOf(app);
    if (!s)
        return FALSE;
    s->savesDue |= DueBit(Permanent(which));
    return TRUE;
}

void SaveDue(Object* app)
{
    ApplicationState* s = ApplicationOf(app);
    if (!s)
        return;
    for (bool permanent : {false, true}) {
        const unsigned bit = DueBit(permanent);
        if (!(s->savesDue & bit))
            continue;
        // Left due when it fails, for the next moment to try again.
        if (SaveTo(app, permanent))
            s->savesDue &= ~bit;
    }
}

int LoadListFontSize(Object* app)
{
    std::optional<std::string> content = files::Read(files::StoreFile(true, StoreName(app), ".config"));
    if (!content)
        return 0;
    std::istringstream lines(*content);
    std::string key;
    int value = 0;
    while (lines >> key) {
        if (key == "list-font-size" && (lines >> value) && value >= 4 && value <= 72)
            return value;
    }
    return 0;
}

void SaveListFontSize(Object* app, int points)
{
    std::string content = "# Toolkit settings of the application\nlist-font-size " + std::to_string(points) + "\n";
    files::WriteAtomic(files::StoreFile(true, StoreName(app), ".config"), content);
}

}  // namespace settings

}  // namespace mui
