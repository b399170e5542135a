// dos: command-line parsing, directories, paths and volume names.
#pragma once

#include <string>

#include "exec/types.h"

using BPTR = IPTR;  // a lock; 0 is no lock

struct RDArgs;

// Parses the process's command line against `argTemplate` and fills
// `array` (one IPTR per template item). Returns the parse, or nullptr when
// the command line does not fit the template. `rdargs` may be nullptr.
RDArgs* ReadArgs(CONST_STRPTR argTemplate, IPTR* array, RDArgs* rdargs);
// Releases the parse and every text it handed out; nullptr does nothing.
void FreeArgs(RDArgs* rdargs);

// Creates a directory; a lock on it, or 0 when it could not be created
// (for instance because it exists).
BPTR CreateDir(CONST_STRPTR name);
// Releases a lock; 0 does nothing.
void UnLock(BPTR lock);
// Appends `filename` to the path in `dirname` (a buffer of `size` bytes),
// adding one "/" unless `dirname` is empty or ends in "/" or ":". FALSE,
// with the buffer unchanged, when the result would not fit.
BOOL AddPart(STRPTR dirname, CONST_STRPTR filename, ULONG size);

// Formatted output on standard output, checking for a pending break.
LONG Printf(CONST_STRPTR format, ...);
LONG PutStr(CONST_STRPTR text);

// Maps a path of this system to a Linux path: "NAME:rest" resolves through
// the volume table (case-insensitive: "Ram:", "ENV:", "ENVARC:"); any other
// path is returned as it stands. The directory behind a volume is created
// (0700) when first needed.
std::string ResolvePath(CONST_STRPTR path);
