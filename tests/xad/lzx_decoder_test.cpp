// The decoder of the Amiga LZX compression method, over streams packed by
// the tests' encoder, streams made bit by bit, damaged streams and the
// Amiga-made entries of the corpus.
#include "xad/detail/lzx_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/lzx_encoder.h"
#include "xad/xadmaster.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qbx_test::EncodeLzx;
using qbx_test::LzxBitWriter;
using qbx_test::LzxBlocks;
using qbx_test::LzxEncoding;

// Text-like data: words from a small vocabulary, so that matches of every
// distance and length occur, with now and then a run or a random byte.
Bytes TextLike(std::size_t size, unsigned seed)
{
    static const char* const kWords[] = {"the ", "archive ", "of ", "Amiga ", "drawer ", "and ", "lzx ",
                                         "window ", "block ", "tree ", "\n", "match ", "offset ", "length "};
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        const unsigned pick = random() % 100;
        if (pick < 90) {
            const char* word = kWords[random() % std::size(kWords)];
            out.insert(out.end(), word, word + std::char_traits<char>::length(word));
        } else if (pick < 95) {
            out.insert(out.end(), random() % 300, static_cast<unsigned char>(random()));
        } else {
            out.push_back(static_cast<unsigned char>(random()));
        }
    }
    out.resize(size);
    return out;
}

Bytes Random(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<unsigned char>(random());
    return out;
}

// Far repeats: 64 KiB blocks that repeat earlier ones at distances up to
// the window's size, so matches reach across the window's end.
Bytes FarRepeats(std::size_t size, unsigned seed)
{
    Bytes out = Random(66000, seed);
    std::mt19937 random(seed);
    while (out.size() < size) {
        const std::size_t distance = 65535 - random() % 200;
        const std::size_t length = 3 + random() % 4000;
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
        out.push_back(static_cast<unsigned char>(random()));
    }
    out.resize(size);
    return out;
}

// Short periods (1 to 9) in long runs: overlapping copies of every kind.
Bytes Periods(std::size_t size)
{
    Bytes out;
    for (unsigned period = 1; out.size() < size; period = period % 9 + 1) {
        for (unsigned i = 0; i < period; ++i) out.push_back(static_cast<unsigned char>('a' + period + i));
        for (std::size_t i = 0; i < 700 && out.size() < size; ++i) out.push_back(out[out.size() - period]);
    }
    out.resize(size);
    return out;
}

Bytes Decoded(const Bytes& packed, std::size_t size, LONG expected = XADERR_OK)
{
    Bytes out;
    EXPECT_EQ(xad::lzx::DecodeAll(packed, size, &out), expected);
    return out;
}

TEST(LzxDecoder, RoundTripsEveryBlockKind)
{
    struct Case {
        const char* what;
        Bytes data;
        LzxEncoding how;
    };
    const Bytes text = TextLike(300000, 1);
    const Case cases[] = {
        {"verbatim", text, {LzxBlocks::Verbatim, 40000}},
        {"aligned", text, {LzxBlocks::Aligned, 40000}},
        {"reused trees", text, {LzxBlocks::Reused, 40000}},
        {"rotation, small blocks", text, {LzxBlocks::Rotation, 3001}},
        {"rotation, one block", text, {LzxBlocks::Rotation, 0xffffff}},
        {"literals only", text, {LzxBlocks::Rotation, 50000, false}},
        {"random", Random(200000, 2), {LzxBlocks::Rotation, 30000}},
        {"far repeats, aligned", FarRepeats(700000, 3), {LzxBlocks::Aligned, 65536}},
        {"far repeats, rotation", FarRepeats(700000, 4), {LzxBlocks::Rotation, 20000}},
        {"periods", Periods(200000), {LzxBlocks::Rotation, 7777}},
        {"zeros", Bytes(300000, 0), {LzxBlocks::Rotation, 100000}},
        {"one byte", Bytes{'x'}, {}},
        {"three bytes", Bytes{'a', 'a', 'a'}, {LzxBlocks::Aligned}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packed = EncodeLzx(c.data, c.how);
        EXPECT_EQ(Decoded(packed, c.data.size()), c.data);
    }
}

TEST(LzxDecoder, EmptyStreamGivesNothingAndAnyByteMoreIsAnError)
{
    EXPECT_TRUE(Decoded({}, 0).empty());
    Decoded({}, 1, XADERR_ILLEGALDATA);
    Decoded(EncodeLzx(Bytes{'x'}), 2, XADERR_ILLEGALDATA);
}

// A merged group is one stream: its entries come in pieces of any size,
// skipped or decoded, and give the bytes of one call.
TEST(LzxDecoder, PiecesAndSkipsGiveTheBytesOfOneCall)
{
    const Bytes data = TextLike(400000, 5);
    const Bytes packed = EncodeLzx(data, {LzxBlocks::Rotation, 25000});
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::size_t at = 0;
        xad::lzx::Decoder decoder([&](unsigned char* buffer, std::size_t size) -> long {
            // The packed bytes also come in uneven pieces.
            const std::size_t n = std::min({size, packed.size() - at, std::size_t{1} + (at * 7 + seed) % 70000});
            std::copy_n(packed.data() + at, n, buffer);
            at += n;
            return static_cast<long>(n);
        });
        std::mt19937 random(seed);
        std::size_t done = 0;
        while (done < data.size()) {
            const std::size_t sizes[] = {1, 2, 257, 65535, 65536, 65537, 140000};
            const std::size_t n = std::min(data.size() - done, sizes[random() % std::size(sizes)]);
            if (random() % 3 == 0) {
                ASSERT_EQ(decoder.Skip(n), XADERR_OK);
            } else {
                Bytes piece(n);
                ASSERT_EQ(decoder.Decode(piece.data(), n), XADERR_OK);
                ASSERT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + static_cast<long>(done))) << done;
            }
            done += n;
            ASSERT_EQ(decoder.Produced(), done);
        }
        EXPECT_EQ(decoder.Skip(1), XADERR_ILLEGALDATA);
        EXPECT_EQ(decoder.Decode(nullptr, 0), XADERR_ILLEGALDATA) << "an error stays";
    }
}

TEST(LzxDecoder, ReadFailureIsAnInputError)
{
    const Bytes packed = EncodeLzx(TextLike(200000, 6));
    std::size_t calls = 0;
    xad::lzx::Decoder decoder([&](unsigned char* buffer, std::size_t size) -> long {
        if (calls++ > 0) return -1;
        const std::size_t n = std::min<std::size_t>(size, 1000);
        std::copy_n(packed.data(), n, buffer);
        return static_cast<long>(n);
    });
    EXPECT_EQ(decoder.Skip(200000), XADERR_INPUT);
    EXPECT_EQ(decoder.Skip(1), XADERR_INPUT);
}

// Every cut of a stream leaves a symbol short: an error, never bytes made
// up from what is missing.
TEST(LzxDecoder, EveryTruncationIsAnError)
{
    const Bytes data = TextLike(20000, 7);
    for (auto blocks : {LzxBlocks::Verbatim, LzxBlocks::Aligned, LzxBlocks::Rotation}) {
        const Bytes packed = EncodeLzx(data, {blocks, 4000});
        for (std::size_t cut = 0; cut < packed.size(); cut += 1 + cut / 50) {
            SCOPED_TRACE(cut);
            Decoded(Bytes(packed.begin(), packed.begin() + static_cast<long>(cut)), data.size(), XADERR_ILLEGALDATA);
        }
    }
}

// Flipped bits give an error or other bytes, never a crash or a read or
// write out of bounds (the sanitizer build checks).
TEST(LzxDecoder, FlippedBitsNeverCrash)
{
    const Bytes data = FarRepeats(140000, 8);
    const Bytes packed = EncodeLzx(data, {LzxBlocks::Rotation, 9000});
    std::mt19937 random(8);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = packed;
        for (int flips = 0; flips < 1 + round % 4; ++flips) damaged[random() % damaged.size()] ^= 1u << (random() % 8);
        Bytes out;
        const LONG result = xad::lzx::DecodeAll(damaged, data.size(), &out);
        EXPECT_TRUE(result == XADERR_OK || result == XADERR_ILLEGALDATA) << result;
    }
}

// Streams made bit by bit: one verbatim block whose trees give two
// symbols one bit each, `symbol` (256 or 257, coded 1) and the literal 0
// (coded 0).
// The literals' lengths are one change (16: from 0 to 1) and runs of
// zeros (18); the matches' the same after one unchanged length (0).
Bytes OneBlock(unsigned symbol, unsigned blockLength, const std::vector<unsigned>& codes)
{
    LzxBitWriter out;
    out.Put(2, 3);
    out.Put(blockLength >> 16, 8);
    out.Put(blockLength >> 8, 8);
    out.Put(blockLength, 8);
    auto zeros = [&](unsigned count, unsigned fix, auto put18, auto put17) {
        const unsigned most = fix ? 51 : 82;
        for (; count >= 19 + fix; count -= std::min(count, most)) put18(std::min(count, most) - 19 - fix);
        if (count > 0) put17(count - 3 - fix);
    };
    // Literals: pretree with 16 and 18 one bit each (codes 0 and 1).
    for (unsigned s = 0; s < 20; ++s) out.Put(s == 16 || s == 18 ? 1 : 0, 4);
    out.PutCode(0, 1);
    zeros(255, 1, [&](unsigned extra) { out.PutCode(1, 1), out.Put(extra, 5); }, [](unsigned) { FAIL(); });
    // Matches: pretree with 0, 16, 17 and 18 two bits each (codes 0-3).
    for (unsigned s = 0; s < 20; ++s) out.Put(s == 0 || s == 16 || s == 17 || s == 18 ? 2 : 0, 4);
    for (unsigned s = 256; s < symbol; ++s) out.PutCode(0, 2);    // unchanged: zero
    out.PutCode(1, 2);
    zeros(767 - symbol, 0, [&](unsigned extra) { out.PutCode(3, 2), out.Put(extra, 6); },
          [&](unsigned extra) { out.PutCode(2, 2), out.Put(extra, 4); });
    for (unsigned code : codes) out.PutCode(code, 1);
    return out.Finish();
}

TEST(LzxDecoder, StreamsMadeBitByBit)
{
    // Symbol 257: offset slot 1 (distance 1), length slot 0 (3 bytes).
    EXPECT_EQ(Decoded(OneBlock(257, 5, {0, 0, 1}), 5), Bytes(5, 0)) << "the stream itself is valid";
    // A match reaching before the start reads zeros, as Amiga-made streams
    // expect (the corpus test has one).
    EXPECT_EQ(Decoded(OneBlock(257, 3, {1}), 3), Bytes(3, 0));
    Decoded(OneBlock(257, 3, {0, 1}), 3, XADERR_ILLEGALDATA);    // a match past its block's end
    // Symbol 256: offset slot 0, the repeated offset, 1 at the start.
    EXPECT_EQ(Decoded(OneBlock(256, 4, {0, 1}), 4), Bytes(4, 0));
}

TEST(LzxDecoder, OverSubscribedTablesAreErrors)
{
    // A pretree of 20 one-bit codes.
    LzxBitWriter pretree;
    pretree.Put(2, 3);
    pretree.Put(0, 16);
    pretree.Put(10, 8);
    for (int s = 0; s < 20; ++s) pretree.Put(1, 4);
    Decoded(pretree.Finish(), 10, XADERR_ILLEGALDATA);
    // An aligned offset tree of eight one-bit codes.
    LzxBitWriter aligned;
    aligned.Put(3, 3);
    for (int s = 0; s < 8; ++s) aligned.Put(1, 3);
    aligned.Put(10, 24);
    Decoded(aligned.Finish(), 10, XADERR_ILLEGALDATA);
    // Block types 0 and 4 to 7 do not exist.
    for (unsigned type : {0u, 4u, 7u}) {
        LzxBitWriter block;
        block.Put(type, 3);
        block.Put(0x10000, 24);
        Decoded(block.Finish(), 10, XADERR_ILLEGALDATA);
    }
}

// A reused-tree block as the first one has no trees to use.
TEST(LzxDecoder, ReusedTreesBeforeAnyTreeAreAnError)
{
    LzxBitWriter block;
    block.Put(1, 3);
    block.Put(0, 8);
    block.Put(0, 8);
    block.Put(100, 8);
    block.Put(0, 16);
    Decoded(block.Finish(), 100, XADERR_ILLEGALDATA);
}

// Entries packed on an Amiga: the merged groups of the corpus, read at
// their offsets in the archives, checked against the headers' CRC-32s.
TEST(LzxDecoder, AmigaMadeMergedGroups)
{
    struct Group {
        const char* file;
        std::size_t offset;
        std::size_t packed;
        std::vector<std::pair<std::size_t, std::uint32_t>> entries;    // size, CRC-32
    };
    const Group groups[] = {
        {"hstimager_amiga.lzx", 98, 476, {{900, 0x98771737}, {900, 0x7d746f97}}},
        {"libxmp_lzxmerge.lzx", 96, 176, {{2124, 0x5d242d20}, {2124, 0x3eece2cc}}},
    };
    const std::filesystem::path corpus = std::filesystem::path(QBX_SOURCE_DIR) / "../shared/corpus/files/lzx";
    if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const auto& group : groups) {
        SCOPED_TRACE(group.file);
        std::ifstream file(corpus / group.file, std::ios::binary);
        const Bytes archive((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_GE(archive.size(), group.offset + group.packed);
        const Bytes packed(archive.begin() + static_cast<long>(group.offset),
                           archive.begin() + static_cast<long>(group.offset + group.packed));
        std::size_t total = 0;
        for (const auto& entry : group.entries) total += entry.first;
        const Bytes out = Decoded(packed, total);
        std::size_t at = 0;
        for (const auto& [size, crc] : group.entries) {
            EXPECT_EQ(crc32(0, out.data() + at, static_cast<uInt>(size)), crc);
            at += size;
        }
    }
}

}  // namespace
