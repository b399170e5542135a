#include "mui/seal/seal.h"

#include <sodium.h>

#include <cstring>
#include <utility>
#include <vector>

#include "mui/seal/key_store.h"

namespace mui_seal {

namespace detail {

Key::Key() : bytes_(static_cast<unsigned char*>(sodium_malloc(kKeySize))) {}

Key::~Key()
{
    if (bytes_)
        sodium_free(bytes_);  // wipes before it frees
}

Key::Key(Key&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept
{
    if (this != &other) {
        if (bytes_)
            sodium_free(bytes_);
        bytes_ = std::exchange(other.bytes_, nullptr);
    }
    return *this;
}

Key Key::Random()
{
    Key key;
    if (key.valid())
        randombytes_buf(key.data(), kKeySize);
    return key;
}

std::optional<Key> KeyForSealing()
{
    Key key;
    if (!key.valid())
        return std::nullopt;
    switch (LookupServiceKey(key)) {
    case ServiceAnswer::Found:
        return key;
    case ServiceAnswer::NotFound: {
        // The service holds no key yet. A key file from a session without
        // the service moves in, so values sealed then stay readable.
        std::optional<Key> candidate = ReadKeyFile();
        Key fresh = candidate ? std::move(*candidate) : Key::Random();
        if (fresh.valid() && StoreServiceKey(fresh))
            return fresh;
        break;
    }
    case ServiceAnswer::Unreachable:
        break;
    }
    return ReadOrCreateKeyFile();
}

std::vector<Key> KeysForUnsealing()
{
    std::vector<Key> keys;
    Key key;
    if (key.valid() && LookupServiceKey(key) == ServiceAnswer::Found)
        keys.push_back(std::move(key));
    if (std::optional<Key> file = ReadKeyFile())
        keys.push_back(std::move(*file));
    return keys;
}

}  // namespace detail

namespace {

constexpr std::string_view kPrefix = "qbxs1:";
// Binds a sealed value to its purpose and format version.
constexpr std::string_view kContext = "org.quillobrandex.Password/1";
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

static_assert(detail::kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

bool Ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* Bytes(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

void Prefetch()
{
    // The key is held in libsodium's locked memory.
    if (Ready())
        detail::PrefetchServiceKey();
}

bool LooksSealed(std::string_view stored)
{
    return stored.substr(0, kPrefix.size()) == kPrefix;
}

std::string Seal(std::string_view plain)
{
    if (!Ready())
        return {};
    std::optional<detail::Key> key = detail::KeyForSealing();
    if (!key)
        return {};

    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    randombytes_buf(sealed.data(), kNonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &length, Bytes(plain), plain.size(),
                                               Bytes(kContext), kContext.size(), nullptr, sealed.data(),
                                               key->data());

    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kBase64), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kBase64);
    text.resize(std::strlen(text.c_str()));
    return std::string(kPrefix) + text;
}

std::optional<std::string> Unseal(std::string_view stored)
{
    if (!LooksSealed(stored))
        return std::string(stored);
    if (!Ready())
        return std::nullopt;

    const std::string_view text = stored.substr(kPrefix.size());
    if (text.empty())
        return std::nullopt;
    std::vector<unsigned char> sealed(text.size());
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &size, &end, kBase64) != 0 ||
        end != text.data() + text.size() || size < kNonceSize + kTagSize)
        return std::nullopt;

    const std::size_t plainSize = size - kNonceSize - kTagSize;
    // The plain text is built in locked memory and wiped there.
    auto* plain = static_cast<unsigned char*>(sodium_malloc(plainSize + 1));
    if (!plain)
        return std::nullopt;
    std::optional<std::string> result;
    for (const detail::Key& key : detail::KeysForUnsealing()) {
        unsigned long long length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &length, nullptr, sealed.data() + kNonceSize,
                                                       size - kNonceSize, Bytes(kContext), kContext.size(),
                                                       sealed.data(), key.data()) == 0) {
            result.emplace(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(length));
            break;
        }
    }
    sodium_free(plain);
    return result;
}

}  // namespace mui_seal
