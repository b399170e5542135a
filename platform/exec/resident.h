// exec: the table of resident libraries, opened for changes.
//
// Tests play a system in which a library is absent or older than the
// program needs, and follow every open and close on a trace.
#pragma once

#include "exec/types.h"

// The version the table holds for a library that is not resident.
constexpr LONG RESIDENT_ABSENT = -1;

// Makes `name` resident with `version`, or absent with RESIDENT_ABSENT.
// Libraries that are open keep their handles.
void SetResidentVersion(CONST_STRPTR name, LONG version);
// Restores the table the system starts with.
void ResetResidentLibraries();

// Called for every OpenLibrary ("open <name> <version> ok" or
// "open <name> <version> null") and every CloseLibrary ("close <name>").
// nullptr stops the trace.
using LibraryTraceHook = void (*)(CONST_STRPTR line);
void SetLibraryTrace(LibraryTraceHook hook);
