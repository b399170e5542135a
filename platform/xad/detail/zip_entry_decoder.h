// Zip entry data that the worker decrypts itself rather than through
// libarchive: WinZip AES encryption (AE-1 and AE-2) and PKWARE's strong AES
// encryption over the methods whose decoders zlib, libbz2, liblzma and
// libzstd provide; PPMd goes on to libarchive decrypted.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/zip_entry_decoder.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "xad/detail/crypto.h"
#include "xad/xadmaster.h"

namespace xad {

class Source;
class ZipStrongDecryptor;

namespace zipmethod {
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;
inline constexpr std::uint16_t kPpmd = 98;
inline constexpr std::uint16_t kWinZipAes = 99;
}  // namespace zipmethod

// True for the methods DecodeZipData handles.
bool DecodesZipMethod(std::uint16_t method);

// The 0x9901 extra field of a WinZip AES entry.
struct WinZipAesField {
    unsigned version = 0;   // 1 (AE-1, with a CRC) or 2 (AE-2, without)
    unsigned strength = 0;  // 1, 2, 3: 128, 192, 256-bit keys
    std::uint16_t method = 0;  // the method under the encryption
};

// The field's contents (7 bytes), or nothing when they make no sense.
std::optional<WinZipAesField> ParseWinZipAesField(const unsigned char* field, std::size_t length);

// WinZip AES decryption of one entry: the key from the password and the
// salt, checked with the password verifier; AES in counter mode with a
// little-endian counter from 1; HMAC-SHA1 over the encrypted bytes, of which
// the first 10 bytes are stored after them.
class WinZipAesDecryptor {
public:
    static constexpr std::size_t kVerifierSize = 2;
    static constexpr std::size_t kMacSize = 10;
    static std::size_t SaltSize(unsigned strength) { return 4 + 4 * strength; }
    // What the entry's data holds besides the encrypted bytes.
    static std::size_t Overhead(unsigned strength) { return SaltSize(strength) + kVerifierSize + kMacSize; }

    // XADERR_OK, or XADERR_PASSWORD when the verifier does not match.
    LONG Start(std::string_view password, unsigned strength, crypto::ByteView salt,
               crypto::ByteView verifier);
    void Authenticate(crypto::ByteView encrypted) { mac_->Update(encrypted); }
    // True when the code so far matches the stored one; starts over.
    bool MacMatches(crypto::ByteView stored);
    // Decrypts the next bytes of the entry in place.
    void Decrypt(crypto::ByteSpan data);

private:
    void NextKeystream();

    std::unique_ptr<crypto::AesEncryptor> aes_;
    std::unique_ptr<crypto::HmacSha1> mac_;
    std::uint64_t counter_ = 0;
    std::vector<unsigned char> keystream_;
    std::size_t used_ = 0;
};

// One decoded entry, read from [start, start + length) of the file: the
// encryption header and code removed, decrypted, then decompressed.
class ZipDataDecoder {
public:
    // `crc` is the plain data's CRC where the entry keeps one, else 0.
    ZipDataDecoder(Source& source, std::uint64_t start, std::uint64_t length, std::uint16_t method,
                   std::uint64_t size, bool lzmaEndMarker, std::uint32_t crc = 0);
    ~ZipDataDecoder();
    ZipDataDecoder(const ZipDataDecoder&) = delete;
    ZipDataDecoder& operator=(const ZipDataDecoder&) = delete;

    // For an encrypted entry: derives the key, checks the verifier and the
    // authentication code over all of the data before anything is decoded.
    // XADERR_PASSWORD, XADERR_CHECKSUM, XADERR_INPUT or XADERR_OK.
    LONG Decrypt(const WinZipAesField& aes, std::string_view password);
    // For an entry under PKWARE's strong encryption: reads its decryption
    // header and checks the password with it (ZipStrongDecryptor::Start).
    LONG DecryptStrong(std::string_view password);
    // As ArchiveReader::ReadBlock.
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error);

    class Decompressor;

private:
    class LibarchiveEntry;
    bool FillInput(LONG* error);
    int ReadThroughLibarchive(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error);

    Source& source_;
    std::uint64_t start_;
    std::uint64_t length_;
    std::uint64_t read_ = 0;
    std::uint64_t size_;
    std::uint64_t yielded_ = 0;
    bool lzmaEndMarker_;
    bool ended_ = false;
    std::uint16_t method_;
    std::uint32_t crc_;
    std::unique_ptr<WinZipAesDecryptor> aes_;
    std::unique_ptr<ZipStrongDecryptor> strong_;
    std::size_t padding_ = 0;  // what ends the decrypted data and is no part of it
    std::unique_ptr<LibarchiveEntry> libarchive_;
    std::unique_ptr<Decompressor> decompressor_;
    std::vector<unsigned char> input_;
    std::size_t inputAt_ = 0;
    std::vector<unsigned char> output_;
};

}  // namespace xad
