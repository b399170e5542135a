#include "xad/detail/zip_entry_decoder.h"

#include <archive.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "xad/detail/bytes.h"
#include "xad/detail/libarchive_stream.h"
#include "xad/detail/source.h"
#include "xad/detail/zip_strong_crypt.h"

namespace xad {

namespace {

constexpr unsigned kAesIterations = 1000;
constexpr std::size_t kInputBlock = 64 * 1024;
constexpr std::size_t kOutputBlock = 256 * 1024;
constexpr std::size_t kKeystreamBlocks = 256;

std::size_t KeyLength(unsigned strength)
{
    return 8 + 8 * strength;
}

}  // namespace

bool DecodesZipMethod(std::uint16_t method)
{
    switch (method) {
    case zipmethod::kStored:
    case zipmethod::kDeflate:
    case zipmethod::kBzip2:
    case zipmethod::kLzma:
    case zipmethod::kZstd:
    case zipmethod::kXz:
    case zipmethod::kPpmd:
        return true;
    default:
        return false;
    }
}

std::optional<WinZipAesField> ParseWinZipAesField(const unsigned char* field, std::size_t length)
{
    // Version, vendor "AE", strength, method.
    if (length < 7 || field[2] != 'A' || field[3] != 'E')
        return std::nullopt;
    WinZipAesField aes{Le16(field), field[4], Le16(field + 5)};
    if (aes.version < 1 || aes.version > 2 || aes.strength < 1 || aes.strength > 3)
        return std::nullopt;
    return aes;
}

LONG WinZipAesDecryptor::Start(std::string_view password, unsigned strength, crypto::ByteView salt,
                               crypto::ByteView verifier)
{
    const std::size_t keyLength = KeyLength(strength);
    crypto::Secret derived = crypto::Pbkdf2HmacSha1(
        {reinterpret_cast<const unsigned char*>(password.data()), password.size()}, salt, kAesIterations,
        2 * keyLength + kVerifierSize);
    if (!std::equal(verifier.begin(), verifier.end(), derived.data() + 2 * keyLength))
        return XADERR_PASSWORD;
    aes_ = std::make_unique<crypto::AesEncryptor>(derived.View(0, keyLength));
    mac_ = std::make_unique<crypto::HmacSha1>(derived.View(keyLength, keyLength));
    counter_ = 0;
    keystream_.assign(kKeystreamBlocks * crypto::kAesBlockSize, 0);
    used_ = keystream_.size();
    return XADERR_OK;
}

bool WinZipAesDecryptor::MacMatches(crypto::ByteView stored)
{
    crypto::Sha1Digest code = mac_->Final();
    return stored.size() == kMacSize && std::equal(stored.begin(), stored.end(), code.begin());
}

// The counter blocks are the 64-bit little-endian block numbers from 1,
// padded with zeros.
void WinZipAesDecryptor::NextKeystream()
{
    for (std::size_t b = 0; b < kKeystreamBlocks; ++b) {
        unsigned char* block = keystream_.data() + b * crypto::kAesBlockSize;
        std::memset(block, 0, crypto::kAesBlockSize);
        const std::uint64_t n = ++counter_;
        for (int i = 0; i < 8; ++i)
            block[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    aes_->Encrypt(keystream_, keystream_);
    used_ = 0;
}

void WinZipAesDecryptor::Decrypt(crypto::ByteSpan data)
{
    for (unsigned char& byte : data) {
        if (used_ == keystream_.size())
            NextKeystream();
        byte ^= keystream_[used_++];
    }
}

// A decompressor advances over its input and output; Run returns kOk while
// it goes on (progress or not), kEnd at the end of its stream.
class ZipDataDecoder::Decompressor {
public:
    enum class Result { kOk, kEnd, kError };
    virtual ~Decompressor() = default;
    virtual Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
                       bool finalInput) = 0;
};

namespace {

using Result = ZipDataDecoder::Decompressor::Result;

class StoredCopy : public ZipDataDecoder::Decompressor {
public:
    Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
               bool finalInput) override
    {
        const std::size_t n = std::min(inLeft, outLeft);
        if (n > 0)  // an empty entry has no buffer at all
            std::memcpy(out, in, n);
        in += n, inLeft -= n, out += n, outLeft -= n;
        return finalInput && inLeft == 0 ? Result::kEnd : Result::kOk;
    }
};

class ZlibInflate : public ZipDataDecoder::Decompressor {
public:
    ZlibInflate() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    ~ZlibInflate() override { inflateEnd(&z_); }
    Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
               bool) override
    {
        if (!ok_)
            return Result::kError;
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT32_MAX));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT32_MAX));
        const int r = inflate(&z_, Z_NO_FLUSH);
        inLeft -= static_cast<std::size_t>(z_.next_in - in);
        outLeft -= static_cast<std::size_t>(z_.next_out - out);
        in = z_.next_in, out = z_.next_out;
        if (r == Z_STREAM_END)
            return Result::kEnd;
        return r == Z_OK || r == Z_BUF_ERROR ? Result::kOk : Result::kError;
    }

private:
    z_stream z_{};
    bool ok_;
};

class Bzip2Decompress : public ZipDataDecoder::Decompressor {
public:
    Bzip2Decompress() { ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK; }
    ~Bzip2Decompress() override { BZ2_bzDecompressEnd(&bz_); }
    Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
               bool) override
    {
        if (!ok_)
            return Result::kError;
        bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        bz_.avail_in = static_cast<unsigned>(std::min<std::size_t>(inLeft, UINT32_MAX));
        bz_.next_out = reinterpret_cast<char*>(out);
        bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(outLeft, UINT32_MAX));
        const int r = BZ2_bzDecompress(&bz_);
        const auto usedIn = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(bz_.next_in) - in);
        const auto usedOut = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(bz_.next_out) - out);
        in += usedIn, inLeft -= usedIn, out += usedOut, outLeft -= usedOut;
        if (r == BZ_STREAM_END)
            return Result::kEnd;
        return r == BZ_OK ? Result::kOk : Result::kError;
    }

private:
    bz_stream bz_{};
    bool ok_;
};

// liblzma for xz streams and for zip's LZMA, which is the raw stream after
// a small header of its own: version (2 bytes), properties' size (2 bytes),
// the properties. It is handed to the .lzma decoder with the header that
// format has, the properties and the size (all ones with an end marker).
class LzmaDecompress : public ZipDataDecoder::Decompressor {
public:
    // `zipLzma` false: an xz stream.
    // A dictionary larger than the entry is never used: zip's LZMA has its
    // dictionary cut to the entry's size, and an xz stream may take the
    // entry's size and a little more (what xz -9 asks of small files), so
    // that a hostile header cannot ask for gigabytes.
    LzmaDecompress(bool zipLzma, std::uint64_t size, bool endMarker)
        : zipLzma_(zipLzma), size_(endMarker ? UINT64_MAX : size),
          dictionary_(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(size, 4096, UINT32_MAX)))
    {
        const std::uint64_t limit = std::min<std::uint64_t>(size, UINT64_MAX / 2) + kMemoryMargin;
        ok_ = (zipLzma ? lzma_alone_decoder(&s_, limit) : lzma_stream_decoder(&s_, limit, 0)) == LZMA_OK;
    }
    ~LzmaDecompress() override { lzma_end(&s_); }
    Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
               bool finalInput) override
    {
        if (!ok_)
            return Result::kError;
        if (zipLzma_ && !TakeHeader(in, inLeft))
            return header_.size() < kMaxHeader ? Result::kOk : Result::kError;
        if (!alone_.empty()) {
            s_.next_in = alone_.data();
            s_.avail_in = alone_.size();
            s_.next_out = out;
            s_.avail_out = outLeft;
            if (lzma_code(&s_, LZMA_RUN) != LZMA_OK || s_.avail_in != 0)
                return Result::kError;
            alone_.clear();
        }
        s_.next_in = in;
        s_.avail_in = inLeft;
        s_.next_out = out;
        s_.avail_out = outLeft;
        const lzma_ret r = lzma_code(&s_, finalInput ? LZMA_FINISH : LZMA_RUN);
        inLeft -= static_cast<std::size_t>(s_.next_in - in);
        outLeft -= static_cast<std::size_t>(s_.next_out - out);
        in = s_.next_in, out = s_.next_out;
        if (r == LZMA_STREAM_END)
            return Result::kEnd;
        return r == LZMA_OK || r == LZMA_BUF_ERROR ? Result::kOk : Result::kError;
    }

private:
    static constexpr std::size_t kPropertiesSize = 5;
    static constexpr std::size_t kMaxHeader = 4 + kPropertiesSize;
    static constexpr std::uint64_t kMemoryMargin = 96u << 20;

    // Collects zip's header; true once the decoder has the .lzma header.
    bool TakeHeader(const unsigned char*& in, std::size_t& inLeft)
    {
        if (headerGiven_)
            return true;
        while (inLeft > 0 && header_.size() < kMaxHeader) {
            header_.push_back(*in++);
            --inLeft;
        }
        if (header_.size() < kMaxHeader)
            return false;
        if (Le16(header_.data() + 2) != kPropertiesSize)
            return false;
        // The .lzma header goes to the decoder ahead of the first input.
        alone_.assign(header_.begin() + 4, header_.end());
        if (Le32(alone_.data() + 1) > dictionary_) {
            for (int i = 0; i < 4; ++i)
                alone_[1 + i] = static_cast<unsigned char>(dictionary_ >> (8 * i));
        }
        for (int i = 0; i < 8; ++i)
            alone_.push_back(static_cast<unsigned char>(size_ >> (8 * i)));
        headerGiven_ = true;
        return true;
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_;
    bool zipLzma_;
    std::uint64_t size_;
    std::uint32_t dictionary_;
    std::vector<unsigned char> header_;
    std::vector<unsigned char> alone_;
    bool headerGiven_ = false;
};

class ZstdDecompress : public ZipDataDecoder::Decompressor {
public:
    ZstdDecompress() : z_(ZSTD_createDStream()) {}
    ~ZstdDecompress() override { ZSTD_freeDStream(z_); }
    Result Run(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out, std::size_t& outLeft,
               bool finalInput) override
    {
        if (z_ == nullptr)
            return Result::kError;
        ZSTD_inBuffer input{in, inLeft, 0};
        ZSTD_outBuffer output{out, outLeft, 0};
        const std::size_t r = ZSTD_decompressStream(z_, &output, &input);
        if (ZSTD_isError(r))
            return Result::kError;
        in += input.pos, inLeft -= input.pos;
        out += output.pos, outLeft -= output.pos;
        // Frames may follow one another; the data ends after a whole one.
        frameDone_ = r == 0;
        return finalInput && inLeft == 0 && frameDone_ ? Result::kEnd : Result::kOk;
    }

private:
    ZSTD_DStream* z_;
    bool frameDone_ = false;
};

}  // namespace

// PPMd has a decoder in libarchive only: it is handed the decrypted data
// as a plain zip entry of that method, a local header made here followed by
// the data as FillInput gives it.
class ZipDataDecoder::LibarchiveEntry {
public:
    LibarchiveEntry(ZipDataDecoder& owner, std::uint16_t method, std::uint32_t crc) : owner_(owner)
    {
        auto le = [this](std::uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                header_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        header_ = {'P', 'K', 3, 4};
        le(63, 2);  // version needed
        le(0, 2);   // flags
        le(method, 2);
        le(0, 2);
        le(0x21, 2);  // 1980-01-01
        le(crc, 4);
        le(std::min<std::uint64_t>(owner.length_ - owner.padding_, 0xFFFFFFFFu), 4);
        le(std::min<std::uint64_t>(owner.size_, 0xFFFFFFFFu), 4);
        le(1, 2);  // name length
        le(0, 2);  // extra length
        header_.push_back('x');
        archive_ = archive_read_new();
        if (archive_ == nullptr)
            return;
        archive_read_support_format_zip_streamable(archive_);
        archive_entry* entry = nullptr;
        if (archive_read_open(archive_, this, nullptr, &LibarchiveEntry::Read, nullptr) != ARCHIVE_OK ||
            ReadNextHeader(archive_, &entry) != ARCHIVE_OK) {
            archive_read_free(archive_);
            archive_ = nullptr;
        }
    }
    ~LibarchiveEntry()
    {
        if (archive_ != nullptr)
            archive_read_free(archive_);
    }
    LibarchiveEntry(const LibarchiveEntry&) = delete;
    LibarchiveEntry& operator=(const LibarchiveEntry&) = delete;

    // As ReadBlock, with the block's offset from libarchive.
    int Next(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
    {
        if (archive_ == nullptr) {
            *error = error_ != XADERR_OK ? error_ : XADERR_ILLEGALDATA;
            return -1;
        }
        la_int64_t at = 0;
        const int r = archive_read_data_block(archive_, data, size, &at);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            *error = error_ != XADERR_OK ? error_ : XADERR_ILLEGALDATA;
            return -1;
        }
        *offset = static_cast<std::uint64_t>(at);
        return 1;
    }

private:
    static la_ssize_t Read(archive*, void* self, const void** buffer)
    {
        auto* me = static_cast<LibarchiveEntry*>(self);
        if (!me->headerSent_) {
            me->headerSent_ = true;
            *buffer = me->header_.data();
            return static_cast<la_ssize_t>(me->header_.size());
        }
        ZipDataDecoder& owner = me->owner_;
        if (owner.read_ == owner.length_)
            return 0;
        if (!owner.FillInput(&me->error_))
            return -1;
        owner.inputAt_ = owner.input_.size();
        *buffer = owner.input_.data();
        return static_cast<la_ssize_t>(owner.input_.size());
    }

    ZipDataDecoder& owner_;
    std::vector<unsigned char> header_;
    bool headerSent_ = false;
    LONG error_ = XADERR_OK;
    archive* archive_ = nullptr;
};

namespace {

std::unique_ptr<ZipDataDecoder::Decompressor> MakeDecompressor(std::uint16_t method, std::uint64_t size,
                                                                bool endMarker)
{
    switch (method) {
    case zipmethod::kStored:
        return std::make_unique<StoredCopy>();
    case zipmethod::kDeflate:
        return std::make_unique<ZlibInflate>();
    case zipmethod::kBzip2:
        return std::make_unique<Bzip2Decompress>();
    case zipmethod::kLzma:
        return std::make_unique<LzmaDecompress>(true, size, endMarker);
    case zipmethod::kXz:
        return std::make_unique<LzmaDecompress>(false, size, endMarker);
    case zipmethod::kZstd:
        return std::make_unique<ZstdDecompress>();
    default:
        return nullptr;
    }
}

}  // namespace

ZipDataDecoder::ZipDataDecoder(Source& source, std::uint64_t start, std::uint64_t length, std::uint16_t method,
                               std::uint64_t size, bool lzmaEndMarker, std::uint32_t crc)
    : source_(source), start_(start), length_(length), size_(size), lzmaEndMarker_(lzmaEndMarker), method_(method),
      crc_(crc)
{
}

ZipDataDecoder::~ZipDataDecoder() = default;

LONG ZipDataDecoder::Decrypt(const WinZipAesField& aes, std::string_view password)
{
    const std::size_t saltSize = WinZipAesDecryptor::SaltSize(aes.strength);
    if (length_ < WinZipAesDecryptor::Overhead(aes.strength))
        return XADERR_ILLEGALDATA;
    std::vector<unsigned char> head(saltSize + WinZipAesDecryptor::kVerifierSize);
    unsigned char code[WinZipAesDecryptor::kMacSize];
    const std::uint64_t encrypted = length_ - WinZipAesDecryptor::Overhead(aes.strength);
    if (!source_.ReadExact(head.data(), head.size(), start_) ||
        !source_.ReadExact(code, sizeof code, start_ + head.size() + encrypted))
        return XADERR_INPUT;
    auto decryptor = std::make_unique<WinZipAesDecryptor>();
    const crypto::ByteView headView(head);
    LONG result = decryptor->Start(password, aes.strength, headView.first(saltSize), headView.subspan(saltSize));
    if (result != XADERR_OK)
        return result;
    // The whole of the data is authenticated before any of it is decoded:
    // nothing of a forged or damaged entry is written.
    std::vector<unsigned char> block(kInputBlock);
    for (std::uint64_t at = 0; at < encrypted;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), encrypted - at));
        if (!source_.ReadExact(block.data(), n, start_ + head.size() + at))
            return XADERR_INPUT;
        decryptor->Authenticate(crypto::ByteView(block).first(n));
        at += n;
    }
    if (!decryptor->MacMatches(code))
        return XADERR_CHECKSUM;
    start_ += head.size();
    length_ = encrypted;
    aes_ = std::move(decryptor);
    return XADERR_OK;
}

LONG ZipDataDecoder::DecryptStrong(std::string_view password)
{
    auto decryptor = std::make_unique<ZipStrongDecryptor>();
    const LONG result = decryptor->Start(source_, start_, length_, crc_, size_, password);
    if (result != XADERR_OK)
        return result;
    start_ += decryptor->DataOffset();
    length_ = decryptor->DataLength();
    padding_ = decryptor->Padding();
    strong_ = std::move(decryptor);
    return XADERR_OK;
}

// Whole blocks of kInputBlock, so that a block cipher's data is read in
// whole blocks of its own; the padding goes with the last.
bool ZipDataDecoder::FillInput(LONG* error)
{
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBlock, length_ - read_));
    input_.resize(n);
    if (n > 0 && !source_.ReadExact(input_.data(), n, start_ + read_)) {
        *error = XADERR_INPUT;
        return false;
    }
    if (aes_)
        aes_->Decrypt(input_);
    if (strong_) {
        strong_->Decrypt(input_);
        if (read_ + n == length_)
            input_.resize(n - padding_);
    }
    read_ += n;
    inputAt_ = 0;
    return true;
}

int ZipDataDecoder::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (method_ == zipmethod::kPpmd)
        return ReadThroughLibarchive(data, size, offset, error);
    if (!decompressor_) {
        decompressor_ = MakeDecompressor(method_, size_, lzmaEndMarker_);
        if (!decompressor_) {
            *error = XADERR_NOTSUPPORTED;
            return -1;
        }
        output_.resize(kOutputBlock);
    }
    while (!ended_) {
        if (inputAt_ == input_.size() && read_ < length_ && !FillInput(error))
            return -1;
        const unsigned char* in = input_.data() + inputAt_;
        std::size_t inLeft = input_.size() - inputAt_;
        unsigned char* out = output_.data();
        std::size_t outLeft = output_.size();
        const bool finalInput = read_ == length_;
        const Result r = decompressor_->Run(in, inLeft, out, outLeft, finalInput);
        const std::size_t consumed = input_.size() - inputAt_ - inLeft;
        const std::size_t produced = output_.size() - outLeft;
        inputAt_ += consumed;
        if (r == Result::kError || (r == Result::kOk && finalInput && consumed == 0 && produced == 0) ||
            yielded_ + produced > size_) {
            *error = XADERR_ILLEGALDATA;
            ended_ = true;
            return -1;
        }
        ended_ = r == Result::kEnd;
        if (produced > 0) {
            *data = output_.data();
            *size = produced;
            *offset = yielded_;
            yielded_ += produced;
            source_.NoteOutput();
            return 1;
        }
    }
    if (yielded_ != size_) {
        *error = XADERR_ILLEGALDATA;
        return -1;
    }
    return 0;
}

int ZipDataDecoder::ReadThroughLibarchive(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (!libarchive_)
        libarchive_ = std::make_unique<LibarchiveEntry>(*this, method_, crc_);
    if (ended_)
        return 0;
    const int r = libarchive_->Next(data, size, offset, error);
    if (r > 0 && (*offset < yielded_ || *offset + *size > size_)) {
        *error = XADERR_ILLEGALDATA;
        ended_ = true;
        return -1;
    }
    if (r > 0) {
        yielded_ = *offset + *size;
        source_.NoteOutput();
    }
    ended_ = r <= 0;
    return r;
}

}  // namespace xad
