// RAR 5 encryption: the keys a password gives for one salt (PBKDF2-HMAC-
// SHA256), the password check value, and the checksums that encryption
// turns into MACs of the key.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_crypt.h is private to the archive library"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "xad/detail/crypto.h"
#include "xad/detail/libarchive_stream.h"
#include "xad/detail/rar5_blake2.h"

namespace xad::rar5 {

// The iteration count's binary logarithm RAR 5 allows at most.
inline constexpr unsigned kMaxKdfLog = 24;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kCheckSize = 8;       // the password check value
inline constexpr std::size_t kCheckSumSize = 4;    // its SHA-256, cut short

using Salt = std::array<unsigned char, kSaltSize>;

// An encryption record: the archive's crypt header or a file's extra record.
struct CryptRecord {
    unsigned kdfLog = 0;
    Salt salt{};
    crypto::AesBlock iv{};  // files only; headers carry one each
    bool hasCheck = false;
    std::array<unsigned char, kCheckSize + kCheckSumSize> check{};
    bool macChecksums = false;  // the file's checksums are MACs of its hash key
};

// What one salt gives: the AES-256 key, the key of the MACs, and the check
// value the record's is compared with.
struct Keys {
    explicit Keys(crypto::ByteView key) : aes(key, crypto::AesKey::Direction::kDecrypt) {}
    crypto::AesKey aes;
    crypto::Secret hashKey;
    std::array<unsigned char, kCheckSize> check{};
};

enum class PasswordCheck { kRight, kWrong, kUnknown };

// The password and the keys derived from it so far, one derivation per
// (salt, count): a solid or many-file archive shares one salt.
class KeyRing {
public:
    // `progress` is called now and then while a key is derived.
    KeyRing(const Password& password, unsigned maxKdfLog = kMaxKdfLog, std::function<void()> progress = {});
    ~KeyRing();
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    bool HavePassword() const { return !password_.none(); }
    // The keys of the record's salt and count; nullptr without a password,
    // for a count beyond the limit, or past 64 different salts. They live as
    // long as the ring.
    const Keys* For(const CryptRecord& record);
    // Whether the record's check value says the password is right; kUnknown
    // when it has none or its own checksum fails.
    static PasswordCheck Check(const Keys& keys, const CryptRecord& record);

private:
    struct Entry {
        Salt salt;
        unsigned kdfLog;
        std::unique_ptr<Keys> keys;
    };
    Password password_;
    unsigned maxKdfLog_;
    std::function<void()> progress_;
    std::list<Entry> derived_;
};

// The CRC-32 and the BLAKE2sp digest as a file with MAC'd checksums stores
// them.
std::uint32_t MacCrc32(const Keys& keys, std::uint32_t crc);
Blake2Digest MacBlake2(const Keys& keys, const Blake2Digest& digest);

}  // namespace xad::rar5
