// A small encoder of the Amiga LZX compression method, for tests and
// benchmarks: streams of each block kind the method has, with a greedy
// hash-chain match finder and the repeated offset. It aims at valid and
// varied streams, not at the smallest ones.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qbx_test {

// The kinds of block. The method stores no block uncompressed: its third
// kind (type 1) codes its data with the trees of the block before, so the
// first block of a `Reused` stream is a verbatim one whose trees give every
// symbol a code. `Rotation` cycles verbatim, reused, aligned offset.
enum class LzxBlocks { Verbatim, Aligned, Reused, Rotation };

struct LzxEncoding {
    LzxBlocks blocks = LzxBlocks::Verbatim;
    // Unpacked bytes per block (1 to 0xffffff).
    std::size_t blockSize = 32768;
    // Without matches every byte is a literal.
    bool matches = true;
    // Candidates the match finder tries at each position.
    unsigned chainDepth = 16;
};

// The packed stream of `data`, as one merged group or entry stores it.
std::vector<unsigned char> EncodeLzx(std::span<const unsigned char> data, const LzxEncoding& how = {});

}  // namespace qbx_test
