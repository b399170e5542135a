#include "xad/detail/rar_crypt.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "posix/wipe.h"
#include "xad/detail/bytes.h"
#include "xad/detail/names.h"

namespace xad::rar {
namespace {

constexpr unsigned kAesRounds = 1u << 18;
constexpr unsigned kIvSteps = 16;  // one IV byte every kAesRounds / 16 rounds
constexpr std::size_t kSha1Block = 64;
// RAR 3.x takes at most this many characters of a password.
constexpr std::size_t kMaxPasswordUnits = 127;

// SHA-1 over Nettle's state, which the derivation must copy to read the
// digest of the rounds so far without ending them: the crypto layer's
// digesters do not copy.
class CopyableSha1 {
public:
    CopyableSha1() { sha1_init(&context_); }
    ~CopyableSha1() { posix::Wipe(&context_, sizeof context_); }
    CopyableSha1(const CopyableSha1&) = delete;
    CopyableSha1& operator=(const CopyableSha1&) = delete;

    void Update(const unsigned char* data, std::size_t length)
    {
        sha1_update(&context_, length, data);
        fed_ += length;
    }
    crypto::Sha1Digest Peek() const
    {
        sha1_ctx copy = context_;
        crypto::Sha1Digest digest{};
        sha1_digest(&copy, digest.size(), digest.data());
        posix::Wipe(&copy, sizeof copy);
        return digest;
    }
    std::uint64_t Fed() const { return fed_; }

private:
    sha1_ctx context_{};
    std::uint64_t fed_ = 0;
};

// RAR 3.x hashed the password and salt with a SHA-1 that wrote its message
// schedule back over each whole 64-byte block it read straight from the
// caller's buffer; the derivation feeds that buffer again every round, so a
// seed longer than a block is hashed as that SHA-1 left it. Mends `seed` as
// it would have been changed by an update that began `fed` bytes into the
// hash.
void ScheduleOverSeed(std::vector<unsigned char>& seed, std::uint64_t fed)
{
    if (seed.size() <= kSha1Block)
        return;
    for (std::size_t at = kSha1Block - (fed % kSha1Block); at + kSha1Block <= seed.size(); at += kSha1Block) {
        std::uint32_t w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = Be32(seed.data() + at + 4 * t);
        for (int t = 16; t < 80; ++t) {
            std::uint32_t x = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[(t - 16) & 15];
            w[t & 15] = (x << 1) | (x >> 31);
        }
        for (int t = 0; t < 16; ++t) {
            for (int b = 0; b < 4; ++b)
                seed[at + 4 * t + b] = static_cast<unsigned char>(w[t] >> (8 * b));
        }
        posix::Wipe(w, sizeof w);
    }
}

const std::uint32_t* CrcTable()
{
    return reinterpret_cast<const std::uint32_t*>(get_crc_table());
}

}  // namespace

std::uint16_t HeaderCrc(const unsigned char* data, std::size_t length)
{
    return static_cast<std::uint16_t>(crc32_z(0, data, length) & 0xFFFF);
}

crypto::Secret DeriveAesKey(std::string_view password, const std::optional<Salt>& salt)
{
    std::string units = PasswordUtf16Le(password, kMaxPasswordUnits);
    std::vector<unsigned char> seed(units.begin(), units.end());
    posix::Wipe(units);
    if (salt)
        seed.insert(seed.end(), salt->begin(), salt->end());
    CopyableSha1 sha;
    crypto::Secret out(32);
    for (unsigned round = 0; round < kAesRounds; ++round) {
        const unsigned char count[3] = {static_cast<unsigned char>(round), static_cast<unsigned char>(round >> 8),
                                        static_cast<unsigned char>(round >> 16)};
        const std::uint64_t fed = sha.Fed();
        sha.Update(seed.data(), seed.size());
        ScheduleOverSeed(seed, fed);
        sha.Update(count, sizeof count);
        if (round % (kAesRounds / kIvSteps) == 0) {
            crypto::Sha1Digest digest = sha.Peek();
            out.data()[16 + round / (kAesRounds / kIvSteps)] = digest[19];
            posix::Wipe(digest.data(), digest.size());
        }
    }
    crypto::Sha1Digest digest = sha.Peek();
    // The key is the digest's first four words, each taken little-endian.
    for (std::size_t word = 0; word < 4; ++word) {
        for (std::size_t b = 0; b < 4; ++b)
            out.data()[4 * word + b] = digest[4 * word + 3 - b];
    }
    posix::Wipe(digest.data(), digest.size());
    posix::Wipe(seed.data(), seed.size());
    return out;
}

KeyCache::~KeyCache()
{
    posix::Wipe(password_);
}

const Rar20Cipher& KeyCache::Rar20()
{
    if (!rar20_)
        rar20_ = std::make_unique<Rar20Cipher>(password_);
    return *rar20_;
}

const crypto::Secret& KeyCache::For(const std::optional<Salt>& salt)
{
    auto known = std::find_if(keys_.begin(), keys_.end(), [&](const auto& key) { return key.first == salt; });
    if (known == keys_.end()) {
        if (keys_.size() == kKept)
            keys_.erase(keys_.begin());
        keys_.emplace_back(salt, DeriveAesKey(password_, salt));
        ++derived_;
        return keys_.back().second;
    }
    return known->second;
}

namespace {

// RAR 2.0's substitution table before the password shuffles it.
constexpr std::array<unsigned char, 256> kInitialTable = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,
    219, 25,  223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,
    217, 230, 86,  6,   71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250,
    75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,
    121, 228, 61,  130, 213, 194, 174, 251, 97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245,
    63,  11,  164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210,
    8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,   122, 38,  155, 170, 69,  172, 252, 238, 39,  134,
    59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,  118, 26,  102, 12,  50,  132,
    22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241,
    181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,  116, 184,
    160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84,
};

constexpr std::array<std::uint32_t, 4> kInitialKeys = {0xD3A3B879u, 0x3F6D12F7u, 0x7515A235u, 0xA4E7F123u};
constexpr int kRar20Rounds = 32;

std::uint32_t RotateLeft(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void PutLe32(unsigned char* p, std::uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        p[b] = static_cast<unsigned char>(v >> (8 * b));
}

}  // namespace

Rar20Cipher::Rar20Cipher(std::string_view password) : table_(kInitialTable), keys_(kInitialKeys)
{
    const std::uint32_t* crc = CrcTable();
    // The password padded with zeros to whole blocks; the shuffle reads the
    // byte after an odd length's last one, a zero.
    std::vector<unsigned char> padded(password.begin(), password.end());
    padded.resize((password.size() + kBlock) / kBlock * kBlock, 0);
    for (unsigned j = 0; j < 256; ++j) {
        for (std::size_t i = 0; i < password.size(); i += 2) {
            unsigned from = crc[(padded[i] - j) & 0xFF] & 0xFF;
            const unsigned to = crc[(padded[i + 1] + j) & 0xFF] & 0xFF;
            for (unsigned k = 1; from != to; from = (from + 1) & 0xFF, ++k)
                std::swap(table_[from], table_[(from + i + k) & 0xFF]);
        }
    }
    // Encrypting the password itself sets the key words.
    Encrypt(crypto::ByteSpan(padded.data(), password.size() == 0 ? 0 : (password.size() + kBlock - 1) / kBlock * kBlock));
    posix::Wipe(padded.data(), padded.size());
}

Rar20Cipher::~Rar20Cipher()
{
    posix::Wipe(table_.data(), table_.size());
    posix::Wipe(keys_.data(), sizeof keys_);
}

std::uint32_t Rar20Cipher::Substitute(std::uint32_t word) const
{
    return std::uint32_t{table_[word & 0xFF]} | std::uint32_t{table_[(word >> 8) & 0xFF]} << 8 |
           std::uint32_t{table_[(word >> 16) & 0xFF]} << 16 | std::uint32_t{table_[word >> 24]} << 24;
}

void Rar20Cipher::Block(unsigned char* block, bool encrypt)
{
    // The key words change with the ciphertext, in both directions.
    unsigned char cipher[kBlock];
    if (!encrypt)
        std::memcpy(cipher, block, kBlock);
    std::uint32_t a = Le32(block) ^ keys_[0], b = Le32(block + 4) ^ keys_[1];
    std::uint32_t c = Le32(block + 8) ^ keys_[2], d = Le32(block + 12) ^ keys_[3];
    for (int round = 0; round < kRar20Rounds; ++round) {
        const std::uint32_t key = keys_[(encrypt ? round : kRar20Rounds - 1 - round) & 3];
        const std::uint32_t nextC = a ^ Substitute((c + RotateLeft(d, 11)) ^ key);
        const std::uint32_t nextD = b ^ Substitute((d ^ RotateLeft(c, 17)) + key);
        a = c;
        b = d;
        c = nextC;
        d = nextD;
    }
    PutLe32(block, c ^ keys_[0]);
    PutLe32(block + 4, d ^ keys_[1]);
    PutLe32(block + 8, a ^ keys_[2]);
    PutLe32(block + 12, b ^ keys_[3]);
    if (encrypt)
        std::memcpy(cipher, block, kBlock);
    const std::uint32_t* crc = CrcTable();
    for (std::size_t i = 0; i < kBlock; ++i)
        keys_[i % 4] ^= crc[cipher[i]];
}

void Rar20Cipher::Decrypt(crypto::ByteSpan data)
{
    for (std::size_t at = 0; at + kBlock <= data.size(); at += kBlock)
        Block(data.data() + at, false);
}

void Rar20Cipher::Encrypt(crypto::ByteSpan data)
{
    for (std::size_t at = 0; at + kBlock <= data.size(); at += kBlock)
        Block(data.data() + at, true);
}

}  // namespace xad::rar
