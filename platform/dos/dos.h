// dos: command-line parsing, directories, paths and volume names.
#pragma once

#include <string>

#include "exec/types.h"

using BPTR = IPTR;  // a lock; 0 is no lock

// Text that ReadArgs parses instead of the process's command line.
struct CSource {
    CONST_STRPTR CS_Buffer;
    LONG CS_Length;
    LONG CS_CurChr;
};

// A parse record. A caller that passes its own (zero-filled, with
// RDA_Source set to parse a text) keeps it; FreeArgs releases only what
// the parse allocated.
struct RDArgs {
    CSource RDA_Source;
    void* RDA_Private;  // the parse's storage; ReadArgs owns it
};

// The command line ReadArgs reads: the process's arguments after the
// program's name, each one argument as it stands (the shell has removed
// its quoting already). The start-up code hands them over before main.
void SetCommandLine(int argc, const char* const* argv);

// Parses the process's command line (or the text in rdargs->RDA_Source)
// against `argTemplate` and fills `array`, one IPTR per template item:
// a text for plain and /K items, DOSTRUE for a given /S switch, a LONG* for
// /N, a nullptr-terminated STRPTR* for /M. Items not given keep what the
// caller put there. Returns the parse, or nullptr when the command line
// does not fit the template (the array is then left as it was). `rdargs`
// may be nullptr. A process command line of "?" alone prints the template
// and ": " and reads the arguments from the next line of standard input
// (none at its end).
RDArgs* ReadArgs(CONST_STRPTR argTemplate, IPTR* array, RDArgs* rdargs);
// Releases the parse and every text it handed out; nullptr does nothing.
void FreeArgs(RDArgs* rdargs);

// The lock mode; this system's locks are all shared.
constexpr LONG SHARED_LOCK = -2;

// Locks the drawer `name` (volume names resolved, its symbolic links
// followed; "" is the current directory): 0 when it is no drawer. While a
// lock made from the same name is held, a new one shares its drawer rather
// than resolving the name again, so that a drawer locked for a run of
// calls stays the directory it was. This system locks drawers only.
BPTR Lock(CONST_STRPTR name, LONG mode);
// Creates a directory; a lock on it, or 0 when it could not be created
// (for instance because it exists).
BPTR CreateDir(CONST_STRPTR name);
// Creates the directory `name` beneath the drawer locked by `drawer`:
// `name` is relative ("/" between its components, no ".."), and no
// symbolic link below the drawer is followed on its way. A lock on the new
// directory, or 0 when it could not be created (for instance because
// something is there).
BPTR CreateDirBeneath(BPTR drawer, CONST_STRPTR name);
// Releases a lock; 0 does nothing.
void UnLock(BPTR lock);
// Appends `filename` to the path in `dirname` (a buffer of `size` bytes),
// adding one "/" unless `dirname` is empty or ends in "/" or ":". FALSE,
// with the buffer unchanged, when the result would not fit.
BOOL AddPart(STRPTR dirname, CONST_STRPTR filename, ULONG size);

constexpr LONG DOSTRUE = -1;
constexpr LONG DOSFALSE = 0;

// Output on standard output. Before writing, a pending Ctrl-C break ends
// the program: "***Break" on standard error, exit code 20.
// Printf knows %s %d %u %x %X %c %% with the flags "-" and "0", a width,
// a ".limit" and an "l" that changes nothing (every number is 32 bits).
// Both return the number of bytes written, or -1.
LONG Printf(CONST_STRPTR format, ...);
LONG PutStr(CONST_STRPTR text);

// Maps a path of this system to a Linux path: "NAME:rest" resolves through
// the volume table (case-insensitive); any other path is returned as it
// stands. Empty when the directory behind the volume cannot be provided
// safely.
// The program's own volumes, their directories created (0700) when first
// needed:
//   Ram:     $XDG_RUNTIME_DIR/quillobrandex/ram
//   ENV:     $XDG_RUNTIME_DIR/quillobrandex/env
//   ENVARC:  $XDG_CONFIG_HOME/quillobrandex/envarc (~/.config when unset)
// Without a runtime directory, $TMPDIR (else /tmp)/quillobrandex-<uid>
// stands in.
// The user's own folders, taken as they are (never created or changed):
//   Home:    $HOME (else the user database's home folder)
//   Desktop:, Documents:, Downloads:, Music:, Pictures:, Videos:,
//   Templates:, Public:   the XDG user folders as user-dirs.dirs in the
//            configuration directory names them, else the folder of that
//            name in the home folder
std::string ResolvePath(CONST_STRPTR path);

// The shortest path of this system for an absolute, clean Linux path: a
// volume name and the rest of the path where a volume's directory holds it
// ("Home:src/x", "Downloads:"), or the path itself where none is shorter.
std::string ShortestPath(const std::string& path);

// A directory that only this user can reach: created 0700 when missing; one
// that exists must be a real directory (no symbolic link) owned by the user,
// and loses any access of group and others. FALSE when that cannot be had.
bool EnsurePrivateDir(const std::string& path);
