// The decoding of a 7z folder: one small coder per method, each pulling
// from the stream before it, chained in the folder's coder order along its
// bind pairs.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/sevenzip_coders.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/types.h"
#include "xad/detail/crypto.h"
#include "xad/detail/libarchive_stream.h"
#include "xad/detail/source.h"

namespace xad::sevenzip {

constexpr std::uint64_t kCoderCopy = 0x00;
constexpr std::uint64_t kCoderDelta = 0x03;
constexpr std::uint64_t kCoderArm64 = 0x0A;
constexpr std::uint64_t kCoderLzma2 = 0x21;
constexpr std::uint64_t kCoderLzma = 0x030101;
constexpr std::uint64_t kCoderBcjX86 = 0x03030103;
constexpr std::uint64_t kCoderBcj2 = 0x0303011B;
constexpr std::uint64_t kCoderBcjPpc = 0x03030205;
constexpr std::uint64_t kCoderBcjIa64 = 0x03030401;
constexpr std::uint64_t kCoderBcjArm = 0x03030501;
constexpr std::uint64_t kCoderBcjArmThumb = 0x03030701;
constexpr std::uint64_t kCoderBcjSparc = 0x03030805;
constexpr std::uint64_t kCoderPpmd = 0x030401;
constexpr std::uint64_t kCoderDeflate = 0x040108;
constexpr std::uint64_t kCoderBzip2 = 0x040202;
constexpr std::uint64_t kCoderAes = 0x06F10701;

// A stream of decoded bytes.
class Stream {
public:
    virtual ~Stream() = default;
    // Up to `size` bytes into `out`: how many (0 at the end), or -1 with
    // *error set.
    virtual long Read(unsigned char* out, std::size_t size, LONG* error) = 0;
};

struct CoderInfo {
    std::uint64_t id = 0;
    std::size_t inStreams = 1;
    std::size_t outStreams = 1;
    const unsigned char* properties = nullptr;
    std::size_t propertiesSize = 0;
};

// What a folder is made of, as its header states it.
struct FolderLayout {
    std::vector<CoderInfo> coders;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bindPairs;  // (in stream, out stream)
    std::vector<std::uint64_t> packedInStreams;  // the in stream each packed stream feeds
    std::vector<std::uint64_t> packOffsets;      // in the file, of each packed stream
    std::vector<std::uint64_t> packSizes;
    std::vector<std::uint64_t> unpackSizes;      // of each out stream
};

// The password and the last key derived from it: 7-Zip gives every folder
// of an archive the same salt and rounds, so one derivation serves them all.
class Keys {
public:
    explicit Keys(Password password) : password_(std::move(password)) {}
    ~Keys();
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    bool HavePassword() const { return password_.given; }
    // The key of `salt` and `cycles` rounds, valid until the next call.
    crypto::ByteView Key(crypto::ByteView salt, unsigned cycles);

private:
    Password password_;
    std::vector<unsigned char> salt_;
    unsigned cycles_ = 0;
    crypto::Secret key_;
};

// 7-Zip's AES properties: rounds, then salt and IV of the sizes the first
// two bytes give.
struct AesProperties {
    unsigned cycles = 0;
    const unsigned char* salt = nullptr;
    std::size_t saltSize = 0;
    crypto::AesBlock iv{};
};
// False where the properties do not hold together.
bool ReadAesProperties(const CoderInfo& coder, AesProperties& p);

// The folder's decoded stream (the out stream no coder takes), nullptr with
// *error: XADERR_NOTSUPPORTED for a method or shape not decoded here,
// XADERR_PASSWORD for encryption without a password, XADERR_ILLEGALDATA for
// a layout that does not hold together.
std::unique_ptr<Stream> OpenFolder(Source& source, const FolderLayout& folder, Keys& keys, LONG* error);

// The coders of their own files (sevenzip_bcj2.cpp, sevenzip_ppmd.cpp):
// BCJ2 over its main, call, jump and range-coded streams; PPMd var. H.
std::unique_ptr<Stream> MakeBcj2(std::vector<std::unique_ptr<Stream>> inputs, std::uint64_t outSize, LONG* error);
std::unique_ptr<Stream> MakePpmd(std::unique_ptr<Stream> input, std::uint64_t outSize, const CoderInfo& coder,
                                 LONG* error);

// The 7z AES-256 key: SHA-256 over salt, UTF-16LE password and a counter,
// 2^cycles times (cycles 0x3F: salt and password themselves).
crypto::Secret DeriveKey(crypto::ByteView salt, const std::string& utf8Password, unsigned cycles);

// The folders of a 7z archive as its header states them, the header
// decrypted with `password` where it is encrypted: for driving the coders
// apart from the reader (the benchmarks). The coders' properties point into
// *header. XADERR_OK, XADERR_PASSWORD, XADERR_NOMEMORY, or XADERR_FILETYPE
// where the header is not ours to read (sevenzip_client.cpp).
LONG ReadFolders(Source& source, const Password& password, std::vector<unsigned char>* header,
                 std::vector<FolderLayout>* folders);

}  // namespace xad::sevenzip
