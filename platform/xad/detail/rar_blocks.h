// The block structure of RAR 1.5-4.x archives: the marker, the main header,
// file headers and the end of the archive, walked here with each header's
// check value, headers decrypted where the archive encrypts them, and a
// file's pieces joined across the volumes of a set read one after another.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar_blocks.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "exec/types.h"
#include "xad/detail/rar_crypt.h"
#include "xad/detail/source.h"

namespace xad::rar {

constexpr unsigned char kMarker[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::size_t kMarkerSize = sizeof kMarker;
constexpr std::size_t kBaseSize = 7;        // CRC, type, flags, size
constexpr std::size_t kMainSize = 13;       // the main header without its comment
constexpr std::size_t kFileFixedSize = 32;  // a file header up to its name

constexpr unsigned char kTypeMain = 0x73;
constexpr unsigned char kTypeFile = 0x74;
constexpr unsigned char kTypeEnd = 0x7B;

constexpr std::uint16_t kMainVolume = 0x0001;
constexpr std::uint16_t kMainComment = 0x0002;
constexpr std::uint16_t kMainEncrypted = 0x0080;  // every header after the main one

constexpr std::uint16_t kFileSplitBefore = 0x0001;
constexpr std::uint16_t kFileSplitAfter = 0x0002;
constexpr std::uint16_t kFileEncrypted = 0x0004;
constexpr std::uint16_t kFileComment = 0x0008;
constexpr std::uint16_t kFileSolid = 0x0010;      // goes on from the file before
constexpr std::uint16_t kFileDirectory = 0x00E0;  // all three dictionary bits
constexpr std::uint16_t kFileLarge = 0x0100;      // 64-bit sizes
constexpr std::uint16_t kFileSalt = 0x0400;
constexpr std::uint16_t kEndNextVolume = 0x0001;
constexpr std::uint16_t kEndDataCrc = 0x0002;
constexpr std::uint16_t kEndVolumeNumber = 0x0008;
constexpr std::uint16_t kLongBlock = 0x8000;      // data follows the header

constexpr unsigned char kMethodStored = 0x30;

enum class Cipher { kNone, kRar13, kRar15, kRar20, kAes };

// Where a piece of a file's data lies in the source.
struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    unsigned volume = 0;  // the volume it is in, counted from 0 as walked
};

// One file, its pieces joined.
struct FileBlock {
    std::vector<unsigned char> header;  // its first piece's header, decrypted
    std::uint16_t flags = 0;
    std::size_t nameAt = 0;      // the name's bytes in the header
    std::size_t nameEnd = 0;
    std::size_t restAt = 0;      // what follows the name and the salt
    bool shortCrc = false;       // the header's CRC covers it up to the name only
    std::uint64_t packed = 0;    // all pieces together
    std::uint64_t unpacked = 0;
    std::uint32_t crc = 0;       // of the whole file, from its last piece
    unsigned char version = 0;   // the version needed to unpack
    unsigned char method = 0;
    std::optional<Salt> salt;
    Cipher cipher = Cipher::kNone;
    std::vector<Piece> pieces;
    bool complete = false;       // every piece is there, in order

    bool Directory() const { return (flags & kFileDirectory) == kFileDirectory; }
    std::string_view Name() const
    {
        return {reinterpret_cast<const char*>(header.data() + nameAt), nameEnd - nameAt};
    }
};

struct Blocks {
    std::uint16_t mainFlags = 0;  // the first volume's
    unsigned volumes = 0;
    bool oldComments = false;  // headers with comments inside, which libarchive does not read
    bool damaged = false;  // the walk ended at damage before the archive's end
    std::vector<FileBlock> files;

    bool AnyEncrypted() const;
    bool AnySolid() const;
};

// Walks the archive in `source`, its volumes one after another; `keys` is
// nullptr without a password. XADERR_OK; XADERR_PASSWORD when the headers
// are encrypted and the password is missing or fails their check;
// XADERR_FILETYPE or XADERR_ILLEGALDATA when no volume begins as RAR 1.5-4.x;
// XADERR_NOMEMORY past kMaxEntries files.
LONG WalkBlocks(Source& source, KeyCache* keys, Blocks* blocks);

}  // namespace xad::rar
