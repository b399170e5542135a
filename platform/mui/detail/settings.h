// The remembered settings: the current store ("ENV:", until the system
// restarts) and the permanent store ("ENVARC:"), one file per application
// in each. Objects with an MUIA_ObjectID put their values in and take them
// out (MUIM_Toolkit_Export/Import). A secret value is sealed before it is
// written; a value that a store holds in plain text is still read, and the
// store is then rewritten sealed.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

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
    bool Write(const std::string& path) const;
    std::string Serialize() const;

    // A secret is kept only sealed: when it cannot be sealed it is left out.
    void Put(ULONG id, std::string_view value, bool secret);
    std::optional<std::string> Get(ULONG id, bool secret);

    // A secret was read from plain text: the store should be rewritten.
    bool HeldPlainSecret() const { return plainSecret_; }

private:
    struct Entry {
        std::string stored;  // sealed text, or the escaped plain value
        bool sealed;
    };
    std::map<ULONG, Entry> entries_;
    std::set<ULONG> unreadable_;  // sealed values this store could not open
    bool plainSecret_ = false;
};

namespace settings {

// MUIM_Application_Load / MUIM_Application_Save with a store selector
// (MUIV_Application_Load_ENV / _ENVARC).
IPTR Load(Object* app, IPTR which);
IPTR Save(Object* app, IPTR which);

// The toolkit's own settings of the application, in the permanent store.
int LoadListFontSize(Object* app);
void SaveListFontSize(Object* app, int points);

}  // namespace settings

}  // namespace mui
