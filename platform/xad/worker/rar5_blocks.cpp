#include "xad/detail/rar5_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad::rar5 {
namespace {

constexpr std::uint64_t kCryptHasCheck = 0x0001;
constexpr std::uint64_t kCryptMacChecksums = 0x0002;
constexpr std::uint64_t kFileDirectory = 0x0001;
constexpr std::uint64_t kFileHasTime = 0x0002;
constexpr std::uint64_t kFileHasCrc = 0x0004;
constexpr std::uint64_t kExtraCrypt = 0x01;
constexpr std::uint64_t kExtraHash = 0x02;
constexpr std::uint64_t kHashBlake2 = 0;
constexpr std::size_t kStep = 64 * 1024;

std::uint32_t Crc32(const unsigned char* p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// An encryption record's fields from p[at..end): the crypt header's or,
// with an IV, a file's.
bool ParseCrypt(const unsigned char* p, std::size_t end, std::size_t at, bool withIv, CryptRecord* record,
                bool* known)
{
    std::uint64_t version = 0, flags = 0;
    if (!ReadVint(p, end, &at, &version) || !ReadVint(p, end, &at, &flags))
        return false;
    *known = version == 0;
    if (!*known)
        return true;
    std::size_t need = 1 + kSaltSize + (withIv ? 16 : 0) + ((flags & kCryptHasCheck) ? record->check.size() : 0);
    if (need > end - at)
        return false;
    record->kdfLog = p[at++];
    std::memcpy(record->salt.data(), p + at, kSaltSize);
    at += kSaltSize;
    if (withIv) {
        std::memcpy(record->iv.data(), p + at, record->iv.size());
        at += record->iv.size();
    }
    record->hasCheck = (flags & kCryptHasCheck) != 0;
    if (record->hasCheck)
        std::memcpy(record->check.data(), p + at, record->check.size());
    record->macChecksums = (flags & kCryptMacChecksums) != 0;
    return true;
}

// Calls take(type, start, end) for each extra record of the block, where
// start is the record's first byte (its size) and [dataAt, end) its data.
template <typename Take>
bool ForEachExtra(const Block& block, Take take)
{
    const unsigned char* p = block.body.data();
    const std::size_t size = block.body.size();
    for (std::size_t x = block.extra; x < size;) {
        std::size_t start = x;
        std::uint64_t recordSize = 0, type = 0;
        if (!ReadVint(p, size, &x, &recordSize) || recordSize == 0 || recordSize > size - x)
            return false;
        std::size_t end = x + static_cast<std::size_t>(recordSize);
        if (!ReadVint(p, end, &x, &type))
            return false;
        if (!take(type, start, x, end))
            return false;
        x = end;
    }
    return true;
}

// The block with CRC-32 and size in front of `body`.
std::string Framed(const std::string& body)
{
    std::string sized;
    PutVint(sized, body.size());
    sized += body;
    std::uint32_t crc = Crc32(reinterpret_cast<const unsigned char*>(sized.data()), sized.size());
    std::string block(4, '\0');
    for (int i = 0; i < 4; ++i)
        block[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return block + sized;
}

void Append(std::string& out, const std::vector<unsigned char>& body, std::size_t from, std::size_t to)
{
    out.append(reinterpret_cast<const char*>(body.data()) + from, to - from);
}

}  // namespace

bool ReadVint(const unsigned char* p, std::size_t end, std::size_t* at, std::uint64_t* value)
{
    *value = 0;
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        unsigned char byte = p[(*at)++];
        *value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

void PutVint(std::string& out, std::uint64_t value)
{
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
    } while (value);
}

int BlockWalk::Fail(LONG error)
{
    error_ = error;
    ended_ = true;
    return -1;
}

// Headers decrypted with a wrong password that nothing checked look
// damaged.
LONG BlockWalk::Damage() const
{
    return headerKeys_ && !headersChecked_ ? XADERR_PASSWORD : XADERR_ILLEGALDATA;
}

int BlockWalk::Next(Block* block)
{
    for (;;) {
        if (ended_)
            return 0;
        if (atVolumeStart_) {
            unsigned char signature[sizeof kSignature];
            ssize_t got = source_.ReadAt(signature, sizeof signature, at_);
            if (got < 0 && !first_ && FindSignature(at_))
                continue;
            if (got != static_cast<ssize_t>(sizeof signature) ||
                std::memcmp(signature, kSignature, sizeof signature) != 0) {
                if (first_)
                    return Fail(got < 0 ? XADERR_INPUT : XADERR_FILETYPE);
                // Some volumes end in padding after their end block.
                if (got > 0 && SignatureWithin(at_))
                    continue;
                ended_ = true;  // what follows the last volume is not ours
                return 0;
            }
            first_ = false;
            atVolumeStart_ = false;
            at_ += sizeof signature;
            headerKeys_ = nullptr;
            headersChecked_ = false;
            blocksInVolume_ = 0;
        }
        std::uint64_t end = 0;
        int r = ReadHeader(block, &end);
        if (r == 0) {
            if (FindSignature(at_))
                continue;
            ended_ = true;
            return 0;
        }
        if (r < 0)
            return -1;
        if (block->dataSize > UINT64_MAX - end)
            return Fail(XADERR_ILLEGALDATA);
        block->dataAt = end;
        at_ = end + block->dataSize;
        if (blocksInVolume_++ == 0 && block->type == kHeadCrypt && !headerKeys_) {
            LONG error = TakeCryptHeader(*block);
            if (error != XADERR_OK)
                return Fail(error);
            continue;
        }
        if (block->type == kHeadCrypt)
            return Fail(XADERR_ILLEGALDATA);
        if (block->type == kHeadEnd) {
            std::size_t at = block->fields;
            std::uint64_t endFlags = 0;
            if (!ReadVint(block->body.data(), block->extra, &at, &endFlags))
                return Fail(XADERR_ILLEGALDATA);
            if (endFlags & kEndMoreVolumes)
                atVolumeStart_ = true;
            else
                ended_ = true;
        }
        return 1;
    }
}

// 1 with the block, 0 where the header cannot be read (a stretch of the
// source that fails) or the source ends, -1 on damage.
int BlockWalk::ReadHeader(Block* block, std::uint64_t* end)
{
    std::vector<unsigned char>& header = block->body;
    int r = headerKeys_ ? ReadEncryptedHeader(header, end) : ReadPlainHeader(header, end);
    if (r <= 0)
        return r;
    // header: CRC-32, size, then the body the size counts.
    std::size_t at = 4;
    std::uint64_t size = 0;
    ReadVint(header.data(), header.size(), &at, &size);
    if (Le32(header.data()) != Crc32(header.data() + 4, header.size() - 4))
        return Fail(Damage());
    if (headerKeys_)
        headersChecked_ = true;
    header.erase(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(at));
    std::size_t h = 0;
    std::uint64_t extraSize = 0;
    block->dataSize = 0;
    if (!ReadVint(header.data(), header.size(), &h, &block->type) ||
        !ReadVint(header.data(), header.size(), &h, &block->flags) ||
        ((block->flags & kHasExtra) && !ReadVint(header.data(), header.size(), &h, &extraSize)) ||
        ((block->flags & kHasData) && !ReadVint(header.data(), header.size(), &h, &block->dataSize)) ||
        extraSize > header.size() - h)
        return Fail(XADERR_ILLEGALDATA);
    block->fields = h;
    block->extra = header.size() - static_cast<std::size_t>(extraSize);
    return 1;
}

int BlockWalk::ReadPlainHeader(std::vector<unsigned char>& header, std::uint64_t* end)
{
    unsigned char start[14] = {};
    ssize_t got = source_.ReadAt(start, sizeof start, at_);
    if (got == 0)
        ended_ = true;  // the source ends after the last block
    if (got <= 0)
        return 0;
    std::size_t at = 4;
    std::uint64_t size = 0;
    if (got < 5 || !ReadVint(start, static_cast<std::size_t>(got), &at, &size) || size == 0 || size > kMaxHeader)
        return Fail(XADERR_ILLEGALDATA);
    header.resize(at + static_cast<std::size_t>(size));
    got = source_.ReadAt(header.data(), header.size(), at_);
    if (got < 0)
        return 0;
    if (got != static_cast<ssize_t>(header.size()))
        return Fail(XADERR_ILLEGALDATA);
    *end = at_ + header.size();
    return 1;
}

int BlockWalk::ReadEncryptedHeader(std::vector<unsigned char>& header, std::uint64_t* end)
{
    crypto::AesBlock chain{};
    unsigned char first[crypto::kAesBlockSize];
    ssize_t got = source_.ReadAt(chain.data(), chain.size(), at_);
    ssize_t gotFirst = got == static_cast<ssize_t>(chain.size()) ? source_.ReadAt(first, sizeof first, at_ + 16) : got;
    if (got == 0)
        ended_ = true;
    if (got <= 0 || gotFirst < 0)
        return 0;
    if (gotFirst != static_cast<ssize_t>(sizeof first))
        return Fail(Damage());
    headerKeys_->aes.DecryptCbc(chain, first);
    std::size_t at = 4;
    std::uint64_t size = 0;
    if (!ReadVint(first, sizeof first, &at, &size) || size == 0 || size > kMaxHeader)
        return Fail(Damage());
    std::size_t total = at + static_cast<std::size_t>(size);
    std::size_t padded = (total + 15) & ~std::size_t{15};
    header.resize(padded);
    std::memcpy(header.data(), first, sizeof first);
    got = source_.ReadAt(header.data() + 16, padded - 16, at_ + 32);
    if (got < 0)
        return 0;
    if (got != static_cast<ssize_t>(padded - 16))
        return Fail(Damage());
    headerKeys_->aes.DecryptCbc(chain, crypto::ByteSpan(header.data() + 16, padded - 16));
    header.resize(total);
    *end = at_ + 16 + padded;
    return 1;
}

LONG BlockWalk::TakeCryptHeader(const Block& block)
{
    CryptRecord record;
    bool known = false;
    if (!ParseCrypt(block.body.data(), block.extra, block.fields, false, &record, &known))
        return XADERR_ILLEGALDATA;
    if (!known)
        return XADERR_NOTSUPPORTED;
    if (!keys_.HavePassword())
        return XADERR_PASSWORD;
    headerKeys_ = keys_.For(record);
    if (!headerKeys_)
        return XADERR_NOTSUPPORTED;  // more iterations than the format allows
    PasswordCheck check = KeyRing::Check(*headerKeys_, record);
    if (check == PasswordCheck::kWrong)
        return XADERR_PASSWORD;
    headersChecked_ = check == PasswordCheck::kRight;
    headersEncrypted_ = true;
    return XADERR_OK;
}

// Past a stretch that fails to read (a missing volume), the walk goes on at
// the first signature after it.
bool BlockWalk::FindSignature(std::uint64_t from)
{
    unsigned char byte = 0;
    auto readable = [&](std::uint64_t at) { return source_.ReadAt(&byte, 1, at) == 1; };
    // Steps that double find the stretch's end, halving finds its byte.
    std::uint64_t bad = from;
    std::uint64_t good = from;
    for (std::uint64_t step = 1; !readable(good); step *= 2) {
        bad = good;
        good = SaturatingAdd(from, step);
        if (good >= source_.Size())
            return false;
    }
    while (good - bad > 1) {
        std::uint64_t middle = bad + (good - bad) / 2;
        (readable(middle) ? good : bad) = middle;
    }
    if (!SignatureWithin(good))
        return false;
    ++gaps_;
    return true;
}

// A signature in the 64 KiB from `from` begins the next volume.
bool BlockWalk::SignatureWithin(std::uint64_t from)
{
    std::vector<unsigned char> chunk(kStep);
    ssize_t got = source_.ReadAt(chunk.data(), chunk.size(), from);
    if (got < static_cast<ssize_t>(sizeof kSignature))
        return false;
    auto found = std::search(chunk.begin(), chunk.begin() + got, std::begin(kSignature), std::end(kSignature));
    if (found == chunk.begin() + got)
        return false;
    at_ = from + static_cast<std::uint64_t>(found - chunk.begin());
    atVolumeStart_ = true;
    return true;
}

bool ParseFile(const Block& block, FileInfo* file)
{
    const unsigned char* h = block.body.data();
    const std::size_t size = block.extra;
    std::size_t at = block.fields;
    std::uint64_t flags = 0, attributes = 0, host = 0, nameLength = 0, compression = 0;
    if (!ReadVint(h, size, &at, &flags) || !ReadVint(h, size, &at, &file->unpacked) ||
        !ReadVint(h, size, &at, &attributes))
        return false;
    file->directory = (flags & kFileDirectory) != 0;
    if (flags & kFileHasTime)
        at += 4;
    if (flags & kFileHasCrc) {
        if (at + 4 > size)
            return false;
        file->hasCrc = true;
        file->crc = Le32(h + at);
        at += 4;
    }
    if (!ReadVint(h, size, &at, &compression) || !ReadVint(h, size, &at, &host) ||
        !ReadVint(h, size, &at, &nameLength) || nameLength > size - at)
        return false;
    file->method = (compression >> 7) & 7;
    file->name.assign(reinterpret_cast<const char*>(h + at), static_cast<std::size_t>(nameLength));
    return ForEachExtra(block, [&](std::uint64_t type, std::size_t, std::size_t data, std::size_t end) {
        if (type == kExtraCrypt) {
            bool known = false;
            if (!ParseCrypt(h, end, data, true, &file->crypt, &known))
                return false;
            file->encrypted = true;
            file->cryptUnknown = !known;
        } else if (type == kExtraHash) {
            std::uint64_t kind = 0;
            if (!ReadVint(h, end, &data, &kind))
                return false;
            if (kind == kHashBlake2 && end - data >= file->blake2.size()) {
                file->hasBlake2 = true;
                std::memcpy(file->blake2.data(), h + data, file->blake2.size());
            }
        }
        return true;
    });
}

std::string PlainFileHeader(const Block& block, std::uint64_t dataSize)
{
    const std::vector<unsigned char>& h = block.body;
    std::string extra;
    ForEachExtra(block, [&](std::uint64_t type, std::size_t start, std::size_t, std::size_t end) {
        if (type != kExtraCrypt && type != kExtraHash)
            Append(extra, h, start, end);
        return true;
    });
    std::uint64_t flags = block.flags & ~(kSplitBefore | kSplitAfter | kHasExtra | kHasData);
    // libarchive wants a data size in every file header.
    flags |= (extra.empty() ? 0 : kHasExtra) | kHasData;
    std::string body;
    PutVint(body, block.type);
    PutVint(body, flags);
    if (!extra.empty())
        PutVint(body, extra.size());
    PutVint(body, dataSize);
    // The file's own fields, its CRC-32 left out.
    std::size_t at = block.fields;
    std::uint64_t fileFlags = 0, value = 0;
    ReadVint(h.data(), block.extra, &at, &fileFlags);
    PutVint(body, fileFlags & ~kFileHasCrc);
    std::size_t from = at;
    ReadVint(h.data(), block.extra, &at, &value);
    ReadVint(h.data(), block.extra, &at, &value);
    if (fileFlags & kFileHasTime)
        at += 4;
    Append(body, h, from, at);
    if (fileFlags & kFileHasCrc)
        at += 4;
    Append(body, h, at, block.extra);
    return Framed(body + extra);
}

std::string PlainMainHeader(const Block& block)
{
    std::size_t at = block.fields;
    std::uint64_t archiveFlags = 0, volume = 0;
    ReadVint(block.body.data(), block.extra, &at, &archiveFlags);
    if (archiveFlags & kMainVolumeNumber)
        ReadVint(block.body.data(), block.extra, &at, &volume);
    std::string body;
    PutVint(body, kHeadMain);
    PutVint(body, block.flags & ~(kHasExtra | kHasData));
    PutVint(body, archiveFlags & ~(kMainVolume | kMainVolumeNumber));
    Append(body, block.body, at, block.extra);
    return Framed(body);
}

std::string PlainEndHeader()
{
    std::string body;
    PutVint(body, kHeadEnd);
    PutVint(body, 0);
    PutVint(body, 0);
    return Framed(body);
}

}  // namespace xad::rar5
