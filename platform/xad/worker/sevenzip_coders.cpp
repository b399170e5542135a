// The coders of a 7z folder. Each pulls what it needs from the stream
// before it through a buffer of its own, so that a folder of any length
// decodes in bounded memory; a new method is one more Stream here.
#include "xad/detail/sevenzip_coders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "posix/wipe.h"
#include "xad/xadmaster.h"
#include "xad/detail/crypto.h"
#include "xad/detail/names.h"

namespace xad::sevenzip {
namespace {

constexpr std::size_t kBufferSize = 1u << 16;

// The bytes [offset, offset + size) of the archive file.
class PackedStream final : public Stream {
public:
    PackedStream(Source& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), at_(offset), left_(size) {}

    long Read(unsigned char* out, std::size_t size, LONG* error) override
    {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        if (n == 0)
            return 0;
        ssize_t got = source_.ReadAt(out, n, at_);
        if (got <= 0) {
            *error = got < 0 ? XADERR_INPUT : XADERR_ILLEGALDATA;
            return -1;
        }
        at_ += static_cast<std::uint64_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
        return static_cast<long>(got);
    }

private:
    Source& source_;
    std::uint64_t at_;
    std::uint64_t left_;
};

// A coder with one input, read ahead into a buffer, and an output of the
// size the folder states.
class BufferedCoder : public Stream {
public:
    BufferedCoder(std::unique_ptr<Stream> input, std::uint64_t outSize)
        : input_(std::move(input)), outLeft_(outSize), buffer_(kBufferSize) {}

    long Read(unsigned char* out, std::size_t size, LONG* error) final
    {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, outLeft_));
        if (size == 0)
            return 0;
        long n = Decode(out, size, error);
        if (n > 0)
            outLeft_ -= static_cast<std::uint64_t>(n);
        else if (n == 0) {
            *error = XADERR_ILLEGALDATA;  // ended before its stated size
            return -1;
        }
        return n;
    }

protected:
    // Up to `size` (> 0) bytes; 0 when no more come.
    virtual long Decode(unsigned char* out, std::size_t size, LONG* error) = 0;

    // Refills the input buffer once it is used up: false with *error on a
    // failed read; at the input's end, the buffer stays empty.
    bool Fill(LONG* error)
    {
        if (at_ < end_ || inputEnded_)
            return true;
        long n = input_->Read(buffer_.data(), buffer_.size(), error);
        if (n < 0)
            return false;
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
        inputEnded_ = n == 0;
        return true;
    }

    std::unique_ptr<Stream> input_;
    std::uint64_t outLeft_;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool inputEnded_ = false;
};

class CopyCoder final : public BufferedCoder {
public:
    using BufferedCoder::BufferedCoder;

private:
    long Decode(unsigned char* out, std::size_t size, LONG* error) override
    {
        return input_->Read(out, size, error);
    }
};

// The input as LZMA2's uncompressed chunks, for liblzma's branch and delta
// filters, which it runs only in front of LZMA or LZMA2.
class Lzma2Framing final : public Stream {
public:
    explicit Lzma2Framing(std::unique_ptr<Stream> input) : input_(std::move(input)) {}

    long Read(unsigned char* out, std::size_t size, LONG* error) override
    {
        if (at_ == chunk_.size()) {
            if (ended_)
                return 0;
            chunk_.resize(3 + kChunk);
            long n = input_->Read(chunk_.data() + 3, kChunk, error);
            if (n < 0)
                return -1;
            if (n == 0) {
                chunk_.assign(1, 0x00);  // the end of the LZMA2 stream
                ended_ = true;
            } else {
                chunk_[0] = first_ ? 0x01 : 0x02;  // uncompressed, the first resetting the dictionary
                chunk_[1] = static_cast<unsigned char>((n - 1) >> 8);
                chunk_[2] = static_cast<unsigned char>(n - 1);
                chunk_.resize(3 + static_cast<std::size_t>(n));
                first_ = false;
            }
            at_ = 0;
        }
        std::size_t n = std::min(size, chunk_.size() - at_);
        std::memcpy(out, chunk_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }

private:
    static constexpr std::size_t kChunk = 1u << 16;
    std::unique_ptr<Stream> input_;
    std::vector<unsigned char> chunk_;
    std::size_t at_ = 0;
    bool first_ = true;
    bool ended_ = false;
};

// LZMA, LZMA2 and the branch and delta filters, through liblzma's raw
// decoder.
class LzmaCoder final : public BufferedCoder {
public:
    using BufferedCoder::BufferedCoder;
    ~LzmaCoder() override { lzma_end(&stream_); }

    // A filter other than LZMA or LZMA2 runs over an input framed by
    // Lzma2Framing.
    LONG Start(lzma_vli filter, const CoderInfo& coder)
    {
        bool packed = filter == LZMA_FILTER_LZMA1 || filter == LZMA_FILTER_LZMA2;
        lzma_options_lzma framing{};
        framing.dict_size = LZMA_DICT_SIZE_MIN;
        lzma_filter filters[3] = {};
        filters[0].id = filter;
        filters[1].id = packed ? LZMA_VLI_UNKNOWN : LZMA_FILTER_LZMA2;
        filters[1].options = packed ? nullptr : &framing;
        filters[2].id = LZMA_VLI_UNKNOWN;
        if (lzma_properties_decode(&filters[0], nullptr, coder.properties, coder.propertiesSize) != LZMA_OK)
            return XADERR_ILLEGALDATA;
        if (packed) {
            // No dictionary larger than the output is ever needed.
            auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
            options->dict_size = static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(outLeft_, LZMA_DICT_SIZE_MIN, options->dict_size));
        }
        lzma_ret ret = lzma_raw_decoder(&stream_, filters);
        std::free(filters[0].options);
        return ret == LZMA_OK ? XADERR_OK : ret == LZMA_MEM_ERROR ? XADERR_NOMEMORY : XADERR_ILLEGALDATA;
    }

private:
    long Decode(unsigned char* out, std::size_t size, LONG* error) override
    {
        stream_.next_out = out;
        stream_.avail_out = size;
        while (stream_.avail_out == size) {
            if (!Fill(error))
                return -1;
            stream_.next_in = buffer_.data() + at_;
            stream_.avail_in = end_ - at_;
            lzma_ret ret = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
            at_ = end_ - stream_.avail_in;
            if (ret == LZMA_STREAM_END || (inputEnded_ && stream_.avail_out == size && ret != LZMA_OK))
                break;
            if (ret != LZMA_OK) {
                *error = ret == LZMA_MEM_ERROR ? XADERR_NOMEMORY : XADERR_ILLEGALDATA;
                return -1;
            }
            if (inputEnded_ && stream_.avail_out == size)
                break;
        }
        return static_cast<long>(size - stream_.avail_out);
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
};

class DeflateCoder final : public BufferedCoder {
public:
    DeflateCoder(std::unique_ptr<Stream> input, std::uint64_t outSize) : BufferedCoder(std::move(input), outSize)
    {
        ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~DeflateCoder() override
    {
        if (ok_)
            inflateEnd(&stream_);
    }
    bool ok() const { return ok_; }

private:
    long Decode(unsigned char* out, std::size_t size, LONG* error) override
    {
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        const uInt asked = stream_.avail_out;
        while (stream_.avail_out == asked && !ended_) {
            if (!Fill(error))
                return -1;
            if (at_ == end_)
                break;
            stream_.next_in = buffer_.data() + at_;
            stream_.avail_in = static_cast<uInt>(end_ - at_);
            int ret = inflate(&stream_, Z_NO_FLUSH);
            at_ = end_ - stream_.avail_in;
            if (ret == Z_STREAM_END)
                ended_ = true;
            else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                *error = ret == Z_MEM_ERROR ? XADERR_NOMEMORY : XADERR_ILLEGALDATA;
                return -1;
            }
        }
        return static_cast<long>(asked - stream_.avail_out);
    }

    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

class Bzip2Coder final : public BufferedCoder {
public:
    Bzip2Coder(std::unique_ptr<Stream> input, std::uint64_t outSize) : BufferedCoder(std::move(input), outSize)
    {
        ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Coder() override
    {
        if (ok_)
            BZ2_bzDecompressEnd(&stream_);
    }
    bool ok() const { return ok_; }

private:
    long Decode(unsigned char* out, std::size_t size, LONG* error) override
    {
        stream_.next_out = reinterpret_cast<char*>(out);
        stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        const unsigned asked = stream_.avail_out;
        while (stream_.avail_out == asked) {
            if (ended_) {
                // 7-Zip writes one bzip2 stream per thread, one after another.
                BZ2_bzDecompressEnd(&stream_);
                ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
                ended_ = false;
                if (!ok_) {
                    *error = XADERR_NOMEMORY;
                    return -1;
                }
                stream_.next_out = reinterpret_cast<char*>(out);
                stream_.avail_out = asked;
            }
            if (!Fill(error))
                return -1;
            if (at_ == end_)
                break;
            stream_.next_in = reinterpret_cast<char*>(buffer_.data() + at_);
            stream_.avail_in = static_cast<unsigned>(end_ - at_);
            int ret = BZ2_bzDecompress(&stream_);
            at_ = end_ - stream_.avail_in;
            if (ret == BZ_STREAM_END)
                ended_ = true;
            else if (ret != BZ_OK) {
                *error = ret == BZ_MEM_ERROR ? XADERR_NOMEMORY : XADERR_ILLEGALDATA;
                return -1;
            }
        }
        return static_cast<long>(asked - stream_.avail_out);
    }

    bz_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

// AES-256 in CBC mode; the input is whole blocks, the output the stated
// size (the rest of the last block is padding).
class AesCoder final : public BufferedCoder {
public:
    AesCoder(std::unique_ptr<Stream> input, std::uint64_t outSize, crypto::ByteView key, const crypto::AesBlock& iv)
        : BufferedCoder(std::move(input), outSize), aes_(key, iv) {}

private:
    long Decode(unsigned char* out, std::size_t size, LONG* error) override
    {
        if (at_ == plainEnd_) {
            // Bytes past the last whole block wait at the front.
            std::size_t tail = end_ - plainEnd_;
            std::memmove(buffer_.data(), buffer_.data() + plainEnd_, tail);
            end_ = tail;
            while (end_ < buffer_.size()) {
                long n = input_->Read(buffer_.data() + end_, buffer_.size() - end_, error);
                if (n < 0)
                    return -1;
                if (n == 0)
                    break;
                end_ += static_cast<std::size_t>(n);
            }
            plainEnd_ = end_ - end_ % crypto::kAesBlockSize;
            at_ = 0;
            if (plainEnd_ == 0)
                return 0;
            aes_.Decrypt(crypto::ByteSpan(buffer_.data(), plainEnd_));
        }
        std::size_t n = std::min(size, plainEnd_ - at_);
        std::memcpy(out, buffer_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }

    crypto::AesCbcDecryptor aes_;
    std::size_t plainEnd_ = 0;
};

}  // namespace

bool ReadAesProperties(const CoderInfo& coder, AesProperties& p)
{
    if (coder.propertiesSize < 1)
        return false;
    const unsigned char* b = coder.properties;
    p.cycles = b[0] & 0x3F;
    if ((b[0] & 0xC0) == 0)
        return coder.propertiesSize == 1;
    if (coder.propertiesSize < 2)
        return false;
    p.saltSize = ((b[0] >> 7) & 1) + (b[1] >> 4);
    std::size_t ivSize = ((b[0] >> 6) & 1) + (b[1] & 0x0F);
    if (coder.propertiesSize != 2 + p.saltSize + ivSize)
        return false;
    p.salt = b + 2;
    std::memcpy(p.iv.data(), b + 2 + p.saltSize, std::min(ivSize, p.iv.size()));
    return true;
}

namespace {

// The largest number of rounds hashed: 7-Zip writes 2^19, and a hostile
// header asking for 2^63 must not hang the worker.
constexpr unsigned kMaxCycles = 24;

std::unique_ptr<Stream> MakeAes(std::unique_ptr<Stream> input, std::uint64_t outSize, const CoderInfo& coder,
                                Keys& keys, LONG* error)
{
    AesProperties p;
    if (!ReadAesProperties(coder, p) || (p.cycles > kMaxCycles && p.cycles != 0x3F)) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    if (!keys.HavePassword()) {
        *error = XADERR_PASSWORD;
        return nullptr;
    }
    crypto::ByteView key = keys.Key(crypto::ByteView(p.salt, p.saltSize), p.cycles);
    return std::make_unique<AesCoder>(std::move(input), outSize, key, p.iv);
}

lzma_vli LzmaFilterOf(std::uint64_t id)
{
    switch (id) {
    case kCoderLzma: return LZMA_FILTER_LZMA1;
    case kCoderLzma2: return LZMA_FILTER_LZMA2;
    case kCoderDelta: return LZMA_FILTER_DELTA;
    case kCoderBcjX86: return LZMA_FILTER_X86;
    case kCoderBcjPpc: return LZMA_FILTER_POWERPC;
    case kCoderBcjIa64: return LZMA_FILTER_IA64;
    case kCoderBcjArm: return LZMA_FILTER_ARM;
    case kCoderBcjArmThumb: return LZMA_FILTER_ARMTHUMB;
    case kCoderBcjSparc: return LZMA_FILTER_SPARC;
    case kCoderArm64: return LZMA_FILTER_ARM64;
    default: return LZMA_VLI_UNKNOWN;
    }
}

// The coder of `info` over `input`, yielding `outSize` bytes.
std::unique_ptr<Stream> MakeCoder(const CoderInfo& info, std::unique_ptr<Stream> input, std::uint64_t outSize,
                                  Keys& keys, LONG* error)
{
    if (info.inStreams != 1 || info.outStreams != 1) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    if (info.id == kCoderAes)
        return MakeAes(std::move(input), outSize, info, keys, error);
    if (info.id == kCoderCopy)
        return std::make_unique<CopyCoder>(std::move(input), outSize);
    if (info.id == kCoderPpmd)
        return MakePpmd(std::move(input), outSize, info, error);
    if (info.id == kCoderDeflate || info.id == kCoderBzip2) {
        std::unique_ptr<Stream> coder;
        bool ok = false;
        if (info.id == kCoderDeflate) {
            auto d = std::make_unique<DeflateCoder>(std::move(input), outSize);
            ok = d->ok();
            coder = std::move(d);
        } else {
            auto b = std::make_unique<Bzip2Coder>(std::move(input), outSize);
            ok = b->ok();
            coder = std::move(b);
        }
        if (!ok) {
            *error = XADERR_NOMEMORY;
            return nullptr;
        }
        return coder;
    }
    lzma_vli filter = LzmaFilterOf(info.id);
    if (filter == LZMA_VLI_UNKNOWN) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    if (filter != LZMA_FILTER_LZMA1 && filter != LZMA_FILTER_LZMA2)
        input = std::make_unique<Lzma2Framing>(std::move(input));
    auto lzma = std::make_unique<LzmaCoder>(std::move(input), outSize);
    LONG started = lzma->Start(filter, info);
    if (started != XADERR_OK) {
        *error = started;
        return nullptr;
    }
    return lzma;
}

std::unique_ptr<Stream> OpenIn(Source& source, const FolderLayout& f, std::uint64_t in, Keys& keys,
                               std::size_t depth, LONG* error);

// Builds the stream of out stream `out` and what feeds it, each in stream
// from the out stream bound to it or from its packed stream; `depth` bounds
// a cycle of bind pairs.
std::unique_ptr<Stream> OpenOut(Source& source, const FolderLayout& f, std::uint64_t out, Keys& keys,
                                std::size_t depth, LONG* error)
{
    if (depth > f.coders.size() || out >= f.unpackSizes.size()) {
        *error = XADERR_ILLEGALDATA;
        return nullptr;
    }
    // The coder yielding `out`, and its first in stream.
    std::size_t coder = 0, firstOut = 0, firstIn = 0;
    while (coder < f.coders.size() && firstOut + f.coders[coder].outStreams <= out) {
        firstOut += f.coders[coder].outStreams;
        firstIn += f.coders[coder].inStreams;
        ++coder;
    }
    if (coder == f.coders.size()) {
        *error = XADERR_ILLEGALDATA;
        return nullptr;
    }
    const CoderInfo& info = f.coders[coder];
    if (info.outStreams != 1 || (info.inStreams != 1 && info.id != kCoderBcj2)) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    std::vector<std::unique_ptr<Stream>> inputs;
    for (std::size_t i = 0; i < info.inStreams; ++i) {
        inputs.push_back(OpenIn(source, f, firstIn + i, keys, depth, error));
        if (!inputs.back())
            return nullptr;
    }
    if (info.id == kCoderBcj2)
        return MakeBcj2(std::move(inputs), f.unpackSizes[out], error);
    return MakeCoder(info, std::move(inputs[0]), f.unpackSizes[out], keys, error);
}

std::unique_ptr<Stream> OpenIn(Source& source, const FolderLayout& f, std::uint64_t in, Keys& keys,
                               std::size_t depth, LONG* error)
{
    auto bound = std::find_if(f.bindPairs.begin(), f.bindPairs.end(),
                              [&](const auto& pair) { return pair.first == in; });
    if (bound != f.bindPairs.end())
        return OpenOut(source, f, bound->second, keys, depth + 1, error);
    auto packed = std::find(f.packedInStreams.begin(), f.packedInStreams.end(), in);
    auto k = static_cast<std::size_t>(packed - f.packedInStreams.begin());
    if (packed == f.packedInStreams.end() || k >= f.packOffsets.size() || k >= f.packSizes.size()) {
        *error = XADERR_ILLEGALDATA;
        return nullptr;
    }
    return std::make_unique<PackedStream>(source, f.packOffsets[k], f.packSizes[k]);
}

}  // namespace

crypto::Secret DeriveKey(crypto::ByteView salt, const std::string& utf8Password, unsigned cycles)
{
    std::string password = PasswordUtf16Le(utf8Password);
    auto passwordBytes = crypto::ByteView(reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto::Secret key(32);
    if (cycles == 0x3F) {
        std::size_t fromSalt = std::min<std::size_t>(salt.size(), 32);
        std::memcpy(key.data(), salt.data(), fromSalt);
        std::memcpy(key.data() + fromSalt, password.data(), std::min(password.size(), 32 - fromSalt));
    } else {
        crypto::Sha256 sha;
        unsigned char counter[8] = {};
        for (std::uint64_t round = 0; round < (std::uint64_t{1} << cycles); ++round) {
            sha.Update(salt);
            sha.Update(passwordBytes);
            for (int i = 0; i < 8; ++i)
                counter[i] = static_cast<unsigned char>(round >> (8 * i));
            sha.Update(counter);
        }
        crypto::Sha256Digest digest = sha.Final();
        std::memcpy(key.data(), digest.data(), digest.size());
        posix::Wipe(digest.data(), digest.size());
    }
    posix::Wipe(password);
    return key;
}

Keys::~Keys()
{
    posix::Wipe(password_.text);
}

crypto::ByteView Keys::Key(crypto::ByteView salt, unsigned cycles)
{
    if (key_.size() == 0 || cycles != cycles_ || !std::equal(salt.begin(), salt.end(), salt_.begin(), salt_.end())) {
        key_ = DeriveKey(salt, password_.text, cycles);
        salt_.assign(salt.begin(), salt.end());
        cycles_ = cycles;
    }
    return key_.View();
}

std::unique_ptr<Stream> OpenFolder(Source& source, const FolderLayout& folder, Keys& keys, LONG* error)
{
    // Each stream bound once at most, so that the coders form a tree.
    for (std::size_t i = 0; i < folder.bindPairs.size(); ++i) {
        for (std::size_t j = i + 1; j < folder.bindPairs.size(); ++j) {
            if (folder.bindPairs[i].first == folder.bindPairs[j].first ||
                folder.bindPairs[i].second == folder.bindPairs[j].second) {
                *error = XADERR_ILLEGALDATA;
                return nullptr;
            }
        }
    }
    // The folder's result is the out stream no bind pair takes.
    for (std::uint64_t out = folder.unpackSizes.size(); out-- > 0;) {
        bool bound = std::any_of(folder.bindPairs.begin(), folder.bindPairs.end(),
                                 [&](const auto& pair) { return pair.second == out; });
        if (!bound)
            return OpenOut(source, folder, out, keys, 0, error);
    }
    *error = XADERR_ILLEGALDATA;
    return nullptr;
}

}  // namespace xad::sevenzip
