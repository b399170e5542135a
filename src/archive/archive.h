// The archive operations: each runs one whole XAD sequence of its own.
#pragma once

#include "exec/types.h"

namespace quillobrandex {

// Replaces the rows of the entry list with the names of the archive's
// entries, in archive order. An archive that cannot be read leaves the
// list as it was.
void ListArchive(CONST_STRPTR path);

// Writes entry number position + 1 of the archive below the destination,
// under the given name (a 150-byte buffer of the caller's that is split in
// place). A null password gives XAD none; an empty one is a password.
void ExtractEntry(CONST_STRPTR archivePath, CONST_STRPTR password, LONG position, CONST_STRPTR destination,
                  STRPTR name);

}  // namespace quillobrandex
