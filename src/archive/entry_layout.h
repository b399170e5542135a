// Where an archive entry goes below a destination directory: the
// containment rule, the directory chain and the output path.
#pragma once

#include <cstddef>

#include "exec/types.h"

namespace quillobrandex {

// Buffer sizes, each with room for the terminating NUL.
constexpr std::size_t kEntryNameSize = 150;   // entry names, output paths, path components
constexpr std::size_t kDirPathSize = 250;     // the directory path being built
constexpr std::size_t kMaxComponents = 20;    // slots of the component table

// TRUE when the name, less one leading "/", is not empty, neither begins
// with "/", holds "//" or ":", nor has a ".." component: such a name stays
// inside any destination and never names the destination itself.
bool EntryNameIsContained(CONST_STRPTR name);

// TRUE when the name can be laid out below the destination within the
// buffers: a destination of at most 149 characters that is empty or ends in
// "/" or ":", a name of at most 149 characters in at most 20 components,
// and an output path of at most 149 characters. Anything else is refused
// as a whole rather than cut into some other path.
bool EntryFitsDestination(CONST_STRPTR destination, CONST_STRPTR name);

// Creates the directories of every component of the name but the last
// beneath the destination (through no symbolic link below it), and returns
// the number of components. The name's buffer is split in place: the first
// "/" after each component becomes a NUL. A name that is not contained or
// does not fit is left alone, nothing is created and the result is 0.
LONG CreateEntryDirs(CONST_STRPTR destination, STRPTR name);

// The path that the entry is written to: the destination followed by the
// name less one leading "/". Only for a name that EntryFitsDestination
// accepted.
void FormOutputPath(char (&outputPath)[kEntryNameSize], CONST_STRPTR destination, CONST_STRPTR name);

}  // namespace quillobrandex
