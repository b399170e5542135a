#include "xad/detail/rar5_crypt.h"

#include <algorithm>
#include <cstring>

#include "posix/wipe.h"

namespace xad::rar5 {
namespace {

// Derivation reports progress every this many iterations, and one more.
constexpr std::uint64_t kProgressMask = (1u << 16) - 1;

// RAR takes at most this many UTF-16 units of a password.
constexpr std::size_t kMaxPasswordUnits = 127;
constexpr std::size_t kMaxDerivations = 64;

// The UTF-8 password cut to what RAR takes.
std::string CutPassword(const std::string& text)
{
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > kMaxPasswordUnits)
            break;
        units += needed;
        at = std::min(text.size(), at + length);
    }
    return text.substr(0, at);
}

void Xor(crypto::Sha256Digest& into, const crypto::Sha256Digest& from)
{
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] ^= from[i];
}

// PBKDF2-HMAC-SHA256 of one block, carried on: RAR takes the value after
// 2^kdfLog iterations as the AES key, after 16 more as the hash key and
// after 16 more again for the check value, all from one chain.
std::unique_ptr<Keys> Derive(const std::string& password, const Salt& salt, unsigned kdfLog,
                             const std::function<void()>& progress)
{
    crypto::HmacSha256 hmac(crypto::ByteView(reinterpret_cast<const unsigned char*>(password.data()),
                                             password.size()));
    const unsigned char blockIndex[4] = {0, 0, 0, 1};
    hmac.Update(salt);
    hmac.Update(blockIndex);
    crypto::Sha256Digest u = hmac.Final();
    crypto::Sha256Digest sum = u;
    std::array<crypto::Sha256Digest, 3> values{};
    const std::uint64_t ends[3] = {std::uint64_t{1} << kdfLog, (std::uint64_t{1} << kdfLog) + 16,
                                   (std::uint64_t{1} << kdfLog) + 32};
    std::uint64_t iteration = 1;
    for (std::size_t v = 0; v < values.size(); ++v) {
        for (; iteration < ends[v]; ++iteration) {
            hmac.Update(u);
            u = hmac.Final();
            Xor(sum, u);
            if (progress && (iteration & kProgressMask) == 0)
                progress();
        }
        values[v] = sum;
    }
    auto keys = std::make_unique<Keys>(crypto::ByteView(values[0]));
    keys->hashKey = crypto::Secret(crypto::ByteView(values[1]));
    for (std::size_t i = 0; i < values[2].size(); ++i)
        keys->check[i % kCheckSize] ^= values[2][i];
    posix::Wipe(u.data(), u.size());
    posix::Wipe(sum.data(), sum.size());
    posix::Wipe(values.data(), sizeof values);
    return keys;
}

}  // namespace

KeyRing::KeyRing(const Password& password, unsigned maxKdfLog, std::function<void()> progress)
    : password_{password.given, CutPassword(password.text)},
      maxKdfLog_(std::min(maxKdfLog, kMaxKdfLog)),
      progress_(std::move(progress))
{
}

KeyRing::~KeyRing()
{
    posix::Wipe(password_.text);
}

const Keys* KeyRing::For(const CryptRecord& record)
{
    if (!HavePassword() || record.kdfLog > maxKdfLog_)
        return nullptr;
    for (const Entry& entry : derived_) {
        if (entry.kdfLog == record.kdfLog && entry.salt == record.salt)
            return entry.keys.get();
    }
    // RAR gives the files of an archive one salt; a hostile archive with a
    // new one per file would cost seconds each.
    if (derived_.size() >= kMaxDerivations)
        return nullptr;
    derived_.push_back(Entry{record.salt, record.kdfLog, Derive(password_.text, record.salt, record.kdfLog, progress_)});
    return derived_.back().keys.get();
}

PasswordCheck KeyRing::Check(const Keys& keys, const CryptRecord& record)
{
    if (!record.hasCheck)
        return PasswordCheck::kUnknown;
    crypto::Sha256 sha;
    sha.Update(crypto::ByteView(record.check.data(), kCheckSize));
    crypto::Sha256Digest sum = sha.Final();
    if (!std::equal(sum.begin(), sum.begin() + kCheckSumSize, record.check.begin() + kCheckSize))
        return PasswordCheck::kUnknown;  // a damaged check value tells nothing
    return std::equal(keys.check.begin(), keys.check.end(), record.check.begin()) ? PasswordCheck::kRight
                                                                                 : PasswordCheck::kWrong;
}

std::uint32_t MacCrc32(const Keys& keys, std::uint32_t crc)
{
    const unsigned char raw[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                                  static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
    crypto::HmacSha256 hmac(keys.hashKey.View());
    hmac.Update(raw);
    crypto::Sha256Digest digest = hmac.Final();
    std::uint32_t mac = 0;
    for (std::size_t i = 0; i < digest.size(); ++i)
        mac ^= static_cast<std::uint32_t>(digest[i]) << ((i & 3) * 8);
    return mac;
}

Blake2Digest MacBlake2(const Keys& keys, const Blake2Digest& digest)
{
    crypto::HmacSha256 hmac(keys.hashKey.View());
    hmac.Update(digest);
    return hmac.Final();
}

}  // namespace xad::rar5
