// The zip client on archives built byte by byte: entries that share their
// data are refused, and entries of 4 GiB and more whose sizes were stored
// without zip64 read whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/xadmaster.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using client_test::Le16;
using client_test::Le32;
using client_test::Le64;
using client_test::Opened;
using client_test::SourceOf;
using xad_test::ScratchDir;

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;


std::uint32_t Crc(std::string_view bytes)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// What a header says of an entry. The sizes go into 32-bit fields as they
// are, so that a size of 4 GiB or more keeps only its low bits, unless
// `zip64` puts them into a zip64 field.
struct Member {
    std::string name;
    std::uint16_t method = kStored;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    bool zip64 = false;
    bool descriptor = false;  // the local header leaves CRC and sizes to a data descriptor after the data
};

Member StoredMember(std::string name, std::string_view data)
{
    return {std::move(name), kStored, Crc(data), data.size(), data.size()};
}

// A local header and its data.
std::string LocalHeader(const Member& m, std::string_view data);

// A zip written piece by piece; a hole left between pieces reads as zeros
// and takes no room on the disk.
class ZipFile {
public:
    // Adds a local header and its data; the header's offset.
    std::uint64_t Local(const Member& m, std::string_view data)
    {
        const std::uint64_t offset = end_;
        Append(LocalHeader(m, data));
        return offset;
    }
    void Hole(std::uint64_t bytes) { end_ += bytes; }
    void Append(std::string bytes)
    {
        end_ += bytes.size();
        pieces_.emplace_back(end_ - bytes.size(), std::move(bytes));
    }
    // A central directory record; `offset` keeps its low 32 bits.
    void Central(const Member& m, std::uint64_t offset)
    {
        central_ += "PK\1\2" + Le16(45) + Le16(45) + Le16(m.descriptor ? 8 : 0) + Le16(m.method) + Le32(0x00210000) + Le32(m.crc) +
                    Sizes(m) + Le16(m.name.size()) + Le16(m.zip64 ? 20 : 0) + Le16(0) + Le16(0) + Le16(0) + Le32(0) +
                    Le32(static_cast<std::uint32_t>(offset)) + m.name + Zip64Field(m);
        ++count_;
    }
    // Appends the central directory and its end record: a zip64 one, or
    // one that keeps only the low 32 bits of the directory's offset.
    void Finish(bool zip64End = false)
    {
        const std::uint64_t at = end_;
        Append(central_);
        if (zip64End) {
            const std::uint64_t record = end_;
            Append("PK\6\6" + Le64(44) + Le16(45) + Le16(45) + Le32(0) + Le32(0) + Le64(count_) + Le64(count_) +
                   Le64(central_.size()) + Le64(at));
            Append("PK\6\7" + Le32(0) + Le64(record) + Le32(1));
        }
        Append("PK\5\6" + Le16(0) + Le16(0) + Le16(count_) + Le16(count_) + Le32(central_.size()) +
               Le32(zip64End ? 0xFFFFFFFFu : static_cast<std::uint32_t>(at)) + Le16(0));
    }
    void Save(const std::string& path) const
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto& [at, bytes] : pieces_)
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(end_)), 0);
        close(fd);
    }

    static std::string Sizes(const Member& m)
    {
        if (m.zip64)
            return Le32(0xFFFFFFFFu) + Le32(0xFFFFFFFFu);
        return Le32(static_cast<std::uint32_t>(m.compressed)) + Le32(static_cast<std::uint32_t>(m.size));
    }
    static std::string Zip64Field(const Member& m)
    {
        return m.zip64 ? Le16(1) + Le16(16) + Le64(m.size) + Le64(m.compressed) : std::string();
    }

private:
    std::vector<std::pair<std::uint64_t, std::string>> pieces_;
    std::uint64_t end_ = 0;
    std::string central_;
    unsigned count_ = 0;
};

std::string LocalHeader(const Member& m, std::string_view data)
{
    if (m.descriptor)
        return "PK\3\4" + Le16(45) + Le16(8) + Le16(m.method) + Le32(0x00210000) + Le32(0) + Le32(0) + Le32(0) +
               Le16(m.name.size()) + Le16(0) + m.name + std::string(data) + "PK\7\10" + Le32(m.crc) +
               ZipFile::Sizes(m);
    return "PK\3\4" + Le16(45) + Le16(0) + Le16(m.method) + Le32(0x00210000) + Le32(m.crc) + ZipFile::Sizes(m) +
           Le16(m.name.size()) + Le16(m.zip64 ? 20 : 0) + m.name + ZipFile::Zip64Field(m) + std::string(data);
}

// ---- Entries over the same data ------------------------------------------

// A few hundred bytes can write as many copies of one entry's data as the
// central directory names it. Each way to overlap: the same local header,
// a header inside another entry's data, data running into the central
// directory. The entries involved are listed, but their data is refused.
TEST(ZipClient, EntriesOverlappingOthersAreRefused)
{
    const std::string payload(4000, 'z');
    const Member shared = StoredMember("shared.bin", payload);
    struct Case {
        const char* label;
        std::function<void(ZipFile&)> lay;
        std::vector<std::string> refused;  // the others read
    };
    const std::vector<Case> cases = {
        {"apart",
         [&](ZipFile& zip) { zip.Central(shared, zip.Local(shared, payload)); },
         {}},
        {"one local header for many entries",
         [&](ZipFile& zip) {
             const std::uint64_t at = zip.Local(shared, payload);
             for (const char* name : {"copy1", "copy2", "copy3"}) {
                 Member copy = shared;
                 copy.name = name;
                 zip.Central(copy, at);
             }
         },
         {"copy1", "copy2", "copy3"}},
        {"a header inside another entry's data",
         [&](ZipFile& zip) {
             const Member inner = StoredMember("inner", "in");
             const std::string data = std::string(100, 'o') + LocalHeader(inner, "in") + std::string(100, 'o');
             const Member outer = StoredMember("outer", data);
             const std::uint64_t at = zip.Local(outer, data);
             zip.Central(outer, at);
             zip.Central(inner, at + 30 + outer.name.size() + 100);
         },
         {"outer", "inner"}},
        {"data into the central directory",
         [&](ZipFile& zip) {
             Member longer = shared;
             longer.compressed = longer.size = payload.size() + 50;
             zip.Central(longer, zip.Local(shared, payload));
         },
         {"shared.bin"}},
    };
    ScratchDir dir;
    const Member ok = StoredMember("ok.txt", "fine\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZipFile zip;
        zip.Central(ok, zip.Local(ok, "fine\n"));
        c.lay(zip);
        zip.Finish();
        const std::string archive = dir / "overlap.zip";
        zip.Save(archive);
        xad_test::Listing listing = xad_test::List(archive);
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_EQ(listing.names.size(), 1 + std::max<std::size_t>(c.refused.size(), 1));
        ScratchDir written;
        EXPECT_EQ((listing.archiveFlags & XADAIF_DAMAGED) != 0, !c.refused.empty());
        for (ULONG n = 1; n <= listing.names.size(); ++n) {
            const std::string& name = listing.names[n - 1];
            const bool refused = std::find(c.refused.begin(), c.refused.end(), name) != c.refused.end();
            const std::string out = written / std::to_string(n);
            EXPECT_EQ(xad_test::Extract(archive, n, out), refused ? XADERR_ILLEGALDATA : XADERR_OK) << name;
            EXPECT_EQ(xad_test::PathExists(out), !refused) << name;
        }
    }
}

// ---- Sizes of 4 GiB and more without zip64 --------------------------------

// A raw deflate stream of `zeros` zero bytes and then `tail`: one megabyte
// compressed up to a full flush needs nothing before it, so the stream for
// gigabytes is that piece repeated, a few megabytes.
std::string Deflated(std::string_view in, int flush = Z_FINISH, int level = 9)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string DeflatedZeros(std::uint64_t zeros, std::string_view tail)
{
    constexpr std::size_t kPiece = 1u << 20;
    const std::string piece = Deflated(std::string(kPiece, '\0'), Z_FULL_FLUSH);
    std::string stream;
    stream.reserve(static_cast<std::size_t>(zeros / kPiece) * piece.size() + kPiece);
    for (std::uint64_t i = 0; i < zeros / kPiece; ++i)
        stream += piece;
    return stream + Deflated(std::string(static_cast<std::size_t>(zeros % kPiece), '\0') + std::string(tail));
}

// The CRC-32 of `zeros` zero bytes and then `tail`.
std::uint32_t CrcOfZeros(std::uint64_t zeros, std::string_view tail)
{
    uLong crc = 0;
    uLong block = crc32(0, nullptr, 0);
    for (std::uint64_t length = 1; zeros != 0; length <<= 1, zeros >>= 1) {
        if (length == 1)
            block = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);
        if (zeros & 1)
            crc = crc32_combine(crc, block, static_cast<z_off_t>(length));
        block = crc32_combine(block, block, static_cast<z_off_t>(length));
    }
    return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())));
}

// An entry's data as its size and CRC-32, without holding it.
struct Digest {
    LONG error = XADERR_OK;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const Digest&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Digest& d)
{
    return out << "error " << d.error << ", " << d.size << " bytes, CRC " << std::hex << d.crc << std::dec;
}

Digest ReadDigest(xad::ArchiveReader& reader, std::uint32_t number)
{
    Digest d;
    uLong crc = crc32(0, nullptr, 0);
    d.error = reader.Seek(number);
    while (d.error == XADERR_OK) {
        const void* block = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;
        if (reader.ReadBlock(&block, &size, &offset, &d.error) <= 0)
            break;
        EXPECT_EQ(offset, d.size) << "no holes in zip data";
        if (size > 0)
            crc = crc32(crc, static_cast<const Bytef*>(block), static_cast<uInt>(size));
        d.size = offset + size;
    }
    d.crc = static_cast<std::uint32_t>(crc);
    return d;
}

Opened OpenZip(const std::string& path)
{
    Opened o;
    o.source = SourceOf(path);
    o.reader = xad::kZipClient.open(*o.source, xad::Password{}, &o.error);
    return o;
}

// Writers without zip64 keep the low 32 bits of larger sizes and offsets.
// A deflate stream's own end decides its size where it agrees with the
// header modulo 2^32; stored data fills the room up to what follows it,
// found behind an end record whose directory offset lost its high bits
// too. Entries next to them read as before, and so do zip64 sizes.
TEST(ZipClient, SizesOf4GiBWithoutZip64ReadWhole)
{
    const std::string tail = "the end\n";
    const std::uint64_t zeros = k4GiB + 100;
    const std::uint32_t crc = CrcOfZeros(zeros, tail);
    const std::string small = "small\n";
    const Member smallMember = StoredMember("small.txt", small);
    const std::string noise = xad_test::SampleBytes(4200000, 7);
    struct Case {
        const char* label;
        std::function<void(ZipFile&)> lay;  // the first entry of the archive, added after small.txt
        Digest expected;
    };
    const std::vector<Case> cases = {
        {"deflated",
         [&](ZipFile& zip) {
             const std::string stream = DeflatedZeros(zeros, tail);
             const Member m{"zeros.bin", kDeflated, crc, stream.size(), zeros + tail.size()};
             zip.Central(m, zip.Local(m, stream));
         },
         {XADERR_OK, zeros + tail.size(), crc}},
        // Deflated data large enough that its size might have wrapped,
        // but whose size disagrees with the central directory's.
        {"deflated, the central size off by one",
         [&](ZipFile& zip) {
             const std::string stream = Deflated(noise, Z_FINISH, 0);
             Member m{"noise.bin", kDeflated, Crc(noise), stream.size(), noise.size(), false, true};
             const std::uint64_t at = zip.Local(m, stream);
             ++m.size;
             zip.Central(m, at);
         },
         {XADERR_DECRUNCH}},
        {"stored",
         [&](ZipFile& zip) {
             const Member m{"zeros.bin", kStored, crc, zeros + tail.size(), zeros + tail.size()};
             const std::uint64_t at = zip.Local(m, {});
             zip.Hole(zeros);
             zip.Append(tail);
             zip.Central(m, at);
         },
         {XADERR_OK, zeros + tail.size(), crc}},
        {"zip64",
         [&](ZipFile& zip) {
             Member m = StoredMember("noise.bin", noise);
             m.zip64 = true;
             zip.Central(m, zip.Local(m, noise));
         },
         {XADERR_OK, noise.size(), Crc(noise)}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZipFile zip;
        zip.Central(smallMember, zip.Local(smallMember, small));
        c.lay(zip);
        zip.Finish();
        zip.Save(dir / "big.zip");
        Opened ours = OpenZip(dir / "big.zip");
        ASSERT_EQ(ours.error, XADERR_OK);
        const auto& entries = ours.reader->Entries().entries;
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].refusal, XADERR_OK);
        EXPECT_EQ(ours.reader->Entries().archiveFlags, 0u);
        const Digest got = ReadDigest(*ours.reader, 2);
        EXPECT_EQ(got.error, c.expected.error);
        if (c.expected.error == XADERR_OK) {
            EXPECT_EQ(got, c.expected);
            // What the directory promises never cuts the data short.
            EXPECT_TRUE(!entries[1].sizeKnown || entries[1].size == got.size) << entries[1].size;
        }
        EXPECT_EQ(ReadDigest(*ours.reader, 1), (Digest{XADERR_OK, small.size(), Crc(small)}));
    }
}

}  // namespace
