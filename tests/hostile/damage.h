// Damaged variants of an archive: cut at offsets spread over it, and with
// bytes flipped at seeded random offsets, so that a failure names a variant
// that can be made again.
#pragma once

#include <cstddef>
#include <string>

#include "hostile/hostile_support.h"

namespace hostile {

struct Dose {
    std::size_t cuts;     // offsets to cut at (at every third byte at most)
    std::size_t flipped;  // variants with one to four bytes flipped
};

// Lists and unpacks every variant of `bytes` into the stage, checking each
// run; stops at the first variant that fails (the rest would repeat it).
void UnpackDamagedVariants(Stage& stage, const std::string& label, const std::string& bytes, const char* password,
                           Dose dose);

}  // namespace hostile
