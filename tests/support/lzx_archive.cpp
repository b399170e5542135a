#include "support/lzx_archive.h"

#include <zlib.h>

#include <ctime>

namespace qbx_test {

namespace {

void PutLe32(std::string& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutBe32(std::string& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

std::uint32_t Crc(std::string_view bytes)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string Header(const LzxEntry& e, std::uint32_t packed, unsigned char packMode, bool merged)
{
    std::string h(kLzxHeaderSize, '\0');
    h[0] = static_cast<char>(e.attributes);
    PutLe32(h, kLzxUnpackedAt, static_cast<std::uint32_t>(e.data.size()));
    PutLe32(h, kLzxPackedAt, packed);
    h[10] = 10;  // the Amiga
    h[kLzxPackModeAt] = static_cast<char>(packMode);
    h[kLzxFlagsAt] = merged ? 1 : 0;
    h[14] = static_cast<char>(e.comment.size());
    h[15] = 10;  // the version that extracts it
    PutBe32(h, 18, e.date);
    PutLe32(h, 22, e.dataCrc ? *e.dataCrc : Crc(e.data));
    h[kLzxNameLengthAt] = static_cast<char>(e.name.size());
    return h + e.name + e.comment;
}

}  // namespace

std::uint32_t LzxDate(int year, int month, int day, int hour, int minute, int second)
{
    return (static_cast<std::uint32_t>(day) << 27) | (static_cast<std::uint32_t>(month - 1) << 23) |
           (static_cast<std::uint32_t>(year - 1970) << 17) | (static_cast<std::uint32_t>(hour) << 12) |
           (static_cast<std::uint32_t>(minute) << 6) | static_cast<std::uint32_t>(second);
}

std::string LzxGroupData(const LzxGroup& group)
{
    std::string all;
    for (const LzxEntry& e : group.entries)
        all += e.data;
    return all;
}

LzxArchive BuildLzx(const std::vector<LzxGroup>& groups, unsigned char infoFlags)
{
    LzxArchive a;
    a.bytes = std::string("LZX\0\x0C\0\x0A\x04\0\0", 10);
    a.bytes[3] = static_cast<char>(infoFlags);
    for (const LzxGroup& g : groups) {
        std::string packed = g.packMode == 0 ? LzxGroupData(g) : g.packed;
        bool merged = g.entries.size() > 1;
        for (std::size_t i = 0; i < g.entries.size(); ++i) {
            bool last = i + 1 == g.entries.size();
            a.headerAt.push_back(a.bytes.size());
            std::string h = Header(g.entries[i], last ? static_cast<std::uint32_t>(packed.size()) : 0, g.packMode,
                                   merged);
            a.bytes += h;
            ResealLzxHeader(a.bytes, a.headerAt.back());
        }
        a.dataAt.push_back(a.bytes.size());
        a.bytes += packed;
    }
    return a;
}

void ResealLzxHeader(std::string& archive, std::size_t at)
{
    std::size_t texts = static_cast<unsigned char>(archive[at + kLzxNameLengthAt]) +
                        static_cast<unsigned char>(archive[at + 14]);
    std::string h = archive.substr(at, kLzxHeaderSize + texts);
    PutLe32(h, kLzxHeaderCrcAt, 0);
    PutLe32(archive, at + kLzxHeaderCrcAt, Crc(h));
}

}  // namespace qbx_test
