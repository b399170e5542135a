#include "xad/detail/zip_strong_crypt.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "posix/wipe.h"
#include "xad/detail/bytes.h"
#include "xad/detail/source.h"

namespace xad {

namespace {

constexpr std::uint16_t kAes128 = 0x660E;
constexpr std::uint16_t kAes256 = 0x6610;
constexpr std::uint16_t kFormat = 3;
constexpr std::uint16_t kFlagPassword = 0x0001;
constexpr std::uint16_t kFlagCertificates = 0x0002;
constexpr std::uint16_t kFlagTripleDesRandomData = 0x4000;
// The IV, its size and the remaining size come before the rest of the
// header; the rest is read whole, so it is kept to a sane size.
constexpr std::size_t kIvSizeField = 2;
constexpr std::size_t kRemainingSizeField = 4;
constexpr std::uint32_t kMaxRemaining = 1u << 18;
// Format, algorithm, bit length, flags, size of the random data.
constexpr std::size_t kFixedFields = 10;
constexpr std::size_t kBlock = crypto::kAesBlockSize;

crypto::ByteView View(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The key length of an AES algorithm id, or 0 for any other cipher.
std::size_t AesKeyLength(std::uint16_t algorithm)
{
    return algorithm >= kAes128 && algorithm <= kAes256 ? 16 + 8 * static_cast<std::size_t>(algorithm - kAes128) : 0;
}

// CryptDeriveKey's way of making a key from a SHA-1 digest: the hashes of
// the digest over two 64-byte pads, 0x36 and 0x5C, one after the other,
// cut to the key's length. Every copy of the digest is wiped.
crypto::Secret DeriveKey(crypto::Sha1& hash, std::size_t keyLength)
{
    crypto::Sha1Digest digest = hash.Final();
    crypto::Secret both(2 * crypto::kSha1Size);
    unsigned char pad[64];
    for (int half = 0; half < 2; ++half) {
        std::fill(std::begin(pad), std::end(pad), half == 0 ? 0x36 : 0x5C);
        for (std::size_t i = 0; i < digest.size(); ++i)
            pad[i] ^= digest[i];
        crypto::Sha1 outer;
        outer.Update(pad);
        const crypto::Sha1Digest part = outer.Final();
        std::copy(part.begin(), part.end(), both.data() + half * crypto::kSha1Size);
    }
    posix::Wipe(pad, sizeof pad);
    posix::Wipe(digest.data(), digest.size());
    return crypto::Secret(both.View(0, keyLength));
}

// PKCS#7: the last byte says how many bytes of its value end the block.
std::size_t PaddingOf(const crypto::AesBlock& block)
{
    const std::size_t n = block[kBlock - 1];
    if (n == 0 || n > kBlock)
        return 0;
    return std::all_of(block.end() - static_cast<std::ptrdiff_t>(n), block.end(),
                       [n](unsigned char b) { return b == n; })
               ? n
               : 0;
}

}  // namespace

// The parts of the decryption header the keys are made from.
struct ZipStrongDecryptor::Header {
    crypto::AesBlock iv{};
    std::size_t ivHashed = 0;  // the IV's bytes that go into the file key
    std::size_t keyLength = 0;
    std::vector<unsigned char> randomData;  // encrypted with the password's key
    std::vector<unsigned char> validation;  // encrypted with the file key, CRC32 at its end
};

std::optional<ZipStrongField> ParseZipStrongField(const unsigned char* field, std::size_t length)
{
    // Format, algorithm, bit length, flags.
    if (length < 8)
        return std::nullopt;
    return ZipStrongField{Le16(field + 2), Le16(field + 6)};
}

bool DecryptsZipStrong(const ZipStrongField& field)
{
    return AesKeyLength(field.algorithm) != 0 && (field.flags & kFlagCertificates) == 0;
}

ZipStrongDecryptor::ZipStrongDecryptor() = default;

ZipStrongDecryptor::~ZipStrongDecryptor() = default;

LONG ZipStrongDecryptor::Start(Source& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc,
                               std::uint64_t size, std::string_view password)
{
    Header header;
    LONG result = ReadHeader(source, start, length, crc, size, header);
    if (result == XADERR_OK)
        result = CheckPassword(header, password);
    if (result == XADERR_OK)
        result = FindPadding(source, start, length);
    if (result != XADERR_OK) {
        cbc_.reset();
        fileKey_ = crypto::Secret();
    }
    return result;
}

LONG ZipStrongDecryptor::ReadHeader(Source& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc,
                                    std::uint64_t size, Header& header)
{
    unsigned char field[kBlock];
    if (length < kIvSizeField + kRemainingSizeField)
        return XADERR_ILLEGALDATA;
    if (!source.ReadExact(field, kIvSizeField, start))
        return XADERR_INPUT;
    std::uint64_t at = kIvSizeField;
    const std::size_t ivSize = Le16(field);
    if (ivSize == 0) {
        // No IV stored: the plain data's CRC32 and 64-bit size make one.
        for (int i = 0; i < 4; ++i)
            header.iv[i] = static_cast<unsigned char>(crc >> (8 * i));
        for (int i = 0; i < 8; ++i)
            header.iv[4 + i] = static_cast<unsigned char>(size >> (8 * i));
        header.ivHashed = 12;
    } else if (ivSize == kBlock) {
        if (length - at < kBlock + kRemainingSizeField)
            return XADERR_ILLEGALDATA;
        if (!source.ReadExact(header.iv.data(), kBlock, start + at))
            return XADERR_INPUT;
        header.ivHashed = kBlock;
        at += kBlock;
    } else {
        return XADERR_NOTSUPPORTED;
    }
    if (!source.ReadExact(field, kRemainingSizeField, start + at))
        return XADERR_INPUT;
    at += kRemainingSizeField;
    const std::uint32_t remaining = Le32(field);
    if (remaining < kFixedFields || remaining > kMaxRemaining || remaining > length - at)
        return XADERR_ILLEGALDATA;
    std::vector<unsigned char> rest(remaining);
    if (!source.ReadExact(rest.data(), rest.size(), start + at))
        return XADERR_INPUT;
    dataOffset_ = at + remaining;
    dataLength_ = length - dataOffset_;

    const unsigned char* p = rest.data();
    header.keyLength = AesKeyLength(Le16(p + 2));
    const std::uint16_t flags = Le16(p + 6);
    if (Le16(p) != kFormat || header.keyLength == 0 || Le16(p + 4) != 8 * header.keyLength ||
        (flags & (kFlagCertificates | kFlagTripleDesRandomData)) != 0 || (flags & kFlagPassword) == 0)
        return XADERR_NOTSUPPORTED;
    // The random data, 4 reserved bytes that certificates would use, the
    // validation data's size and the validation data to the header's end.
    const std::size_t randomSize = Le16(p + 8);
    if (randomSize < kBlock || randomSize % kBlock != 0 || kFixedFields + randomSize + 6 > remaining)
        return XADERR_ILLEGALDATA;
    const unsigned char* q = p + kFixedFields + randomSize;
    if (Le32(q) != 0)
        return XADERR_NOTSUPPORTED;
    const std::size_t validationSize = Le16(q + 4);
    const std::size_t validationAt = kFixedFields + randomSize + 6;
    if (validationSize < kBlock || validationSize % kBlock != 0 || validationAt + validationSize != remaining)
        return XADERR_ILLEGALDATA;
    if (dataLength_ < kBlock || dataLength_ % kBlock != 0)
        return XADERR_ILLEGALDATA;
    header.randomData.assign(p + kFixedFields, p + kFixedFields + randomSize);
    header.validation.assign(p + validationAt, p + remaining);
    return XADERR_OK;
}

// The password's key decrypts the random data, whose padding is a whole
// block; the file key is made from the IV and the random data, and it
// decrypts the validation data, whose CRC32 must match. Both failures mean
// a wrong password.
LONG ZipStrongDecryptor::CheckPassword(const Header& header, std::string_view password)
{
    crypto::Secret random(header.randomData);
    {
        crypto::Sha1 hash;
        hash.Update(View(password));
        const crypto::Secret masterKey = DeriveKey(hash, header.keyLength);
        crypto::AesCbcDecryptor(masterKey.View(), header.iv).Decrypt({random.data(), random.size()});
    }
    const std::size_t randomLength = random.size() - kBlock;
    for (std::size_t i = randomLength; i < random.size(); ++i) {
        if (random.data()[i] != kBlock)
            return XADERR_PASSWORD;
    }
    crypto::Sha1 hash;
    hash.Update(crypto::ByteView(header.iv).first(header.ivHashed));
    hash.Update(random.View(0, randomLength));
    fileKey_ = DeriveKey(hash, header.keyLength);
    cbc_ = std::make_unique<crypto::AesCbcDecryptor>(fileKey_.View(), header.iv);
    std::vector<unsigned char> validation = header.validation;
    cbc_->Decrypt(validation);
    const std::size_t checked = validation.size() - 4;
    const auto crc = static_cast<std::uint32_t>(crc32(0, validation.data(), static_cast<uInt>(checked)));
    posix::Wipe(validation.data(), checked);
    return crc == Le32(validation.data() + checked) ? XADERR_OK : XADERR_PASSWORD;
}

// The last block's padding is known before the data is read: CBC decrypts
// that block from it and the block before, which is the data's or, for one
// block of data, the validation data's last.
LONG ZipStrongDecryptor::FindPadding(Source& source, std::uint64_t start, std::uint64_t length)
{
    unsigned char tail[2 * kBlock];
    if (!source.ReadExact(tail, sizeof tail, start + length - sizeof tail))
        return XADERR_INPUT;
    crypto::AesBlock chain;
    std::copy(tail, tail + kBlock, chain.begin());
    crypto::AesBlock last;
    std::copy(tail + kBlock, tail + 2 * kBlock, last.begin());
    crypto::AesCbcDecryptor(fileKey_.View(), chain).Decrypt(last);
    padding_ = PaddingOf(last);
    posix::Wipe(last.data(), last.size());
    return padding_ != 0 ? XADERR_OK : XADERR_CHECKSUM;
}

void ZipStrongDecryptor::Decrypt(crypto::ByteSpan data)
{
    cbc_->Decrypt(data);
}

}  // namespace xad
