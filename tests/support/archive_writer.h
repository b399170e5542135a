// Archives written byte by byte, for tests that need what no archiver
// makes: any name bytes ("../x", "", 4,000 bytes), links to anywhere, sizes
// that the headers claim but the data lacks, and central directories that
// point where they like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qbx_test {

// Devices and FIFOs have no data; a device is the one of /dev/null.
enum class EntryKind { File, Directory, Symlink, HardLink, Fifo, CharDevice };

// One entry as its header states it: the name's bytes exactly as given, the
// data (a link's target, for links), the permission bits and, when set, the
// size the headers claim in place of the data's own, or (tar only) the size
// of a sparse file whose data is followed by a hole up to that size.
struct ArchiveEntry {
    std::string name;
    std::string data;
    EntryKind kind = EntryKind::File;
    unsigned mode = 0644;
    std::optional<std::uint64_t> declaredSize;
    std::optional<std::uint64_t> sparseSize;
};

ArchiveEntry FileEntry(std::string name, std::string data);
ArchiveEntry DirEntry(std::string name);
ArchiveEntry SymlinkEntry(std::string name, std::string target);
ArchiveEntry HardLinkEntry(std::string name, std::string target);
ArchiveEntry SpecialEntry(std::string name, EntryKind kind);

// A zip built entry by entry: stored or deflated data, Unix modes in the
// external attributes, zip64 fields wherever a size, an offset or the count
// needs them. Hard links have no zip form and are refused (std::invalid_argument).
class ZipWriter {
public:
    explicit ZipWriter(bool deflate = false);

    // Writes the entry's local header and data, and keeps its central record.
    void Add(const ArchiveEntry& entry);
    // A further central record, under its own name, for the local header of
    // the entry added as number `index` (from 0): the entries share their data.
    void AddAlias(std::size_t index, const std::string& name);
    // The central directory and its end records appended: the whole archive.
    std::string Finish();

    // What a central record states of an entry.
    struct Central {
        std::string name;
        std::uint32_t crc;
        std::uint64_t compressed;
        std::uint64_t uncompressed;
        std::uint16_t method;
        std::uint32_t external;
        std::uint64_t offset;
    };

private:
    void AppendCentral(const Central& record);

    bool deflate_;
    std::string out_;
    std::string central_;
    std::vector<Central> records_;
    std::uint64_t count_ = 0;
};

std::string ZipOf(const std::vector<ArchiveEntry>& entries, bool deflate = false);

// A tar with GNU long-name records for names and link targets of more than
// 100 bytes, base-256 sizes where octal has no room, and sparse files in
// the pax form (GNU sparse 1.0).
std::string TarOf(const std::vector<ArchiveEntry>& entries);

}  // namespace qbx_test
