// The archive operations: each runs one whole XAD sequence of its own and
// answers how it went: 0, one of the library's XADERR_ codes (XADERR_BREAK
// when it was stopped), or one of the program's own refusals below.
#pragma once

#include "exec/types.h"

namespace quillobrandex {

// Refusals of the program's own, numbered apart from the library's codes.
constexpr LONG ARCERR_NOLIBRARY = 100;   // xadmaster.library cannot be opened
constexpr LONG ARCERR_TOOLONG = 101;     // a name or path does not fit its buffer
constexpr LONG ARCERR_UNSAFENAME = 102;  // the entry's name would lead outside the destination
constexpr LONG ARCERR_NODRAWER = 103;    // the destination cannot be found
constexpr LONG ARCERR_NOPASSWORD = 104;  // the archive asks for a password and none was typed

// Replaces the rows of the entry list with the names of the archive's
// entries, in archive order. An archive that cannot be read leaves the
// list as it was. The password is given to XAD as ExtractEntry gives it: an
// archive whose directory is encrypted needs it to be read at all.
LONG ListArchive(CONST_STRPTR path, CONST_STRPTR password = nullptr);

// Writes entry number position + 1 of the archive below the destination,
// under the given name (a 150-byte buffer of the caller's that is split in
// place). A null password gives XAD none; an empty one is a password.
LONG ExtractEntry(CONST_STRPTR archivePath, CONST_STRPTR password, LONG position, CONST_STRPTR destination,
                  STRPTR name);

// Copies a short text for a result of the calls above into `text` (a
// buffer of `size` bytes), cut to fit: "wrong password".
void GetArchiveErrorText(LONG error, STRPTR text, ULONG size);

}  // namespace quillobrandex
