// RAR 1.5-4.x archives. The client walks the block headers itself; an
// archive without encryption in one volume is then read by libarchive as it
// is. One with encrypted files or headers, a set of volumes read one after
// another, a solid one or one with comments inside its headers (RAR 1.5 and
// 2.0, which libarchive takes for damage) is given to libarchive as the
// archive it would be without encryption in one volume (rar_view.h),
// decrypted as libarchive reads it. libarchive (3.6) decodes RAR 2.9
// compression and later only, and no file of a solid archive after the
// first: the compressed files of a solid archive are decoded here
// (rar29_decoder.h) from the view's data, one stream per solid run, and
// what neither decodes is refused rather than decoded wrongly.
#include <algorithm>
#include <cstring>
#include <memory>

#include "xad/detail/clients.h"
#include "xad/detail/rar29_decoder.h"
#include "xad/detail/rar_blocks.h"
#include "xad/detail/rar_view.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

using rar::Cipher;
using rar::FileBlock;

constexpr unsigned char kFirstLibarchiveVersion = 29;
constexpr std::size_t kBlock = 64u << 10;
constexpr std::size_t kNoFile = SIZE_MAX;

// RAR 2.9 compression, which RAR 3.6 and later mark as version 36.
bool Rar29(const FileBlock& file)
{
    return file.method != rar::kMethodStored && (file.version == 29 || file.version == 36) && !file.Directory();
}

// Why a file's data is not read at all, or XADERR_OK; `ownSolid` when the
// archive is read through the view, with its solid streams decoded here.
LONG Refusal(const FileBlock& file, const Password& password, bool ownSolid)
{
    if (!file.complete)
        return XADERR_INPUT;  // a piece lies in a volume that is not there
    if (file.Directory())
        return XADERR_OK;
    // What would not decode with the password either says so at once.
    if (file.cipher == Cipher::kRar13 || file.cipher == Cipher::kRar15)
        return XADERR_NOTSUPPORTED;
    if (file.method != rar::kMethodStored && file.version < kFirstLibarchiveVersion)
        return XADERR_NOTSUPPORTED;
    if ((file.flags & rar::kFileSolid) && !(ownSolid && (file.method == rar::kMethodStored || Rar29(file))))
        return XADERR_NOTSUPPORTED;
    if (file.cipher != Cipher::kNone && password.none())
        return XADERR_PASSWORD;
    if (file.cipher != Cipher::kNone && file.packed % crypto::kAesBlockSize != 0)
        return XADERR_ILLEGALDATA;
    return XADERR_OK;
}

// Adds what the walk knows to libarchive's directory of the same files:
// encryption, refusals, the CRC of each whole file.
void Annotate(Directory& directory, const rar::Blocks& blocks, const Password& password, bool joined)
{
    // libarchive reading the archive itself says what is damaged.
    if (joined && blocks.damaged)
        directory.archiveFlags |= XADAIF_DAMAGED;
    if (directory.entries.size() != blocks.files.size())
        return;
    for (std::size_t i = 0; i < blocks.files.size(); ++i) {
        const FileBlock& file = blocks.files[i];
        WorkerEntry& entry = directory.entries[i];
        if (file.cipher != Cipher::kNone)
            entry.flags |= XADFIF_CRYPTED;
        // A lone volume's pieces are read as libarchive always read them.
        if (!joined && !file.complete)
            continue;
        entry.refusal = Refusal(file, password, joined);
        if (file.complete && !(entry.flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_HARDLINK | XADFIF_DEVICE))) {
            entry.hasCrc32 = true;
            entry.crc32 = file.crc;
        }
    }
}

// The compressed files of a solid archive as streams of RAR 2.9
// compression: which files are decoded here, and the file before each in
// its stream (kNoFile where a stream begins).
struct Streams {
    std::vector<bool> ours;
    std::vector<std::size_t> before;
};

Streams FindStreams(const rar::Blocks& blocks, Directory& directory)
{
    Streams streams;
    if (!blocks.AnySolid() || directory.entries.size() != blocks.files.size())
        return streams;
    streams.ours.assign(blocks.files.size(), false);
    streams.before.assign(blocks.files.size(), kNoFile);
    std::size_t last = kNoFile;
    for (std::size_t i = 0; i < blocks.files.size(); ++i) {
        const FileBlock& file = blocks.files[i];
        if (!Rar29(file))
            continue;
        streams.ours[i] = true;
        WorkerEntry& entry = directory.entries[i];
        if (file.flags & rar::kFileSolid) {
            streams.before[i] = last;
            // What the file goes on from must decode for it to.
            if (entry.refusal == XADERR_OK)
                entry.refusal = last == kNoFile ? XADERR_ILLEGALDATA : directory.entries[last].refusal;
        }
        last = i;
    }
    return streams;
}

// libarchive over the plain view of an archive with encryption or volumes,
// and the decoder of solid streams over the view's data.
class RarReader : public ArchiveReader {
public:
    RarReader(std::unique_ptr<rar::KeyCache> keys, std::unique_ptr<rar::PlainView> view,
              std::unique_ptr<ArchiveReader> inner, const rar::Blocks& blocks, const Password& password)
        : keys_(std::move(keys)), view_(std::move(view)), inner_(std::move(inner))
    {
        directory_ = inner_->Entries();
        Annotate(directory_, blocks, password, true);
        for (const WorkerEntry& entry : directory_.entries)
            encrypted_.push_back((entry.flags & XADFIF_CRYPTED) != 0);
        streams_ = FindStreams(blocks, directory_);
        for (const FileBlock& file : blocks.files) {
            unpacked_.push_back(file.unpacked);
            windows_.push_back(rar29::WindowOf(file.flags));
        }
    }

    LONG Seek(std::uint32_t number) override
    {
        current_ = number;
        own_ = number > 0 && number <= streams_.ours.size() && streams_.ours[number - 1];
        const LONG r = own_ ? Position(number - 1) : XADERR_NOTSUPPORTED;
        // A stream's first file that is not ours to decode (a filter
        // program of its own) is libarchive's, as when the archive is not
        // solid.
        if (r == XADERR_NOTSUPPORTED && (!own_ || streams_.before[number - 1] == kNoFile)) {
            own_ = false;
            return Mapped(inner_->Seek(number));
        }
        return Mapped(r);
    }

    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override
    {
        int r = own_ ? ReadOwn(data, size, offset, error) : inner_->ReadBlock(data, size, offset, error);
        if (r < 0)
            *error = Mapped(*error);
        return r;
    }

private:
    LONG Position(std::size_t file);
    rar29::ReadPacked PackedOf(std::size_t file);
    int ReadOwn(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error);

    // Data that fails to decode under encryption owes it to the password
    // more often than to damage: RAR 3.x has no check value for it.
    LONG Mapped(LONG error) const
    {
        const bool encrypted = current_ > 0 && current_ <= encrypted_.size() && encrypted_[current_ - 1];
        if (!encrypted || error == XADERR_OK || error == XADERR_NOMEMORY || error == XADERR_INPUT ||
            error == XADERR_ENTRYNUMBER)
            return error;
        return XADERR_PASSWORD;
    }

    // Destroyed in reverse: the readers before the view they read, the
    // view before the keys it decrypts with.
    std::unique_ptr<rar::KeyCache> keys_;
    std::unique_ptr<rar::PlainView> view_;
    std::unique_ptr<ArchiveReader> inner_;
    std::vector<bool> encrypted_;
    std::uint32_t current_ = 0;
    bool own_ = false;  // the entry positioned on is decoded here

    Streams streams_;
    std::vector<std::uint64_t> unpacked_;
    std::vector<std::size_t> windows_;  // each file's dictionary
    // Kept between entries, so that a stream's files read in order decode
    // it once.
    std::unique_ptr<rar29::Decoder> decoder_;
    std::size_t decoding_ = kNoFile;  // the file the decoder is on
    std::vector<unsigned char> block_;
};

// Readies the decoder at the file's first byte: going on from the file it
// is on where that comes before in the same stream, else from the stream's
// first file.
LONG RarReader::Position(std::size_t file)
{
    if (decoder_ && decoding_ == file && decoder_->Left() == unpacked_[file])
        return XADERR_OK;
    std::vector<std::size_t> chain;
    for (std::size_t f = file; f != kNoFile; f = streams_.before[f])
        chain.insert(chain.begin(), f);
    auto on = std::find(chain.begin(), chain.end(), decoding_);
    std::size_t from = 0;
    if (decoder_ && on != chain.end() && *on != file) {
        from = static_cast<std::size_t>(on - chain.begin()) + 1;
    } else {
        view_->NewPass();
        decoder_ = std::make_unique<rar29::Decoder>(windows_[chain.front()]);
    }
    for (std::size_t k = from; k < chain.size(); ++k) {
        decoding_ = chain[k];
        const LONG r = decoder_->Begin(PackedOf(chain[k]), unpacked_[chain[k]], k > 0);
        if (r != XADERR_OK) {
            decoder_.reset();
            decoding_ = kNoFile;
            return r;
        }
    }
    return XADERR_OK;
}

// The file's (decrypted) packed bytes as the view gives them.
rar29::ReadPacked RarReader::PackedOf(std::size_t file)
{
    const auto [from, length] = view_->DataOf(file);
    Source* view = view_.get();
    std::uint64_t at = from;
    const std::uint64_t end = from + length;
    return [view, at, end](unsigned char* buffer, std::size_t size) mutable -> long {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
        if (n == 0)
            return 0;
        const ssize_t got = view->ReadAt(buffer, n, at);
        if (got <= 0)
            return -1;
        at += static_cast<std::uint64_t>(got);
        return static_cast<long>(got);
    };
}

int RarReader::ReadOwn(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (!decoder_) {
        *error = XADERR_ILLEGALDATA;
        return -1;
    }
    const std::uint64_t left = decoder_->Left();
    if (left == 0)
        return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    block_.resize(kBlock);
    const LONG r = decoder_->Decode(block_.data(), n);
    if (r != XADERR_OK) {
        decoder_.reset();
        decoding_ = kNoFile;
        *error = r;
        return -1;
    }
    view_->NoteOutput();
    *data = block_.data();
    *size = n;
    *offset = unpacked_[current_ - 1] - left;
    return 1;
}

bool RecogniseRar(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= rar::kMarkerSize && std::memcmp(head, rar::kMarker, rar::kMarkerSize) == 0;
}

std::unique_ptr<ArchiveReader> OpenRar(Source& source, const Password& password, LONG* error)
{
    auto keys = password.none() ? nullptr : std::make_unique<rar::KeyCache>(password.text);
    rar::Blocks blocks;
    const LONG walked = rar::WalkBlocks(source, keys.get(), &blocks);
    if (walked == XADERR_PASSWORD || walked == XADERR_NOMEMORY) {
        *error = walked;
        return nullptr;
    }
    source.NewPass();
    const bool plain = !blocks.AnyEncrypted() && !blocks.AnySolid() && !blocks.oldComments && blocks.volumes == 1;
    if (walked != XADERR_OK || plain) {
        auto reader = OpenWithLibarchive(source, password, LibarchiveStream::Formats::Rar, {}, error);
        if (reader && walked == XADERR_OK)
            Annotate(reader->MutableEntries(), blocks, password, false);
        return reader;
    }
    std::vector<bool> withData;
    for (const FileBlock& file : blocks.files)
        withData.push_back(Refusal(file, password, true) == XADERR_OK && !file.Directory());
    auto view = rar::PlainView::Make(source, blocks, withData, keys.get());
    auto inner = OpenWithLibarchive(*view, password, LibarchiveStream::Formats::Rar, {}, error);
    if (!inner)
        return nullptr;
    return std::make_unique<RarReader>(std::move(keys), std::move(view), std::move(inner), blocks, password);
}

}  // namespace

const FormatClient kRarClient = {"rar", &RecogniseRar, &OpenRar};

}  // namespace xad
