// PKWARE's strong encryption of zip entries (general purpose bits 0 and 6),
// the password-based kind with AES. A decryption header before the entry's
// data carries the IV, random data encrypted with a key made from the
// password, from which the file's own key is made, and validation data
// whose CRC tells a wrong password. The data is AES-CBC with that key,
// padded to whole blocks (PKCS#7), in the chain the validation data began.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/zip_strong_crypt.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "xad/detail/crypto.h"
#include "xad/xadmaster.h"

namespace xad {

class Source;

// The 0x0017 extra field of the central directory.
struct ZipStrongField {
    std::uint16_t algorithm = 0;  // 0x660E, 0x660F, 0x6610 for AES-128, -192, -256
    std::uint16_t flags = 0;      // 1: a password, 2: certificates
};

// The field's contents, or nothing when it is too short.
std::optional<ZipStrongField> ParseZipStrongField(const unsigned char* field, std::size_t length);

// True for what ZipStrongDecryptor decrypts: AES with a password alone.
bool DecryptsZipStrong(const ZipStrongField& field);

class ZipStrongDecryptor {
public:
    ZipStrongDecryptor();
    ~ZipStrongDecryptor();
    ZipStrongDecryptor(const ZipStrongDecryptor&) = delete;
    ZipStrongDecryptor& operator=(const ZipStrongDecryptor&) = delete;

    // Reads the decryption header at `start`, the first of the entry's
    // `length` bytes, derives the keys from the password, and checks the
    // validation data and the padding of the last block before anything is
    // decrypted. `crc` and `size`, the plain data's, make the IV of a header
    // that stores none. XADERR_OK; XADERR_PASSWORD for a wrong password;
    // XADERR_NOTSUPPORTED for certificates, other ciphers and formats;
    // XADERR_ILLEGALDATA for a header that does not fit; XADERR_CHECKSUM for
    // a wrong padding; XADERR_INPUT.
    LONG Start(Source& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc, std::uint64_t size,
               std::string_view password);

    // After Start: the encrypted data, from `start`, whole blocks, and the
    // padding its last block ends with.
    std::uint64_t DataOffset() const { return dataOffset_; }
    std::uint64_t DataLength() const { return dataLength_; }
    std::size_t Padding() const { return padding_; }

    // Decrypts the next whole blocks of the data in place.
    void Decrypt(crypto::ByteSpan data);

private:
    struct Header;
    LONG ReadHeader(Source& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc,
                    std::uint64_t size, Header& header);
    LONG CheckPassword(const Header& header, std::string_view password);
    LONG FindPadding(Source& source, std::uint64_t start, std::uint64_t length);

    crypto::Secret fileKey_;
    std::unique_ptr<crypto::AesCbcDecryptor> cbc_;
    std::uint64_t dataOffset_ = 0;
    std::uint64_t dataLength_ = 0;
    std::size_t padding_ = 0;
};

}  // namespace xad
