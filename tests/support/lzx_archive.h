// Amiga LZX archives written byte by byte: groups of entries whose data
// shares one packed stream, stored or packed by the caller, with headers
// that may then be damaged at known offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qbx_test {

// The Amiga's packed date of a local time.
std::uint32_t LzxDate(int year, int month, int day, int hour, int minute, int second);

// One entry: its name as stored (a directory's ends in "/"), its data, its
// protection bits as LZX stores them (0x0F: read, write, execute, delete
// allowed), date and comment; and, when set, a data CRC-32 other than the
// data's own.
struct LzxEntry {
    std::string name;
    std::string data;
    unsigned char attributes = 0x0F;
    std::uint32_t date = LzxDate(2024, 5, 17, 13, 45, 30);
    std::string comment;
    std::optional<std::uint32_t> dataCrc;
};

// Entries sharing one packed stream: pack mode 0 stores their data one after
// the other; any other mode takes `packed` as the stream. A group of more
// than one entry is merged: only its last header states the packed size.
struct LzxGroup {
    std::vector<LzxEntry> entries;
    unsigned char packMode = 0;
    std::string packed;
};

struct LzxArchive {
    std::string bytes;
    std::vector<std::size_t> headerAt;  // of each entry's header, in archive order
    std::vector<std::size_t> dataAt;    // of each group's packed data
};

// The data of a group's entries one after the other, as a packer takes it.
std::string LzxGroupData(const LzxGroup& group);

LzxArchive BuildLzx(const std::vector<LzxGroup>& groups, unsigned char infoFlags = 0);

// Offsets of an entry header's fields.
constexpr std::size_t kLzxHeaderSize = 31;
constexpr std::size_t kLzxUnpackedAt = 2;
constexpr std::size_t kLzxPackedAt = 6;
constexpr std::size_t kLzxPackModeAt = 11;
constexpr std::size_t kLzxFlagsAt = 12;
constexpr std::size_t kLzxHeaderCrcAt = 26;
constexpr std::size_t kLzxNameLengthAt = 30;

// Sets the header CRC-32 of the entry header at `at` to match its bytes, after
// a test changed one.
void ResealLzxHeader(std::string& archive, std::size_t at);

}  // namespace qbx_test
