// The directory as the library hands it out: one array of entries and one
// block of names, both sized exactly.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/directory.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>

#include "xad/xadmaster.h"

namespace xad {

struct LibraryDirectory {
    std::unique_ptr<xadFileInfo[]> entries;
    std::unique_ptr<char[]> text;  // every name and link target, NUL-terminated
    std::uint32_t count = 0;
    std::uint32_t archiveFlags = 0;

    xadFileInfo* First() const { return count ? &entries[0] : nullptr; }
};

// Builds the directory from the worker's records (`recordBytes` bytes,
// `count` records, `textBytes` bytes of text); nullptr when they are
// malformed.
std::shared_ptr<LibraryDirectory> BuildDirectory(const unsigned char* records, std::size_t recordBytes,
                                                 std::uint32_t count, std::uint64_t textBytes,
                                                 std::uint32_t archiveFlags);

}  // namespace xad
