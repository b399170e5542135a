// The blocks of a RAR 5 archive, walked volume after volume, headers
// decrypted where the archive encrypts them, and the fields of a file
// header that reading the archive without its encryption needs.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_blocks.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/types.h"
#include "xad/detail/rar5_crypt.h"
#include "xad/detail/source.h"

namespace xad::rar5 {

inline constexpr unsigned char kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
inline constexpr std::uint64_t kHeadMain = 1;
inline constexpr std::uint64_t kHeadFile = 2;
inline constexpr std::uint64_t kHeadService = 3;
inline constexpr std::uint64_t kHeadCrypt = 4;
inline constexpr std::uint64_t kHeadEnd = 5;
inline constexpr std::uint64_t kHasExtra = 0x0001;
inline constexpr std::uint64_t kHasData = 0x0002;
inline constexpr std::uint64_t kSplitBefore = 0x0008;
inline constexpr std::uint64_t kSplitAfter = 0x0010;
inline constexpr std::uint64_t kMainVolume = 0x0001;
inline constexpr std::uint64_t kMainVolumeNumber = 0x0002;
inline constexpr std::uint64_t kEndMoreVolumes = 0x0001;
inline constexpr std::size_t kMaxHeader = 2u << 20;

// A RAR 5 variable-length integer from p[*at..end).
bool ReadVint(const unsigned char* p, std::size_t end, std::size_t* at, std::uint64_t* value);
void PutVint(std::string& out, std::uint64_t value);

struct Block {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::vector<unsigned char> body;  // from the type to the header's end, decrypted
    std::size_t fields = 0;           // where the type's own fields begin in body
    std::size_t extra = 0;            // where the extra area begins (body.size() without one)
    std::uint64_t dataAt = 0;         // the data area in the source
    std::uint64_t dataSize = 0;
};

// The blocks of every volume in order: past an end block that says more
// volumes follow, the walk goes on at the next signature; past a stretch
// that fails to read, at the next signature after it. The crypt header of
// a volume is taken in, not handed out.
class BlockWalk {
public:
    BlockWalk(Source& source, KeyRing& keys) : source_(source), keys_(keys) {}

    // 1 with the next block, 0 at the end, -1 with Error(): XADERR_PASSWORD
    // for encrypted headers without the right password, XADERR_ILLEGALDATA
    // for damage, XADERR_FILETYPE where no RAR 5 archive begins.
    int Next(Block* block);
    LONG Error() const { return error_; }
    bool HeadersEncrypted() const { return headersEncrypted_; }
    // How often the walk stepped over a stretch it could not read.
    unsigned Gaps() const { return gaps_; }

private:
    int Fail(LONG error);
    LONG Damage() const;
    int ReadHeader(Block* block, std::uint64_t* end);
    int ReadPlainHeader(std::vector<unsigned char>& header, std::uint64_t* end);
    int ReadEncryptedHeader(std::vector<unsigned char>& header, std::uint64_t* end);
    LONG TakeCryptHeader(const Block& block);
    bool FindSignature(std::uint64_t from);
    bool SignatureWithin(std::uint64_t from);

    Source& source_;
    KeyRing& keys_;
    std::uint64_t at_ = 0;
    bool atVolumeStart_ = true;
    bool first_ = true;          // no volume begun yet
    unsigned blocksInVolume_ = 0;
    bool ended_ = false;
    const Keys* headerKeys_ = nullptr;  // this volume's headers are encrypted with these
    bool headersChecked_ = false;       // their password was checked
    bool headersEncrypted_ = false;
    unsigned gaps_ = 0;
    LONG error_ = 0;
};

// A file header's fields.
struct FileInfo {
    std::string name;
    std::uint64_t unpacked = 0;
    std::uint64_t method = 0;   // 0: stored
    bool directory = false;
    bool hasCrc = false;
    std::uint32_t crc = 0;
    bool hasBlake2 = false;
    Blake2Digest blake2{};
    bool encrypted = false;
    bool cryptUnknown = false;  // an encryption record of a kind not read here
    CryptRecord crypt;
};

// The fields of a file header block; false when it does not hold together.
bool ParseFile(const Block& block, FileInfo* file);

// The header as it reads without encryption: no encryption record, no
// checksums (the client checks them), no split flags, `dataSize` bytes of
// data; CRC-32 and size in front.
std::string PlainFileHeader(const Block& block, std::uint64_t dataSize);
// The main header of a single volume, without its extra area.
std::string PlainMainHeader(const Block& block);
// An end of archive block after which no volume follows.
std::string PlainEndHeader();

}  // namespace xad::rar5
