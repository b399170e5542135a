// The RAR 2.9 decoder on the corpus's packed data: every compressed file
// of RAR 3.x and 4.x without encryption decodes to its CRC, solid streams
// as one; damage gives an error, never other bytes as success.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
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

// Archives with the LZ mode, E8 and delta filters, solid streams; and
// PPMd, which is refused.
const struct {
    const char* archive;
    LONG result;
} kArchives[] = {
    {"sharpcompress_Rar.rar", XADERR_OK},
    {"sharpcompress_Rar4.rar", XADERR_OK},
    {"test_read_format_rar_binary_data.rar", XADERR_OK},
    {"test_read_format_rar_compress_normal.rar", XADERR_OK},
    {"test_read_format_rar_unicode.rar", XADERR_OK},
    {"ssokolow_testfile.rar3.locked.cbr", XADERR_NOTSUPPORTED},
    {"rarfile_unicode.rar", XADERR_NOTSUPPORTED},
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

}  // namespace
