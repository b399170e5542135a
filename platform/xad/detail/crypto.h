// Hashes, message authentication, key derivation and AES for the archive
// formats that encrypt, over Nettle. Every object that holds a key or
// derived material wipes it when dropped; results that are secrets come back
// as Secret, which does the same.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/crypto.h is private to the archive library"
#endif

#include <array>
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include <nettle/aes.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace xad::crypto {

using ByteView = std::span<const unsigned char>;
using ByteSpan = std::span<unsigned char>;

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;

using Sha1Digest = std::array<unsigned char, kSha1Size>;
using Sha256Digest = std::array<unsigned char, kSha256Size>;
using AesBlock = std::array<unsigned char, kAesBlockSize>;

// Bytes that are keys or derived from a password: wiped when dropped.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::size_t length);
    explicit Secret(ByteView bytes);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    ByteView View() const { return bytes_; }
    // The part [offset, offset + length); the caller keeps it in range.
    ByteView View(std::size_t offset, std::size_t length) const;

private:
    void Clear();
    std::vector<unsigned char> bytes_;
};

// A hash, or an HMAC with its key given once, over Nettle's state of that
// kind: Final gives the digest and starts over (an HMAC with the same key).
// The state, which may have seen a password or a key, is wiped when dropped.
template <typename Context, std::size_t DigestSize, bool Keyed>
class Digester {
public:
    using Digest = std::array<unsigned char, DigestSize>;
    Digester() requires(!Keyed);
    explicit Digester(ByteView key) requires Keyed;
    ~Digester();
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    void Update(ByteView data);
    Digest Final();

private:
    Context context_;
};

using Sha1 = Digester<sha1_ctx, kSha1Size, false>;
using Sha256 = Digester<sha256_ctx, kSha256Size, false>;
using HmacSha1 = Digester<hmac_sha1_ctx, kSha1Size, true>;
using HmacSha256 = Digester<hmac_sha256_ctx, kSha256Size, true>;
extern template class Digester<sha1_ctx, kSha1Size, false>;
extern template class Digester<sha256_ctx, kSha256Size, false>;
extern template class Digester<hmac_sha1_ctx, kSha1Size, true>;
extern template class Digester<hmac_sha256_ctx, kSha256Size, true>;

Secret Pbkdf2HmacSha1(ByteView password, ByteView salt, unsigned iterations, std::size_t length);
Secret Pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length);

// True for the AES key lengths: 16, 24 and 32 bytes.
bool IsAesKeyLength(std::size_t length);

// AES in one direction for one key of 128, 192 or 256 bits (the caller
// checks the length with IsAesKeyLength first).
class AesKey {
public:
    enum class Direction { kEncrypt, kDecrypt };
    AesKey(ByteView key, Direction direction);
    ~AesKey();
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;
    // Whole blocks; out and in may be the same bytes.
    void Encrypt(ByteSpan out, ByteView in) const;
    void Decrypt(ByteSpan out, ByteView in) const;
    // CBC in place over whole blocks, chain updated for the next call.
    void DecryptCbc(AesBlock& chain, ByteSpan data) const;

private:
    std::variant<aes128_ctx, aes192_ctx, aes256_ctx> context_;
};

// AES block encryption, the core of the counter modes.
class AesEncryptor {
public:
    explicit AesEncryptor(ByteView key) : key_(key, AesKey::Direction::kEncrypt) {}
    AesBlock EncryptBlock(const AesBlock& block) const;
    // Whole blocks; out and in may be the same bytes.
    void Encrypt(ByteSpan out, ByteView in) const { key_.Encrypt(out, in); }

private:
    AesKey key_;
};

// AES-CBC decryption in place, whole blocks at a time; the chaining value
// carries over from one call to the next, so a stream decrypts in pieces.
class AesCbcDecryptor {
public:
    AesCbcDecryptor(ByteView key, const AesBlock& iv);
    ~AesCbcDecryptor();
    AesCbcDecryptor(const AesCbcDecryptor&) = delete;
    AesCbcDecryptor& operator=(const AesCbcDecryptor&) = delete;
    // data.size() must be a multiple of kAesBlockSize.
    void Decrypt(ByteSpan data);

private:
    AesKey key_;
    AesBlock chain_;
};

}  // namespace xad::crypto
