#include "xad/detail/rar5_walk.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad::rar5 {
namespace {

constexpr std::size_t kWindow = 64 * 1024;
// The rewritten headers of a view are kept whole: an archive that needs a
// view with more bytes of them than this fails with XADERR_NOMEMORY.
constexpr std::uint64_t kMaxViewHeaders = 64u << 20;

// A file whose pieces are being joined.
struct Joining {
    Block first;
    struct Piece {
        std::uint64_t from, length;
        const Keys* keys;
        crypto::AesBlock iv;
        bool readable;
    };
    std::vector<Piece> pieces;
    std::uint64_t size = 0;
    std::uint64_t volume = 0;  // of its last piece
};

class Walker {
public:
    Walker(Source& source, KeyRing& ring) : source_(source), walk_(source, ring), ring_(ring) {}

    void Run(Walked* out)
    {
        out_ = out;
        out_->layout.AddHeader(std::string(std::begin(kSignature), std::end(kSignature)));
        Block block;
        bool main = false;
        unsigned gaps = 0;
        for (;;) {
            int r = walk_.Next(&block);
            if (walk_.Gaps() != gaps) {
                gaps = walk_.Gaps();
                out_->volumes = true;
                Abandon();
            }
            if (r < 0)
                out_->error = walk_.Error();
            if (r <= 0)
                break;
            if (block.type == kHeadMain) {
                if (!main)
                    out_->layout.AddHeader(PlainMainHeader(block));
                main = true;
                volume_ = VolumeNumber(block);
            } else if (block.type == kHeadFile) {
                if (!TakeFile(block)) {
                    out_->error = out_->error != XADERR_OK ? out_->error : XADERR_ILLEGALDATA;
                    break;
                }
            }
            if (block.type == kHeadEnd)
                out_->volumes = out_->volumes || EndsVolume(block);
        }
        Abandon();
        out_->encrypted = out_->encrypted || walk_.HeadersEncrypted();
        out_->layout.AddHeader(PlainEndHeader());
    }

private:
    // The number of the volume a main header begins, from 0.
    static std::uint64_t VolumeNumber(const Block& block)
    {
        std::size_t at = block.fields;
        std::uint64_t flags = 0, number = 0;
        if (ReadVint(block.body.data(), block.extra, &at, &flags) && (flags & kMainVolumeNumber))
            ReadVint(block.body.data(), block.extra, &at, &number);
        return number;
    }

    static bool EndsVolume(const Block& block)
    {
        std::size_t at = block.fields;
        std::uint64_t flags = 0;
        return ReadVint(block.body.data(), block.extra, &at, &flags) && (flags & kEndMoreVolumes);
    }

    bool TakeFile(const Block& block)
    {
        FileInfo info;
        if (!ParseFile(block, &info))
            return false;
        const bool continues = (block.flags & kSplitBefore) != 0;
        const bool sameName = !out_->files.empty() && out_->files.back().info.name == info.name;
        // A piece continues the file of the volume before this one.
        const bool joins = joining_ && continues && sameName && volume_ == joining_->volume + 1;
        if (joining_ && !joins)
            Abandon();
        if (!joins) {
            // A later piece of a file that lacks one stays part of it.
            if (!(continues && sameName && !out_->files.back().whole)) {
                if (out_->files.size() >= kMaxEntries) {
                    out_->error = XADERR_NOMEMORY;
                    return false;
                }
                out_->files.push_back(WalkedFile{info, {}, XADERR_OK, !continues});
            }
            joining_.emplace();
            joining_->first = block;
        }
        WalkedFile& file = out_->files.back();
        joining_->volume = volume_;
        AddPiece(file, info, block);
        if (!(block.flags & kSplitAfter))
            Finish();
        return true;
    }

    void AddPiece(WalkedFile& file, const FileInfo& piece, const Block& block)
    {
        // The checksums of a split file are its last piece's.
        file.info.hasCrc = piece.hasCrc;
        file.info.crc = piece.crc;
        file.info.hasBlake2 = piece.hasBlake2;
        file.info.blake2 = piece.blake2;
        const Keys* keys = nullptr;
        std::uint64_t length = block.dataSize;
        if (piece.encrypted) {
            out_->encrypted = true;
            file.check.encrypted = true;
            file.check.mac = nullptr;
            keys = piece.cryptUnknown ? nullptr : ring_.For(piece.crypt);
            if (!keys) {
                file.refusal = !ring_.HavePassword() ? XADERR_PASSWORD : XADERR_NOTSUPPORTED;
            } else {
                PasswordCheck check = KeyRing::Check(*keys, piece.crypt);
                if (check == PasswordCheck::kWrong)
                    file.refusal = XADERR_PASSWORD;
                file.check.passwordChecked = check == PasswordCheck::kRight || walk_.HeadersEncrypted();
                if (piece.crypt.macChecksums)
                    file.check.mac = keys;
            }
            // AES pads the data to whole blocks; a stored file's padding is
            // not its data.
            length &= ~std::uint64_t{crypto::kAesBlockSize - 1};
            if (file.info.method == 0)
                length = std::min(length, file.info.unpacked - std::min(file.info.unpacked, joining_->size));
        }
        joining_->pieces.push_back({block.dataAt, length, keys, piece.crypt.iv, !piece.encrypted || keys});
        joining_->size = SaturatingAdd(joining_->size, length);
    }

    void Finish()
    {
        WalkedFile& file = out_->files.back();
        if (file.whole && file.check.encrypted && file.info.method != 0)
            TrimPadding();
        out_->viewTooLarge = out_->viewTooLarge || out_->layout.HeaderBytes() > kMaxViewHeaders;
        if (file.whole && !out_->viewTooLarge) {
            out_->layout.AddHeader(PlainFileHeader(joining_->first, joining_->size));
            for (const Joining::Piece& p : joining_->pieces)
                out_->layout.AddData(p.from, p.length, p.keys, p.iv, p.readable);
        }
        joining_.reset();
    }

    // libarchive takes the bytes after a compressed file's last block for
    // another block: the padding of its encryption is cut off after the
    // block that says it is the last.
    void TrimPadding()
    {
        ViewLayout layout;
        for (const Joining::Piece& p : joining_->pieces)
            layout.AddData(p.from, p.length, p.keys, p.iv, p.readable);
        View data(source_, std::move(layout));
        // The block headers are read through a window of the decrypted data.
        std::vector<unsigned char> window(kWindow);
        std::uint64_t windowAt = 0;
        std::size_t windowLength = 0;
        auto read = [&](std::uint64_t at, unsigned char* out, std::size_t n) {
            if (at < windowAt || at - windowAt + n > windowLength) {
                ssize_t got = data.ReadAt(window.data(), window.size(), at);
                if (got < 0)
                    return false;
                windowAt = at;
                windowLength = static_cast<std::size_t>(got);
            }
            if (at - windowAt + n > windowLength)
                return false;
            std::memcpy(out, window.data() + (at - windowAt), n);
            return true;
        };
        std::uint64_t at = 0;
        for (;;) {
            unsigned char head[5] = {};
            if (!read(at, head, 2))
                return;
            std::size_t sizeBytes = ((head[0] >> 3) & 3) + 1u;
            if (sizeBytes == 4 || !read(at + 2, head + 2, sizeBytes))
                return;
            std::uint64_t size = 0;
            for (std::size_t i = 0; i < sizeBytes; ++i)
                size |= std::uint64_t{head[2 + i]} << (8 * i);
            at = SaturatingAdd(at, 2 + sizeBytes + size);
            if (at > joining_->size)
                return;
            if (head[0] & 0x40)
                break;
        }
        std::uint64_t cut = joining_->size - at;
        for (auto p = joining_->pieces.rbegin(); p != joining_->pieces.rend() && cut > 0; ++p) {
            std::uint64_t take = std::min(cut, p->length);
            p->length -= take;
            cut -= take;
        }
        joining_->size = at;
    }

    // A file whose next piece does not follow: a volume is missing.
    void Abandon()
    {
        if (!joining_)
            return;
        out_->files.back().whole = false;
        joining_.reset();
    }

    Source& source_;
    BlockWalk walk_;
    KeyRing& ring_;
    Walked* out_ = nullptr;
    std::optional<Joining> joining_;
    std::uint64_t volume_ = 0;
};

}  // namespace

void Walk(Source& source, KeyRing& ring, Walked* out)
{
    Walker(source, ring).Run(out);
}

}  // namespace xad::rar5
