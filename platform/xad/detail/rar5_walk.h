// The RAR 5 client's walk of an archive: its files, the pieces of each in
// every volume joined, the keys and checks of the encrypted ones, and the
// layout of the archive's view without encryption in one volume.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_walk.h is private to the archive library"
#endif

#include <vector>

#include "exec/types.h"
#include "xad/detail/rar5_blocks.h"
#include "xad/detail/rar5_crypt.h"
#include "xad/detail/rar5_reader.h"
#include "xad/detail/rar5_view.h"
#include "xad/detail/source.h"
#include "xad/xadmaster.h"

namespace xad::rar5 {

// One file as the walk found it, its pieces in every volume joined.
struct WalkedFile {
    FileInfo info;  // its first piece's, with the checksums of its last
    EntryCheck check;
    LONG refusal = XADERR_OK;
    bool whole = true;  // no piece is missing
};

struct Walked {
    std::vector<WalkedFile> files;
    ViewLayout layout;
    bool encrypted = false;  // headers or any file
    bool volumes = false;    // more than one volume, or a gap where one is missing
    bool viewTooLarge = false;
    LONG error = XADERR_OK;  // where the walk ended early
};

// Walks the archive; the keys of its encryption come from `ring`.
void Walk(Source& source, KeyRing& ring, Walked* out);

}  // namespace xad::rar5
