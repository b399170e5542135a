// Self-extracting archives: a zip, 7z or RAR archive after an executable
// stub (a Windows PE or a Linux ELF program). The archive is looked for
// where the stub's image ends, then through the first few MiB of the file,
// and read by the plain archive's client over a window of the file that
// begins at the archive, so that its offsets hold as they were written.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

// Stubs are a few hundred KiB; an archive further in is not looked for.
constexpr std::uint64_t kSearchSpan = 4u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kLongestSignature = 8;
// Zip's local header signature is weak, and each try reads the central
// directory: a file full of false ones costs no more than this many.
constexpr unsigned kMaxZipTries = 8;
constexpr unsigned kMaxTries = 32;
constexpr std::size_t kHead = 4096;

std::uint32_t Crc32(const unsigned char* p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32_z(0, p, n));
}

// Where a PE's last section ends in the file: the overlay begins there.
std::uint64_t PeImageEnd(const unsigned char* head, std::size_t length)
{
    if (length < 0x40)
        return 0;
    std::uint64_t pe = Le32(head + 0x3C);
    if (pe + 24 > length)
        return 0;
    unsigned sections = Le16(head + pe + 6);
    std::uint64_t table = pe + 24 + Le16(head + pe + 20);
    std::uint64_t end = 0;
    for (unsigned i = 0; i < sections && table + 40 * (i + 1) <= length; ++i) {
        const unsigned char* s = head + table + 40 * i;
        end = std::max(end, std::uint64_t{Le32(s + 20)} + Le32(s + 16));
    }
    return end;
}

// Where a little-endian ELF's program segments and section table end.
std::uint64_t ElfImageEnd(const unsigned char* head, std::size_t length)
{
    if (length < 0x40 || head[5] != 1)
        return 0;
    const bool wide = head[4] == 2;
    auto word = [&](std::size_t at) -> std::uint64_t { return wide ? Le64(head + at) : Le32(head + at); };
    const std::uint64_t phoff = word(wide ? 0x20 : 0x1C);
    const std::uint64_t shoff = word(wide ? 0x28 : 0x20);
    const std::size_t counts = wide ? 0x36 : 0x2A;  // program and section entry sizes and counts
    const unsigned phsize = Le16(head + counts), phnum = Le16(head + counts + 2);
    const unsigned shsize = Le16(head + counts + 4), shnum = Le16(head + counts + 6);
    std::uint64_t end = SaturatingAdd(shoff, std::uint64_t{shsize} * shnum);
    for (unsigned i = 0; i < phnum && phoff <= length && (i + 1) * std::uint64_t{phsize} <= length - phoff; ++i) {
        const std::size_t at = static_cast<std::size_t>(phoff) + std::size_t{i} * phsize;
        if (phsize < (wide ? 40u : 20u))
            break;
        end = std::max(end, SaturatingAdd(word(at + (wide ? 8 : 4)), word(at + (wide ? 32 : 16))));
    }
    return end;
}

bool IsPe(const unsigned char* head, std::size_t length)
{
    if (length < 0x40 || head[0] != 'M' || head[1] != 'Z')
        return false;
    std::uint64_t pe = Le32(head + 0x3C);
    return pe + 4 <= length && std::memcmp(head + pe, "PE\0\0", 4) == 0;
}

bool IsElf(const unsigned char* head, std::size_t length)
{
    return length >= 0x40 && std::memcmp(head, "\x7F" "ELF", 4) == 0;
}

bool RecogniseSfx(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return IsPe(head, length) || IsElf(head, length);
}

// A signature is only a few bytes, which a stub's code may hold: an
// archive start is taken where its first header's check value holds too.
// Zip's local header has none; its client finds out.
bool SevenZipStarts(Source& source, std::uint64_t at)
{
    unsigned char h[32];
    return source.ReadExact(h, sizeof h, at) && Crc32(h + 12, 20) == Le32(h + 8);
}

bool RarStarts(Source& source, std::uint64_t at)
{
    unsigned char h[7 + 13];
    if (!source.ReadExact(h, sizeof h, at) || h[9] != 0x73 || Le16(h + 12) < 13)
        return false;
    std::vector<unsigned char> header(Le16(h + 12));
    return source.ReadExact(header.data(), header.size(), at + 7) &&
           (Crc32(header.data() + 2, header.size() - 2) & 0xFFFF) == Le16(h + 7);
}

bool Rar5Starts(Source& source, std::uint64_t at)
{
    unsigned char h[8 + 4 + 3];
    if (!source.ReadExact(h, sizeof h, at))
        return false;
    // The header's size: a variable-length integer of up to three bytes.
    std::uint64_t size = 0;
    std::size_t used = 0;
    bool more = true;
    for (; more && used < 3; ++used) {
        size |= std::uint64_t{h[12 + used] & 0x7Fu} << (7 * used);
        more = (h[12 + used] & 0x80) != 0;
    }
    if (more || size == 0 || size > (2u << 20))
        return false;
    std::vector<unsigned char> header(used + static_cast<std::size_t>(size));
    return source.ReadExact(header.data(), header.size(), at + 12) &&
           Crc32(header.data(), header.size()) == Le32(h + 8);
}

bool ZipStarts(Source& source, std::uint64_t at)
{
    unsigned char h[4];
    return source.ReadExact(h, sizeof h, at) && std::memcmp(h, "PK\3\4", 4) == 0;
}

struct Plain {
    const FormatClient& client;
    bool (*starts)(Source& source, std::uint64_t at);
};

// RAR 5 before RAR 4: their signatures share seven bytes.
const std::array kPlain = {
    Plain{kZipClient, &ZipStarts},
    Plain{kSevenZipClient, &SevenZipStarts},
    Plain{kRar5Client, &Rar5Starts},
    Plain{kRarClient, &RarStarts},
};

class Search {
public:
    Search(Source& source, const Password& password) : source_(source), password_(password) {}

    // Tries the archive that may begin at `at`: true when the search is
    // over, with the reader or the error of an archive found there.
    bool TryAt(std::uint64_t at, const unsigned char* head, std::size_t length);

    std::unique_ptr<ArchiveReader> reader;
    LONG error = XADERR_FILETYPE;

private:
    bool TryZip(std::unique_ptr<Source> window);

    Source& source_;
    const Password& password_;
    unsigned tries_ = 0;
    unsigned zipTries_ = 0;
    bool wholeTried_ = false;
};

bool Search::TryAt(std::uint64_t at, const unsigned char* head, std::size_t length)
{
    for (const Plain& plain : kPlain) {
        if (!plain.client.recognise(head, length, source_.Size() - at) || !plain.starts(source_, at))
            continue;
        if (++tries_ > kMaxTries)
            return true;
        auto window = std::make_unique<Source>(source_, at);
        if (&plain.client == &kZipClient)
            return TryZip(std::move(window));
        source_.NewPass();
        reader = plain.client.open(*window, password_, &error);
        if (reader)
            reader->KeepWindow(std::move(window));
        return reader || error != XADERR_FILETYPE;
    }
    return false;
}

// A zip's offsets count from the archive's start when it was appended as it
// was made, or from the file's start when the maker adjusted them.
bool Search::TryZip(std::unique_ptr<Source> window)
{
    if (++zipTries_ > kMaxZipTries)
        return false;
    source_.NewPass();
    reader = kZipClient.open(*window, password_, &error);
    if (reader) {
        reader->KeepWindow(std::move(window));
        return true;
    }
    if (error != XADERR_FILETYPE || wholeTried_)
        return error != XADERR_FILETYPE;
    wholeTried_ = true;
    source_.NewPass();
    reader = kZipClient.open(source_, password_, &error);
    return reader || error != XADERR_FILETYPE;
}

std::unique_ptr<ArchiveReader> OpenSfx(Source& source, const Password& password, LONG* error)
{
    unsigned char head[kHead];
    ssize_t got = source.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        *error = XADERR_INPUT;
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(got);
    const std::uint64_t imageEnd = IsPe(head, length) ? PeImageEnd(head, length) : ElfImageEnd(head, length);
    Search search(source, password);
    std::vector<unsigned char> chunk(kChunk + kLongestSignature);
    auto look = [&](std::uint64_t at, std::size_t want) {
        ssize_t n = source.ReadAt(chunk.data(), want, at);
        return n < 0 ? std::size_t{0} : static_cast<std::size_t>(n);
    };
    // The overlay first, then every place in the search span.
    bool done = false;
    if (imageEnd > 0 && imageEnd < source.Size()) {
        std::size_t n = look(imageEnd, kLongestSignature);
        done = search.TryAt(imageEnd, chunk.data(), n);
    }
    const std::uint64_t spanEnd = std::min(source.Size(), kSearchSpan);
    for (std::uint64_t base = 1; !done && base < spanEnd; base += kChunk) {
        std::size_t n = look(base, chunk.size());
        for (std::size_t i = 0; !done && i < n && i < kChunk && base + i < spanEnd; ++i) {
            const unsigned char c = chunk[i];
            if ((c == 'P' || c == '7' || c == 'R') && base + i != imageEnd)
                done = search.TryAt(base + i, chunk.data() + i, n - i);
        }
    }
    *error = search.reader ? XADERR_OK : search.error;
    return std::move(search.reader);
}

}  // namespace

const FormatClient kSfxClient = {"sfx", &RecogniseSfx, &OpenSfx};

}  // namespace xad
