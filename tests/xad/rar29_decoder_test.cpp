// The RAR 2.9 decoder on the corpus's packed data: every compressed file
// of RAR 3.x and 4.x without encryption decodes to its CRC, solid streams
// as one; and on streams written here. Damage gives an error.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client_fixtures.h"
#include "xad/detail/rar29_decoder.h"
#include "xad/detail/rar_blocks.h"
#include "xad_fixtures.h"

namespace {

using xad::rar29::PackedFile;

// A file's packed bytes and what they decode to.
struct Packed {
    std::string name;
    std::vector<unsigned char> bytes;
    std::size_t unpacked = 0;
    std::uint32_t crc = 0;
    bool solid = false;
};

// The compressed unpack-29 files of a corpus archive without encryption,
// in archive order.
std::vector<Packed> PackedFiles(const std::string& name)
{
    std::unique_ptr<xad::Source> source = client_test::SourceOf(xad_test::CorpusDir() + "/rar/" + name);
    xad::rar::Blocks blocks;
    EXPECT_EQ(xad::rar::WalkBlocks(*source, nullptr, &blocks), XADERR_OK) << name;
    std::vector<Packed> files;
    for (const xad::rar::FileBlock& file : blocks.files) {
        if (file.version != 29 || file.method == xad::rar::kMethodStored || file.Directory() ||
            file.cipher != xad::rar::Cipher::kNone || !file.complete)
            continue;
        Packed p{std::string(file.Name()), {}, static_cast<std::size_t>(file.unpacked), file.crc,
                 (file.flags & xad::rar::kFileSolid) != 0};
        for (const xad::rar::Piece& piece : file.pieces) {
            const std::size_t at = p.bytes.size();
            p.bytes.resize(at + piece.size);
            EXPECT_TRUE(source->ReadExact(p.bytes.data() + at, piece.size, piece.offset));
        }
        files.push_back(std::move(p));
    }
    return files;
}

std::uint32_t Crc(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data() + from, size));
}

// Decodes solid runs of `files` from `first`: the file and those after it
// that go on from it.
LONG DecodeRun(const std::vector<Packed>& files, std::size_t first, std::size_t count, std::vector<unsigned char>* out)
{
    std::vector<PackedFile> run;
    for (std::size_t i = first; i < first + count; ++i)
        run.push_back({files[i].bytes, files[i].unpacked});
    return xad::rar29::DecodeSolid(run, out);
}

// Archives with the LZ mode, the E8 filter, PPMd, solid streams.
const struct {
    const char* archive;
    LONG result;
} kArchives[] = {
    {"sharpcompress_Rar.rar", XADERR_OK},
    {"sharpcompress_Rar4.rar", XADERR_OK},
    {"test_read_format_rar_binary_data.rar", XADERR_OK},
    {"test_read_format_rar_compress_normal.rar", XADERR_OK},
    {"test_read_format_rar_unicode.rar", XADERR_OK},
    {"ssokolow_testfile.rar3.locked.cbr", XADERR_OK},
    {"ssokolow_testfile.rar3.rar", XADERR_OK},
    {"rarfile_unicode.rar", XADERR_OK},
    // 230 MiB of text in PPMd and LZ blocks by turns, the model restarted
    {"test_read_format_rar_ppmd_lzss_conversion.rar", XADERR_OK},
};

TEST(Rar29DecoderTest, CorpusFilesDecodeToTheirCrc)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    for (const auto& c : kArchives) {
        SCOPED_TRACE(c.archive);
        std::vector<Packed> files = PackedFiles(c.archive);
        ASSERT_FALSE(files.empty());
        for (std::size_t i = 0; i < files.size();) {
            std::size_t count = 1;
            while (i + count < files.size() && files[i + count].solid)
                ++count;
            std::vector<unsigned char> out;
            ASSERT_EQ(DecodeRun(files, i, count, &out), c.result) << files[i].name;
            for (std::size_t k = i, at = 0; c.result == XADERR_OK && k < i + count; at += files[k++].unpacked)
                EXPECT_EQ(Crc(out, at, files[k].unpacked), files[k].crc) << files[k].name;
            i += count;
        }
    }
}

// RAR 2.9 streams written here, with codes of one length per table: the
// bit-length code's 20 symbols in 5 bits, main symbols in 9, distances in
// 6, low distances and repeated lengths in 5.
class StreamWriter {
public:
    void Put(std::uint32_t value, unsigned bits)
    {
        for (unsigned i = bits; i-- > 0;) {
            if (used_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1)
                bytes_.back() |= static_cast<unsigned char>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    void Tables()
    {
        used_ = (used_ + 7) / 8 * 8;
        Put(0, 2);  // LZ, old lengths dropped
        for (int i = 0; i < 20; ++i)
            Put(5, 4);
        const int lengths[] = {9, 6, 5, 5};
        const int counts[] = {299, 60, 17, 28};
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < counts[t]; ++i)
                Put(static_cast<std::uint32_t>(lengths[t]), 5);
        }
    }
    void Literals(const std::string& text)
    {
        for (unsigned char c : text)
            Put(c, 9);
    }
    // A match of 3 to 10 bytes at a distance of 1 to 4.
    void Match(unsigned length, unsigned distance)
    {
        Put(271 + length - 3, 9);
        Put(distance - 1, 6);
    }
    void EndOfFile(bool newTables)
    {
        Put(256, 9);
        Put(0, 1);
        Put(newTables ? 1 : 0, 1);
    }
    // A filter's description after symbol 257: flags, its length, its bytes.
    void Filter(unsigned flags, const std::vector<unsigned char>& description)
    {
        Put(257, 9);
        Put(flags | 6, 8);  // a length byte follows
        Put(static_cast<std::uint32_t>(description.size() - 7), 8);
        for (unsigned char c : description)
            Put(c, 8);
    }
    std::vector<unsigned char> Bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
    std::size_t used_ = 0;
};

// The description of a new filter program: its number, the block's start
// and length, register 0, the program.
std::vector<unsigned char> FilterDescription(std::uint32_t start, std::uint32_t length, std::uint32_t r0,
                                             const std::vector<unsigned char>& program)
{
    StreamWriter w;
    auto number = [&w](std::uint32_t v) {
        if (v < 16) {
            w.Put(0, 2);
            w.Put(v, 4);
        } else {
            w.Put(2, 2);
            w.Put(v, 16);
        }
    };
    number(1);  // the first program
    number(start);
    number(length);
    w.Put(1, 7);  // register 0 is given
    number(r0);
    number(static_cast<std::uint32_t>(program.size()));
    for (unsigned char c : program)
        w.Put(c, 8);
    std::vector<unsigned char> bytes = w.Bytes();
    bytes.resize(std::max<std::size_t>(bytes.size(), 7), 0);
    return bytes;
}

// `size` bytes whose CRC-32 is `crc`: CRC-32 is affine in its input, so the
// last four bytes solve a linear system over the bits.
std::vector<unsigned char> BytesWithCrc(std::size_t size, std::uint32_t crc)
{
    std::vector<unsigned char> bytes(size, 0x5A);
    auto crcOf = [&](std::uint32_t last) {
        for (int i = 0; i < 4; ++i)
            bytes[size - 4 + i] = static_cast<unsigned char>(last >> (8 * i));
        return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), size));
    };
    const std::uint32_t base = crcOf(0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (effect, input bits)
    for (int bit = 0; bit < 32; ++bit)
        rows.push_back({crcOf(1u << bit) ^ base, 1u << bit});
    std::uint32_t want = crc ^ base, input = 0;
    for (int bit = 31; bit >= 0; --bit) {
        auto pivot = std::find_if(rows.begin(), rows.end(), [bit](const auto& r) { return (r.first >> bit) & 1; });
        if (pivot == rows.end())
            continue;
        const auto row = *pivot;
        rows.erase(pivot);
        for (auto& r : rows) {
            if ((r.first >> bit) & 1)
                r = {r.first ^ row.first, r.second ^ row.second};
        }
        if ((want >> bit) & 1) {
            want ^= row.first;
            input ^= row.second;
        }
    }
    EXPECT_EQ(crcOf(input), crc);
    return bytes;
}

// RAR's delta filter program is known by its length (29) and CRC-32.
const std::vector<unsigned char> kDeltaProgram = BytesWithCrc(29, 0x0E06077D);

LONG Decode(const std::vector<std::vector<unsigned char>>& streams, const std::vector<std::size_t>& sizes,
            std::string* out)
{
    std::vector<PackedFile> files;
    for (std::size_t i = 0; i < streams.size(); ++i)
        files.push_back({streams[i], sizes[i]});
    std::vector<unsigned char> bytes;
    const LONG r = xad::rar29::DecodeSolid(files, &bytes);
    out->assign(bytes.begin(), bytes.end());
    return r;
}

// The files of a solid stream go on from the window and tables before
// them, or with tables of their own where the end marker says so.
TEST(Rar29DecoderTest, SolidFilesGoOnFromTheOneBefore)
{
    for (bool newTables : {false, true}) {
        SCOPED_TRACE(newTables);
        StreamWriter first, second;
        first.Tables();
        first.Literals("abcd");
        first.Match(6, 4);  // abcdab
        first.EndOfFile(newTables);
        if (newTables)
            second.Tables();
        second.Match(4, 3);  // "dab" once and its first byte again
        second.Literals("!");
        second.EndOfFile(false);
        std::string out;
        ASSERT_EQ(Decode({first.Bytes(), second.Bytes()}, {10, 5}, &out), XADERR_OK);
        EXPECT_EQ(out, "abcdabcdabdabd!");
    }
}

// Delta-coded bytes of two channels, channel after channel.
TEST(Rar29DecoderTest, DeltaFilterRestoresTheBytes)
{
    const std::string plain = "\x10\x80\x13\x7f\x20\x7c\x21\x90";
    std::string coded;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        unsigned char previous = 0;
        for (std::size_t i = channel; i < plain.size(); i += 2) {
            coded += static_cast<char>(previous - static_cast<unsigned char>(plain[i]));
            previous = static_cast<unsigned char>(plain[i]);
        }
    }
    StreamWriter w;
    w.Tables();
    w.Literals("<");
    w.Filter(0x80 | 0x20 | 0x10, FilterDescription(0, 8, 2, kDeltaProgram));
    w.Literals(coded + ">");
    w.EndOfFile(false);
    std::string out;
    ASSERT_EQ(Decode({w.Bytes()}, {10}, &out), XADERR_OK);
    EXPECT_EQ(out, "<" + plain + ">");
}

// What is not a RAR stream we decode is an error, never bytes.
TEST(Rar29DecoderTest, BadStreamsFail)
{
    StreamWriter good;
    good.Tables();
    good.Literals("some text that goes on");
    good.EndOfFile(false);
    const std::vector<unsigned char> whole = good.Bytes();

    StreamWriter unknown;  // a filter program that would have to run
    unknown.Tables();
    unknown.Filter(0x80 | 0x20 | 0x10, FilterDescription(0, 8, 2, BytesWithCrc(29, 0x12345678)));
    unknown.Literals("12345678");
    StreamWriter past;  // a filter block past the file's end
    past.Tables();
    past.Filter(0x80 | 0x20 | 0x10, FilterDescription(4, 8, 2, kDeltaProgram));
    past.Literals("12345678");
    past.EndOfFile(false);
    StreamWriter early;  // a match before any tables
    early.Match(3, 1);
    const std::vector<unsigned char> ppmd = {0x80, 0x00, 0x00, 0x00, 0x00};  // goes on from no model

    const struct {
        const char* what;
        std::vector<unsigned char> packed;
        std::size_t size;
        LONG result;
    } cases[] = {
        {"cut short", std::vector<unsigned char>(whole.begin(), whole.end() - 8), 22, XADERR_ILLEGALDATA},
        {"ends before its size", whole, 23, XADERR_ILLEGALDATA},
        {"unknown filter", unknown.Bytes(), 8, XADERR_NOTSUPPORTED},
        {"filter past the end", past.Bytes(), 8, XADERR_ILLEGALDATA},
        {"no tables", {}, 4, XADERR_ILLEGALDATA},
        {"ppmd without a model", ppmd, 4, XADERR_ILLEGALDATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(Decode({c.packed}, {c.size}, &out), c.result);
    }
    std::string out;
    EXPECT_EQ(Decode({whole}, {22}, &out), XADERR_OK);
    EXPECT_EQ(out, "some text that goes on");
}

}  // namespace
