// The messages between the library and its worker process.
//
// The two talk over a SOCK_SEQPACKET socket pair, one message per packet,
// every field in host order. The library sends requests; the worker answers
// each with a directory or with the data of one entry, and may go on to send
// entries that were not asked for yet (sending them "ahead"), so that a caller
// that walks the archive in order finds the next entry already waiting.
//
// Entry streams and chains: the worker serves a request for entry n either
// afresh, starting a chain named after the request's sequence number, or by
// adopting the stream of n that it already began ahead in the current
// chain. The worker adopts n exactly when it sent an ahead Begin for n
// in the current chain and n was not asked for since. The library accepts
// for its request (sequence r, entry n) the first Begin of n that is either
// sent ahead or belongs to chain r, and everything of n after it up to its
// End; every other message is stale and dropped. Both sides see the same
// messages in the same order, so they agree on which stream is the answer.
//
// Pieces sent ahead travel several to a packet, each a whole piece; the
// library may take an entry whose ahead Begin it already holds without
// asking for it, and tells the worker so with its next request (`taken`),
// after which those entries are no longer adopted.
//
// Each side keeps these rules in one place: the worker's in SendAhead
// (send_ahead.h), the library's in TakeAhead (take_ahead.h).
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/protocol.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>

namespace xad::proto {

// The worker's argument that names this protocol; a worker of another
// version refuses to start.
constexpr const char* kWorkerArgument = "--xad-worker-protocol=3";

// Descriptors the worker finds at start.
constexpr int kSocketFd = 3;    // the socket to the library
constexpr int kProgressFd = 4;  // a shared page holding the progress counter

// Largest packet either side sends.
constexpr std::size_t kMaxPacket = 256 * 1024;

enum : std::uint32_t {
    // Requests (library to worker).
    kOpen = 1,     // open the archive and send its directory
    kExtract = 2,  // send the data of one entry
    // Replies (worker to library).
    kDirectory = 0x81,  // a piece of the directory
    kEntry = 0x82,      // a piece of one entry's stream
};

// Request flags.
constexpr std::uint32_t kHasPassword = 1u << 0;  // the password follows the request
constexpr std::uint32_t kHasFd = 1u << 1;        // the archive's descriptor comes with it, and its name

struct Request {
    std::uint32_t op;
    std::uint32_t seq;             // increases with every request
    std::uint64_t generation;      // which archive: the library's own counter
    std::uint32_t entry;           // kExtract: the entry, from 1
    std::uint32_t flags;           // kHasPassword, kHasFd
    std::uint32_t passwordLength;  // bytes of password after this header
    // The last entry the library took from what was sent ahead in chain
    // `takenChain` without asking for it; 0 for none.
    std::uint32_t takenChain;
    std::uint32_t taken;
    // With kHasFd: bytes of the file's name in its directory after the
    // password (0: unknown), a plain name (no '/' or NUL, not "." or "..").
    std::uint32_t nameLength;
};

// Directory pieces: the first carries the summary, the last kDirLast. The
// records, concatenated over all pieces, follow the header of each piece.
constexpr std::uint32_t kDirFirst = 1u << 0;
constexpr std::uint32_t kDirLast = 1u << 1;

struct DirectoryHeader {
    std::uint32_t type;  // kDirectory
    std::uint32_t seq;   // the request's
    std::int32_t status; // XADERR_...; on failure the only piece
    std::uint32_t flags; // kDirFirst, kDirLast
    std::uint32_t count; // entries in the whole directory
    std::uint32_t archiveFlags;  // XADAIF_...
    std::uint64_t recordBytes;   // bytes of records in the whole directory
    std::uint64_t textBytes;     // bytes of names and link targets, without terminators
    std::uint32_t links;         // records with a link target
    std::uint32_t volumes;       // files the archive was read from: more than one for a set
};

// One directory record, followed by the name and then the link target.
struct DirectoryRecord {
    std::uint64_t size;
    std::int64_t mtime;
    std::uint32_t flags;  // XADFIF_...
    std::uint32_t mode;   // permission bits
    std::uint32_t nameLength;
    std::uint32_t linkLength;
};

// Entry stream pieces.
constexpr std::uint32_t kBegin = 1u << 0;        // first piece: the metadata follows the header
constexpr std::uint32_t kEnd = 1u << 1;          // last piece: status is final
constexpr std::uint32_t kAhead = 1u << 2;  // sent before it was asked for

enum : std::uint32_t { kKindFile = 0, kKindDirectory = 1, kKindLink = 2, kKindDevice = 3 };

struct EntryHeader {
    std::uint32_t type;   // kEntry
    std::uint32_t chain;  // sequence number of the request that started the chain
    std::uint32_t entry;
    std::uint32_t flags;  // kBegin, kEnd, kAhead
    std::int32_t status;  // with kEnd: XADERR_...
    std::uint32_t length; // bytes of data in this piece (after the metadata, if any)
    // Where the piece's data belongs in the entry; pieces only move forward,
    // and a gap is a hole of zeros. With kEnd (and a good status), offset +
    // length is the entry's size.
    std::uint64_t offset;
};

// With kBegin, right after the header; a link's target follows it.
struct EntryMeta {
    std::uint64_t size;
    std::int64_t mtime;
    std::uint32_t mtimeNanos;
    std::uint32_t mode;
    std::uint32_t kind;        // kKind...
    std::uint32_t encrypted;   // nonzero when the data is encrypted
    std::uint32_t linkLength;
    std::uint32_t reserved;
};

// The bytes of a whole piece: its header, with kBegin its metadata and link
// target, then its data.
inline std::uint64_t PieceBytes(const EntryHeader& header, std::uint32_t linkLength)
{
    std::uint64_t bytes = sizeof(EntryHeader) + std::uint64_t{header.length};
    if (header.flags & kBegin)
        bytes += sizeof(EntryMeta) + std::uint64_t{linkLength};
    return bytes;
}


// The shared page: the worker counts its progress, the library watches it.
struct ProgressPage {
    std::uint64_t counter;  // accessed with atomic builtins
};

inline void ReportProgress(ProgressPage* page)
{
    if (page)
        __atomic_fetch_add(&page->counter, 1, __ATOMIC_RELAXED);
}

inline std::uint64_t ReadProgress(const ProgressPage* page)
{
    return page ? __atomic_load_n(&page->counter, __ATOMIC_RELAXED) : 0;
}

}  // namespace xad::proto
