#include "xad/detail/rar_blocks.h"

#include <algorithm>
#include <cstring>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad::rar {
namespace {

constexpr std::size_t kScanChunk = 64u << 10;
constexpr std::uint64_t kLongestProbeStep = 1u << 20;
// RAR gives the headers of an archive one salt; each other one costs a key
// derivation, and an archive of many is not walked past this many.
constexpr unsigned kMaxHeaderKeys = 64;

enum class Got { kBlock, kEnd, kFailed, kBad };

struct Block {
    std::vector<unsigned char> header;  // HEAD_SIZE bytes, decrypted
    std::uint64_t dataAt = 0;
    std::uint64_t dataSize = 0;
    unsigned char Type() const { return header[2]; }
    std::uint16_t Flags() const { return Le16(header.data() + 3); }
};

bool Readable(Source& source, std::uint64_t at)
{
    unsigned char byte;
    return source.ReadAt(&byte, 1, at) == 1;
}

// The first readable offset past `at`, which failed to read: a missing
// volume of a set is a stretch that fails as a whole. Probes in growing
// steps, then narrows down to the stretch's end.
std::uint64_t PastFailedStretch(Source& source, std::uint64_t at)
{
    std::uint64_t bad = at, step = 512;
    std::uint64_t probe = SaturatingAdd(bad, step);
    while (probe < source.Size() && !Readable(source, probe)) {
        bad = probe;
        step = std::min(step * 2, kLongestProbeStep);
        probe = SaturatingAdd(bad, step);
    }
    if (probe >= source.Size())
        return source.Size();
    while (probe - bad > 1) {
        std::uint64_t middle = bad + (probe - bad) / 2;
        (Readable(source, middle) ? probe : bad) = middle;
    }
    return probe;
}

// The next marker at or after `at`, past stretches that fail to read
// (`*lost` set when there were any); the source's size when there is none.
std::uint64_t FindMarker(Source& source, std::uint64_t at, bool* lost)
{
    std::vector<unsigned char> chunk(kScanChunk + kMarkerSize);
    while (at < source.Size()) {
        ssize_t got = source.ReadAt(chunk.data(), chunk.size(), at);
        if (got < 0) {
            *lost = true;
            at = PastFailedStretch(source, at);
            continue;
        }
        auto end = chunk.begin() + got;
        auto hit = std::search(chunk.begin(), end, std::begin(kMarker), std::end(kMarker));
        if (hit != end)
            return at + static_cast<std::uint64_t>(hit - chunk.begin());
        if (static_cast<std::size_t>(got) < chunk.size()) {
            // Short of the end: a stretch that fails begins there.
            if (at + static_cast<std::uint64_t>(got) >= source.Size())
                return source.Size();
            *lost = true;
            at = PastFailedStretch(source, at + static_cast<std::uint64_t>(got));
            continue;
        }
        at += kScanChunk;
    }
    return source.Size();
}

// Where a file header's name ends, or 0 when it does not fit.
std::size_t FileNameEnd(const std::vector<unsigned char>& h, std::uint16_t flags)
{
    std::size_t nameAt = kFileFixedSize + ((flags & kFileLarge) ? 8 : 0);
    if (h.size() < nameAt)
        return 0;
    std::size_t end = nameAt + Le16(h.data() + 26);
    return end <= h.size() ? end : 0;
}

// Whether the header's check value holds: over the whole header, or over
// its fixed part where RAR 1.5 and 2.0 put a comment inside it.
bool CrcHolds(const std::vector<unsigned char>& h, bool* shortCrc)
{
    const std::uint16_t stored = Le16(h.data());
    *shortCrc = false;
    if (HeaderCrc(h.data() + 2, h.size() - 2) == stored)
        return true;
    std::size_t end = 0;
    if (h[2] == kTypeMain && (Le16(h.data() + 3) & kMainComment) && h.size() > kMainSize)
        end = kMainSize;
    else if (h[2] == kTypeFile && (Le16(h.data() + 3) & kFileComment))
        end = FileNameEnd(h, Le16(h.data() + 3));
    *shortCrc = end > 2 && HeaderCrc(h.data() + 2, end - 2) == stored;
    return *shortCrc;
}

// The size of the data after a header.
std::uint64_t DataSize(const std::vector<unsigned char>& h)
{
    const std::uint16_t flags = Le16(h.data() + 3);
    if (!(flags & kLongBlock) || h.size() < 11)
        return 0;
    std::uint64_t size = Le32(h.data() + 7);
    // File and service headers keep the high half of a large size apart.
    if ((h[2] == kTypeFile || h[2] == 0x7A) && (flags & kFileLarge) && h.size() >= 40)
        size |= std::uint64_t{Le32(h.data() + 32)} << 32;
    return size;
}

Got ReadPlain(Source& source, std::uint64_t at, Block* block)
{
    unsigned char base[kBaseSize];
    ssize_t got = source.ReadAt(base, sizeof base, at);
    if (got < 0)
        return Got::kFailed;
    if (static_cast<std::size_t>(got) < sizeof base)
        return Got::kEnd;
    const std::size_t size = Le16(base + 5);
    if (size < kBaseSize)
        return Got::kBad;
    block->header.resize(size);
    got = source.ReadAt(block->header.data(), size, at);
    if (got < 0 || (static_cast<std::size_t>(got) < size && at + static_cast<std::uint64_t>(got) < source.Size()))
        return Got::kFailed;
    bool shortCrc = false;
    if (static_cast<std::size_t>(got) < size || !CrcHolds(block->header, &shortCrc))
        return Got::kBad;
    block->dataAt = at + size;
    block->dataSize = DataSize(block->header);
    return Got::kBlock;
}

// A header after the main one of an archive whose headers are encrypted:
// an 8-byte salt, then the header in AES-CBC, padded to whole blocks.
Got ReadEncrypted(Source& source, std::uint64_t at, KeyCache& keys, Block* block)
{
    Salt salt;
    unsigned char first[crypto::kAesBlockSize];
    ssize_t got = source.ReadAt(salt.data(), salt.size(), at);
    if (got >= 0 && static_cast<std::size_t>(got) == salt.size())
        got = source.ReadAt(first, sizeof first, at + salt.size());
    if (got < 0)
        return Got::kFailed;
    if (static_cast<std::size_t>(got) < sizeof first)
        return Got::kEnd;
    const crypto::Secret& key = keys.For(salt);
    crypto::AesBlock iv;
    std::memcpy(iv.data(), key.data() + 16, iv.size());
    {
        crypto::AesCbcDecryptor peek(key.View(0, 16), iv);
        peek.Decrypt(crypto::ByteSpan(first, sizeof first));
    }
    const std::size_t size = Le16(first + 5);
    if (size < kBaseSize)
        return Got::kBad;
    const std::size_t padded = (size + crypto::kAesBlockSize - 1) / crypto::kAesBlockSize * crypto::kAesBlockSize;
    block->header.resize(padded);
    got = source.ReadAt(block->header.data(), padded, at + salt.size());
    if (got < 0)
        return Got::kFailed;
    if (static_cast<std::size_t>(got) < padded)
        return Got::kBad;
    crypto::AesCbcDecryptor aes(key.View(0, 16), iv);
    aes.Decrypt(crypto::ByteSpan(block->header.data(), padded));
    block->header.resize(size);
    bool shortCrc = false;
    if (!CrcHolds(block->header, &shortCrc))
        return Got::kBad;
    block->dataAt = at + salt.size() + padded;
    block->dataSize = DataSize(block->header);
    return Got::kBlock;
}

Cipher CipherOf(std::uint16_t flags, unsigned char version)
{
    if (!(flags & kFileEncrypted))
        return Cipher::kNone;
    return version >= 29 ? Cipher::kAes : version >= 20 ? Cipher::kRar20 : version >= 15 ? Cipher::kRar15
                                                                                        : Cipher::kRar13;
}

// A file header's fields; false when they do not fit in it.
bool ParseFile(Block& block, unsigned volume, FileBlock* file)
{
    std::vector<unsigned char>& h = block.header;
    const std::uint16_t flags = block.Flags();
    file->nameEnd = FileNameEnd(h, flags);
    if (file->nameEnd == 0)
        return false;
    file->flags = flags;
    file->nameAt = kFileFixedSize + ((flags & kFileLarge) ? 8 : 0);
    file->unpacked = Le32(h.data() + 11) | ((flags & kFileLarge) ? std::uint64_t{Le32(h.data() + 36)} << 32 : 0);
    file->crc = Le32(h.data() + 16);
    file->version = h[24];
    file->method = h[25];
    file->restAt = file->nameEnd;
    if (flags & kFileSalt) {
        if (file->nameEnd + 8 > h.size())
            return false;
        Salt salt;
        std::memcpy(salt.data(), h.data() + file->nameEnd, salt.size());
        file->salt = salt;
        file->restAt += 8;
    }
    bool shortCrc = false;
    CrcHolds(h, &shortCrc);
    file->shortCrc = shortCrc;
    file->cipher = CipherOf(flags, file->version);
    file->pieces.push_back({block.dataAt, block.dataSize, volume});
    file->packed = block.dataSize;
    file->header = std::move(h);
    return true;
}

class Walker {
public:
    Walker(Source& source, KeyCache* keys, Blocks* blocks) : source_(source), keys_(keys), blocks_(*blocks) {}
    LONG Run();

private:
    LONG Volume();
    LONG Next();
    LONG AddFile(Block& block);
    void CloseOpen(bool complete);
    void NoteVolumeNumber(const Block& end);
    void CheckJoins();

    Source& source_;
    KeyCache* keys_;
    Blocks& blocks_;
    std::uint64_t at_ = 0;
    bool encrypted_ = false;   // this volume's headers are
    bool decrypted_ = false;   // a header decrypted with the password has held
    bool over_ = false;
    std::size_t open_ = SIZE_MAX;  // the file whose next piece is to come
    bool openBroken_ = false;
    std::vector<int> numbers_;     // each volume's number where its end says it, or -1
};

LONG Walker::Run()
{
    unsigned char marker[kMarkerSize];
    if (!source_.ReadExact(marker, sizeof marker, 0) || !std::equal(marker, marker + kMarkerSize, kMarker))
        return XADERR_FILETYPE;
    LONG result = Volume();
    if (result != XADERR_OK)
        return result;
    while (!over_ && at_ < source_.Size()) {
        result = Next();
        if (result != XADERR_OK)
            return result;
    }
    CloseOpen(false);
    CheckJoins();
    return XADERR_OK;
}

void Walker::NoteVolumeNumber(const Block& end)
{
    const std::size_t at = kBaseSize + ((end.Flags() & kEndDataCrc) ? 4 : 0);
    if ((end.Flags() & kEndVolumeNumber) && end.header.size() >= at + 2 && !numbers_.empty())
        numbers_.back() = Le16(end.header.data() + at);
}

// Volumes read one after another may lack one between two others: a file
// joined over them has pieces of volumes whose numbers skip, or stored
// pieces that do not add up to its size.
void Walker::CheckJoins()
{
    for (FileBlock& file : blocks_.files) {
        for (std::size_t i = 1; i < file.pieces.size(); ++i) {
            const unsigned before = file.pieces[i - 1].volume, after = file.pieces[i].volume;
            const int a = numbers_[before], b = numbers_[after];
            if (after != before + 1 || (a >= 0 && b >= 0 && b != a + 1))
                file.complete = false;
        }
        if (file.pieces.size() > 1 && file.method == kMethodStored && file.cipher == Cipher::kNone &&
            file.packed != file.unpacked)
            file.complete = false;
    }
}

// A volume's marker at at_ and its main header.
LONG Walker::Volume()
{
    Block main;
    Got got = ReadPlain(source_, at_ + kMarkerSize, &main);
    if (got != Got::kBlock || main.Type() != kTypeMain || main.header.size() < kMainSize) {
        if (blocks_.volumes == 0)
            return got == Got::kFailed ? XADERR_INPUT : XADERR_ILLEGALDATA;
        blocks_.damaged = true;
        over_ = true;
        return XADERR_OK;
    }
    if (blocks_.volumes++ == 0)
        blocks_.mainFlags = main.Flags();
    numbers_.push_back(-1);
    bool shortCrc = false;
    CrcHolds(main.header, &shortCrc);
    blocks_.oldComments = blocks_.oldComments || shortCrc;
    encrypted_ = (main.Flags() & kMainEncrypted) != 0;
    if (encrypted_ && !keys_)
        return XADERR_PASSWORD;
    at_ = SaturatingAdd(main.dataAt, main.dataSize);
    return XADERR_OK;
}

LONG Walker::Next()
{
    unsigned char head[kMarkerSize];
    ssize_t read = source_.ReadAt(head, sizeof head, at_);
    if (read >= 0 && static_cast<std::size_t>(read) == sizeof head && std::equal(head, head + kMarkerSize, kMarker))
        return Volume();
    Block block;
    Got got = read < 0 ? Got::kFailed : encrypted_ ? ReadEncrypted(source_, at_, *keys_, &block)
                                                   : ReadPlain(source_, at_, &block);
    switch (got) {
    case Got::kBlock:
        break;
    case Got::kEnd:
        over_ = true;
        return XADERR_OK;
    case Got::kFailed:
        // What lay in the stretch is lost; the set goes on after it.
        openBroken_ = true;
        at_ = FindMarker(source_, PastFailedStretch(source_, at_), &openBroken_);
        return XADERR_OK;
    case Got::kBad:
        // Until one header has held, an encrypted one that fails owes it to
        // the password.
        if (encrypted_ && !decrypted_)
            return XADERR_PASSWORD;
        blocks_.damaged = true;
        over_ = true;
        return XADERR_OK;
    }
    decrypted_ = decrypted_ || encrypted_;
    if (encrypted_ && keys_->Derived() > kMaxHeaderKeys) {
        blocks_.damaged = true;
        over_ = true;
        return XADERR_OK;
    }
    const std::uint64_t next = SaturatingAdd(block.dataAt, block.dataSize);
    if (block.Type() == kTypeFile) {
        LONG result = AddFile(block);
        if (result != XADERR_OK)
            return result;
    } else if (block.Type() == kTypeEnd) {
        // The end of a volume that more follow, or of the archive.
        NoteVolumeNumber(block);
        if (!(block.Flags() & kEndNextVolume))
            over_ = true;
        else
            at_ = FindMarker(source_, next, &openBroken_);
        return XADERR_OK;
    }
    at_ = next;
    return XADERR_OK;
}

LONG Walker::AddFile(Block& block)
{
    FileBlock file;
    if (!ParseFile(block, blocks_.volumes - 1, &file)) {
        blocks_.damaged = true;
        over_ = true;
        return XADERR_OK;
    }
    blocks_.oldComments = blocks_.oldComments || file.shortCrc;
    if (file.flags & kFileSplitBefore) {
        if (open_ != SIZE_MAX && blocks_.files[open_].Name() == file.Name()) {
            FileBlock& whole = blocks_.files[open_];
            whole.pieces.push_back(file.pieces.front());
            whole.packed = SaturatingAdd(whole.packed, file.packed);
            if (!(file.flags & kFileSplitAfter)) {
                // The last piece holds the whole file's CRC.
                whole.crc = file.crc;
                CloseOpen(!openBroken_);
            }
            return XADERR_OK;
        }
        openBroken_ = true;  // a piece whose beginning is not there
    } else {
        openBroken_ = false;
    }
    CloseOpen(false);
    if (blocks_.files.size() >= kMaxEntries)
        return XADERR_NOMEMORY;
    const bool continues = (file.flags & kFileSplitAfter) != 0;
    file.complete = !continues && !(file.flags & kFileSplitBefore);
    blocks_.files.push_back(std::move(file));
    if (continues)
        open_ = blocks_.files.size() - 1;
    return XADERR_OK;
}

void Walker::CloseOpen(bool complete)
{
    if (open_ != SIZE_MAX)
        blocks_.files[open_].complete = complete;
    open_ = SIZE_MAX;
}

}  // namespace

bool Blocks::AnyEncrypted() const
{
    return (mainFlags & kMainEncrypted) ||
           std::any_of(files.begin(), files.end(), [](const FileBlock& f) { return f.cipher != Cipher::kNone; });
}

bool Blocks::AnySolid() const
{
    return std::any_of(files.begin(), files.end(), [](const FileBlock& f) { return (f.flags & kFileSolid) != 0; });
}

LONG WalkBlocks(Source& source, KeyCache* keys, Blocks* blocks)
{
    return Walker(source, keys, blocks).Run();
}

}  // namespace xad::rar
