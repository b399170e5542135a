// A small encoder of the Amiga LZX compression method, for tests and
// benchmarks: streams of each block kind the method has, with a greedy
// hash-chain match finder and the repeated offset. It aims at valid and
// varied streams, not at the smallest ones.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Bits as the method packs them: from the least significant end of 16-bit
// words, which go out high byte first. For streams made by hand.
class LzxBitWriter {
public:
    void Put(std::uint32_t value, unsigned bits);
    // A Huffman code of `length` bits, its most significant bit first.
    void PutCode(std::uint32_t code, unsigned length);
    // The bytes, the last word padded with zero bits.
    std::vector<unsigned char> Finish();

private:
    std::vector<unsigned char> bytes_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

// The packed stream of `data`, as one merged group or entry stores it.
std::vector<unsigned char> EncodeLzx(std::span<const unsigned char> data, const LzxEncoding& how = {});

}  // namespace qbx_test
