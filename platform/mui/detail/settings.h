// The remembered settings: the current store ("ENV:", until the system
// restarts) and the permanent store ("ENVARC:"), one file per application
// in each. Objects with an MUIA_ObjectID put their values in and take them
// out (MUIM_Toolkit_Export/Import). A secret value is sealed before it is
// written; a value that a store holds in plain text is still read, and the
// store is then rewritten sealed.
//
// Saves are gathered: MUIM_Application_Save only records that a store is
// due, and the toolkit writes the due stores when a field is left, when a
// window closes and when the application goes (SaveDue), so that typing
// seals and syncs nothing.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mui/detail/forward.h"

namespace mui {

class Store {
public:
    // False when there is no such store yet, or it cannot be read.
    bool Read(const std::string& path);
    void Parse(const std::string& content);
    std::string Serialize() const;

    // A secret is kept only sealed: when it cannot be sealed it is left out.
    void Put(ULONG id, std::string_view value, bool secret);
    std::optional<std::string> Get(ULONG id, bool secret);

    // A secret was read from plain text: the store should be rewritten.
    bool HeldPlainSecret() const { return plainSecret_; }
    // The values that `other` could not open are kept here as they are.
    void KeepUnreadable(const Store& other);
    // The values given to Put here (and those it left out), over `into`.
    void LayOver(Store& into) const;

private:
    struct Entry {
        std::string stored;  // sealed text, or the escaped plain value
        bool sealed;
    };
    std::map<ULONG, Entry> entries_;
    std::set<ULONG> unreadable_;  // sealed values this store could not open
    std::set<ULONG> put_;         // the objects whose values Put set
    bool plainSecret_ = false;
};

namespace settings {

// Under the store's lock: the store as it is now (or `base` where there is
// none yet), changed by `change`, written back when that changed it.
bool Update(const std::string& path, const Store* base, const std::function<void(Store&)>& change);

// MUIM_Application_Load / MUIM_Application_Save with a store selector
// (MUIV_Application_Load_ENV / _ENVARC). Load reads at once; Save records
// the store as due and answers whether the application could take it.
IPTR Load(Object* app, IPTR which);
IPTR Save(Object* app, IPTR which);
// Writes the stores that are due; one that fails stays due.
void SaveDue(Object* app);

// The toolkit's own settings of the application, in the permanent store.
int LoadListFontSize(Object* app);
void SaveListFontSize(Object* app, int points);

}  // namespace settings

}  // namespace mui
