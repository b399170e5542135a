// The ciphers of RAR 1.5-4.x archives: RAR 3.x's AES-128 with its SHA-1
// key derivation, over the crypto layer, and RAR 2.0's own block cipher,
// which no library has.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar_crypt.h is private to the archive library"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xad/detail/crypto.h"

namespace xad::rar {

using Salt = std::array<unsigned char, 8>;

// RAR 3.x's AES-128 key (bytes 0-15) and IV (bytes 16-31) for a password,
// given as UTF-8, and a salt (none for archives written without one).
crypto::Secret DeriveAesKey(std::string_view password, const std::optional<Salt>& salt);

class Rar20Cipher;

// The keys of one archive, each derived once per salt: 2^18 rounds of SHA-1
// cost tens of milliseconds, and archives repeat their salts. The last few
// are kept.
class KeyCache {
public:
    explicit KeyCache(std::string_view password) : password_(password) {}
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // Valid until the next call.
    const crypto::Secret& For(const std::optional<Salt>& salt);
    // How many keys were derived so far.
    unsigned Derived() const { return derived_; }
    // RAR 2.0's cipher set up for the password, the same for every file.
    const Rar20Cipher& Rar20();

private:
    static constexpr std::size_t kKept = 8;
    std::string password_;
    std::unique_ptr<Rar20Cipher> rar20_;
    std::vector<std::pair<std::optional<Salt>, crypto::Secret>> keys_;  // the latest last
    unsigned derived_ = 0;
};

// RAR 2.0's cipher: 16-byte blocks of 32 rounds over a substitution table
// that the password shuffles; the key words change with every block.
class Rar20Cipher {
public:
    static constexpr std::size_t kBlock = 16;

    // The password's bytes as stored (its UTF-8 text).
    explicit Rar20Cipher(std::string_view password);
    ~Rar20Cipher();
    Rar20Cipher(const Rar20Cipher&) = default;
    Rar20Cipher& operator=(const Rar20Cipher&) = default;

    // Whole blocks, in place, each after the one before.
    void Decrypt(crypto::ByteSpan data);
    void Encrypt(crypto::ByteSpan data);

private:
    void Block(unsigned char* block, bool encrypt);
    std::uint32_t Substitute(std::uint32_t word) const;

    std::array<unsigned char, 256> table_{};
    std::array<std::uint32_t, 4> keys_{};
};

// The low 16 bits of the CRC-32, the check value of RAR 1.5-4.x headers.
std::uint16_t HeaderCrc(const unsigned char* data, std::size_t length);

}  // namespace xad::rar
