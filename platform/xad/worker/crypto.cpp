#include "xad/detail/crypto.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <nettle/cbc.h>
#include <nettle/pbkdf2.h>

#include "posix/wipe.h"

namespace xad::crypto {

namespace {

template <typename Context>
void WipeContext(Context& context)
{
    posix::Wipe(&context, sizeof context);
}

// The Nettle calls for each kind of hash and HMAC; Start takes the key of
// an HMAC and ignores it for a hash.
template <typename Context> struct Hash;
template <> struct Hash<sha1_ctx> {
    static void Start(sha1_ctx* context, ByteView) { sha1_init(context); }
    static constexpr auto kUpdate = sha1_update;
    static constexpr auto kDigest = sha1_digest;
};
template <> struct Hash<sha256_ctx> {
    static void Start(sha256_ctx* context, ByteView) { sha256_init(context); }
    static constexpr auto kUpdate = sha256_update;
    static constexpr auto kDigest = sha256_digest;
};
template <> struct Hash<hmac_sha1_ctx> {
    static void Start(hmac_sha1_ctx* context, ByteView key) { hmac_sha1_set_key(context, key.size(), key.data()); }
    static constexpr auto kUpdate = hmac_sha1_update;
    static constexpr auto kDigest = hmac_sha1_digest;
};
template <> struct Hash<hmac_sha256_ctx> {
    static void Start(hmac_sha256_ctx* context, ByteView key) { hmac_sha256_set_key(context, key.size(), key.data()); }
    static constexpr auto kUpdate = hmac_sha256_update;
    static constexpr auto kDigest = hmac_sha256_digest;
};

// The Nettle calls for each key size, chosen once by the variant's type.
template <typename Context> struct Aes;
template <> struct Aes<aes128_ctx> {
    static constexpr auto kSetEncrypt = aes128_set_encrypt_key;
    static constexpr auto kSetDecrypt = aes128_set_decrypt_key;
    static constexpr auto kEncrypt = aes128_encrypt;
    static constexpr auto kDecrypt = aes128_decrypt;
};
template <> struct Aes<aes192_ctx> {
    static constexpr auto kSetEncrypt = aes192_set_encrypt_key;
    static constexpr auto kSetDecrypt = aes192_set_decrypt_key;
    static constexpr auto kEncrypt = aes192_encrypt;
    static constexpr auto kDecrypt = aes192_decrypt;
};
template <> struct Aes<aes256_ctx> {
    static constexpr auto kSetEncrypt = aes256_set_encrypt_key;
    static constexpr auto kSetDecrypt = aes256_set_decrypt_key;
    static constexpr auto kEncrypt = aes256_encrypt;
    static constexpr auto kDecrypt = aes256_decrypt;
};

template <typename Context>
void SetKey(Context& context, ByteView key, AesKey::Direction direction)
{
    if (direction == AesKey::Direction::kEncrypt)
        Aes<Context>::kSetEncrypt(&context, key.data());
    else
        Aes<Context>::kSetDecrypt(&context, key.data());
}

}  // namespace

Secret::Secret(std::size_t length) : bytes_(length) {}

Secret::Secret(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

Secret& Secret::operator=(Secret&& other) noexcept
{
    if (this != &other) {
        Clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

Secret::~Secret()
{
    Clear();
}

ByteView Secret::View(std::size_t offset, std::size_t length) const
{
    assert(offset + length <= bytes_.size());
    return ByteView(bytes_).subspan(offset, length);
}

void Secret::Clear()
{
    if (!bytes_.empty())
        posix::Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

template <typename Context, std::size_t DigestSize, bool Keyed>
Digester<Context, DigestSize, Keyed>::Digester() requires(!Keyed)
{
    Hash<Context>::Start(&context_, {});
}

template <typename Context, std::size_t DigestSize, bool Keyed>
Digester<Context, DigestSize, Keyed>::Digester(ByteView key) requires Keyed
{
    Hash<Context>::Start(&context_, key);
}

template <typename Context, std::size_t DigestSize, bool Keyed>
Digester<Context, DigestSize, Keyed>::~Digester()
{
    WipeContext(context_);
}

template <typename Context, std::size_t DigestSize, bool Keyed>
void Digester<Context, DigestSize, Keyed>::Update(ByteView data)
{
    Hash<Context>::kUpdate(&context_, data.size(), data.data());
}

template <typename Context, std::size_t DigestSize, bool Keyed>
auto Digester<Context, DigestSize, Keyed>::Final() -> Digest
{
    Digest digest;
    Hash<Context>::kDigest(&context_, digest.size(), digest.data());
    return digest;
}

template class Digester<sha1_ctx, kSha1Size, false>;
template class Digester<sha256_ctx, kSha256Size, false>;
template class Digester<hmac_sha1_ctx, kSha1Size, true>;
template class Digester<hmac_sha256_ctx, kSha256Size, true>;

Secret Pbkdf2HmacSha1(ByteView password, ByteView salt, unsigned iterations, std::size_t length)
{
    Secret out(length);
    pbkdf2_hmac_sha1(password.size(), password.data(), iterations, salt.size(), salt.data(), length, out.data());
    return out;
}

Secret Pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length)
{
    Secret out(length);
    pbkdf2_hmac_sha256(password.size(), password.data(), iterations, salt.size(), salt.data(), length,
                       out.data());
    return out;
}

bool IsAesKeyLength(std::size_t length)
{
    return length == AES128_KEY_SIZE || length == AES192_KEY_SIZE || length == AES256_KEY_SIZE;
}

AesKey::AesKey(ByteView key, Direction direction)
{
    assert(IsAesKeyLength(key.size()));
    if (key.size() == AES256_KEY_SIZE)
        context_.emplace<aes256_ctx>();
    else if (key.size() == AES192_KEY_SIZE)
        context_.emplace<aes192_ctx>();
    else
        context_.emplace<aes128_ctx>();
    std::visit([&](auto& context) { SetKey(context, key, direction); }, context_);
}

AesKey::~AesKey()
{
    std::visit([](auto& context) { WipeContext(context); }, context_);
}

void AesKey::Encrypt(ByteSpan out, ByteView in) const
{
    assert(out.size() == in.size() && in.size() % kAesBlockSize == 0);
    std::visit(
        [&](const auto& context) {
            Aes<std::decay_t<decltype(context)>>::kEncrypt(&context, in.size(), out.data(), in.data());
        },
        context_);
}

void AesKey::Decrypt(ByteSpan out, ByteView in) const
{
    assert(out.size() == in.size() && in.size() % kAesBlockSize == 0);
    std::visit(
        [&](const auto& context) {
            Aes<std::decay_t<decltype(context)>>::kDecrypt(&context, in.size(), out.data(), in.data());
        },
        context_);
}

void AesKey::DecryptCbc(AesBlock& chain, ByteSpan data) const
{
    std::visit(
        [&](const auto& context) {
            using Context = std::decay_t<decltype(context)>;
            nettle_cipher_func* decrypt = [](const void* key, std::size_t length, std::uint8_t* out,
                                             const std::uint8_t* in) {
                Aes<Context>::kDecrypt(static_cast<const Context*>(key), length, out, in);
            };
            cbc_decrypt(&context, decrypt, kAesBlockSize, chain.data(), data.size(), data.data(), data.data());
        },
        context_);
}

AesBlock AesEncryptor::EncryptBlock(const AesBlock& block) const
{
    AesBlock out;
    key_.Encrypt(out, block);
    return out;
}

AesCbcDecryptor::AesCbcDecryptor(ByteView key, const AesBlock& iv)
    : key_(key, AesKey::Direction::kDecrypt), chain_(iv)
{
}

AesCbcDecryptor::~AesCbcDecryptor()
{
    posix::Wipe(chain_.data(), chain_.size());
}

void AesCbcDecryptor::Decrypt(ByteSpan data)
{
    assert(data.size() % kAesBlockSize == 0);
    key_.DecryptCbc(chain_, data);
}

}  // namespace xad::crypto
