// RAR 1.5-4.x archives. The client walks the block headers itself; an
// archive without encryption in one volume is then read by libarchive as it
// is. One with encrypted files or headers, a set of volumes read one after
// another, a solid one or one with comments inside its headers (RAR 1.5 and
// 2.0, which libarchive takes for damage) is given to libarchive as the
// archive it would be without encryption in one volume (rar_view.h),
// decrypted as libarchive reads it. libarchive (3.6) decodes RAR 2.9
// compression and later only, and no file of a solid archive after the
// first: those are refused rather than decoded wrongly or left out of the
// directory.
#include <cstring>
#include <memory>

#include "xad/detail/clients.h"
#include "xad/detail/rar_blocks.h"
#include "xad/detail/rar_view.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

using rar::Cipher;
using rar::FileBlock;

constexpr unsigned char kFirstLibarchiveVersion = 29;

// Why a file's data is not read at all, or XADERR_OK.
LONG Refusal(const FileBlock& file, const Password& password)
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
    if (file.flags & rar::kFileSolid)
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
        entry.refusal = Refusal(file, password);
        if (file.complete && !(entry.flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_HARDLINK | XADFIF_DEVICE))) {
            entry.hasCrc32 = true;
            entry.crc32 = file.crc;
        }
    }
}

// libarchive over the plain view of an archive with encryption or volumes.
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
    }

    LONG Seek(std::uint32_t number) override
    {
        current_ = number;
        return Mapped(inner_->Seek(number));
    }

    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override
    {
        int r = inner_->ReadBlock(data, size, offset, error);
        if (r < 0)
            *error = Mapped(*error);
        return r;
    }

private:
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

    // Destroyed in reverse: the reader before the view it reads, the view
    // before the keys it decrypts with.
    std::unique_ptr<rar::KeyCache> keys_;
    std::unique_ptr<rar::PlainView> view_;
    std::unique_ptr<ArchiveReader> inner_;
    std::vector<bool> encrypted_;
    std::uint32_t current_ = 0;
};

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
        withData.push_back(Refusal(file, password) == XADERR_OK && !file.Directory());
    auto view = rar::PlainView::Make(source, blocks, withData, keys.get());
    auto inner = OpenWithLibarchive(*view, password, LibarchiveStream::Formats::Rar, {}, error);
    if (!inner)
        return nullptr;
    return std::make_unique<RarReader>(std::move(keys), std::move(view), std::move(inner), blocks, password);
}

}  // namespace

const FormatClient kRarClient = {"rar", &RecogniseRar, &OpenRar};

}  // namespace xad
