// The resident libraries: a fixed table of the system libraries this
// platform provides, each with the version it reports.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "exec/exec.h"
#include "exec/resident.h"

namespace {

// The Library is embedded in its row, so a handle given to a caller is an address inside the
// table, and rows must stay where they are while handles are out.
struct Resident {
    CONST_STRPTR name;
    LONG defaultVersion;
    LONG version;  // RESIDENT_ABSENT when not present
    Library base;
};

// Versions meet every minimum the program asks for (dos and intuition 39,
// muimaster 19, asl 40).
constexpr std::array<std::pair<CONST_STRPTR, LONG>, 8> kDefaults = {{
    {"dos.library", 51},
    {"graphics.library", 51},
    {"cybergraphics.library", 50},
    {"intuition.library", 51},
    {"muimaster.library", 21},
    {"utility.library", 51},
    {"asl.library", 51},
    {"xadmaster.library", 13},
}};

// The lock guards the rows and the trace hook. find and owner do not take it themselves, so their
// callers must hold it already.
struct Table {
    std::mutex lock;
    std::array<Resident, kDefaults.size()> residents;
    LibraryTraceHook trace = nullptr;

    Table()
    {
        for (std::size_t i = 0; i < kDefaults.size(); ++i) {
            Resident& r = residents[i];
            r.name = kDefaults[i].first;
            r.defaultVersion = kDefaults[i].second;
            r.version = r.defaultVersion;
            r.base = Library{r.name, static_cast<UWORD>(r.version), 0, 0};
        }
    }

    Resident* find(CONST_STRPTR name)
    {
        if (!name)
            return nullptr;
        for (Resident& r : residents)
            if (std::strcmp(r.name, name) == 0)
                return &r;
        return nullptr;
    }

    // Compares addresses only and never reads through the pointer, so a foreign handle can be
    // tested before its open count is touched.
    Resident* owner(const Library* base)
    {
        for (Resident& r : residents)
            if (&r.base == base)
                return &r;
        return nullptr;
    }
};

Table& table()
{
    static Table t;
    return t;
}

void trace(LibraryTraceHook hook, const char* line)
{
    if (hook)
        hook(line);
}

}  // namespace

Library* OpenLibrary(CONST_STRPTR name, ULONG version)
{
    Table& t = table();
    std::unique_lock guard(t.lock);
    Resident* r = t.find(name);
    Library* base = nullptr;
    // The test for absence must come first: RESIDENT_ABSENT is -1, which as a ULONG would exceed
    // every real minimum. With version 51, a request for 39 succeeds and one for 52 yields
    // nullptr.
    if (r && r->version != RESIDENT_ABSENT && static_cast<ULONG>(r->version) >= version) {
        base = &r->base;
        // Openers of one library share a single handle, so two opens return the same pointer with
        // a count of 2.
        ++base->lib_OpenCnt;
    }
    // The hook is copied under the lock and called after its release. The mutex is not recursive,
    // so a hook that itself opens a library would otherwise deadlock.
    LibraryTraceHook hook = t.trace;
    guard.unlock();

    if (hook) {
        char line[160];
        // A long name is cut to fit the buffer, which snprintf still terminates.
        std::snprintf(line, sizeof line, "open %s %lu %s", name ? name : "(null)",
                      static_cast<unsigned long>(version), base ? "ok" : "null");
        trace(hook, line);
    }
    return base;
}

void CloseLibrary(Library* library)
{
    if (!library)
        return;
    Table& t = table();
    std::unique_lock guard(t.lock);
    Resident* r = t.owner(library);
    // A handle this table never gave out, or one closed once too often,
    // must not drive the count negative.
    if (!r || library->lib_OpenCnt <= 0)
        return;
    --library->lib_OpenCnt;
    LibraryTraceHook hook = t.trace;
    guard.unlock();

    if (hook) {
        char line[160];
        std::snprintf(line, sizeof line, "close %s", r->name);
        trace(hook, line);
    }
}

void SetResidentVersion(CONST_STRPTR name, LONG version)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (Resident* r = t.find(name)) {
        r->version = version < 0 ? RESIDENT_ABSENT : version;
        // Going absent leaves lib_Version alone, so open handles keep showing the last real
        // version. A new version shows through them at once. Unknown names change nothing.
        if (r->version != RESIDENT_ABSENT)
            r->base.lib_Version = static_cast<UWORD>(r->version);
    }
}

void ResetResidentLibraries()
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    // Open counts are kept, so handles still out can be closed normally afterwards.
    for (Resident& r : t.residents) {
        r.version = r.defaultVersion;
        r.base.lib_Version = static_cast<UWORD>(r.version);
    }
}

void SetLibraryTrace(LibraryTraceHook hook)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    // A call that copied the previous hook before this store may still run it afterwards.
    t.trace = hook;
}
