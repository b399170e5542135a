// RAR 5 archives, decoded by libarchive. Its RAR 5 reader in the versions we
// build against decrypts nothing, overlooks some encrypted files and decodes
// their bytes as if they were plain, and does not always check the data.
// This client walks the blocks itself first. A plain archive in one volume
// goes to libarchive as it is; one that encrypts, or that comes in several
// volumes, goes as its view: one volume without encryption, decrypted as it
// is read. Either way the checksums are checked here.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/detail/rar5_blocks.h"
#include "xad/detail/rar5_reader.h"
#include "xad/detail/rar5_view.h"
#include "xad/detail/rar5_walk.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

using namespace rar5;

bool SameName(std::string_view a, std::string_view b)
{
    while (!a.empty() && a.back() == '/')
        a.remove_suffix(1);
    while (!b.empty() && b.back() == '/')
        b.remove_suffix(1);
    return a == b;
}

// A file with a piece missing is not in the view: it is listed from its
// header, its data unread.
void AddUnread(const WalkedFile& file, Directory* directory)
{
    WorkerEntry entry;
    entry.size = file.info.directory ? 0 : file.info.unpacked;
    entry.sizeKnown = true;
    entry.flags = (file.info.directory ? XADFIF_DIRECTORY : 0) | (file.check.encrypted ? XADFIF_CRYPTED : 0);
    entry.refusal = XADERR_INPUT;
    directory->Add(entry, file.info.name, LegacyCodePage::Cp437, file.info.name);
}

// The checks and refusals of the walk added to libarchive's directory of
// the same files; false where the two do not agree.
bool Merge(const Directory& inner, const std::vector<WalkedFile>& files, Directory* directory,
           std::vector<EntryCheck>* checks)
{
    std::size_t next = 0;
    for (const WalkedFile& file : files) {
        EntryCheck check = file.check;
        check.hasCrc = file.info.hasCrc;
        check.crc = file.info.crc;
        check.hasBlake2 = file.info.hasBlake2;
        check.blake2 = file.info.blake2;
        if (!file.whole) {
            AddUnread(file, directory);
            checks->push_back(check);
            continue;
        }
        if (next >= inner.entries.size() || !SameName(inner.RawName(inner.entries[next]), file.info.name))
            return false;
        WorkerEntry entry = inner.entries[next];
        if (file.check.encrypted)
            entry.flags |= XADFIF_CRYPTED;
        entry.refusal = file.refusal;
        entry.hasCrc32 = false;  // checked by the reader
        if (entry.flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_HARDLINK))
            check.hasCrc = check.hasBlake2 = false;
        const WorkerEntry& listed = inner.entries[next];
        check.inner = static_cast<std::uint32_t>(++next);
        std::string_view raw = inner.RawName(listed);
        directory->Add(entry, raw, LegacyCodePage::Cp437, raw, inner.Link(listed), inner.LinkRaw(listed));
        checks->push_back(check);
    }
    return next == inner.entries.size();
}

bool RecogniseRar5(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= sizeof kSignature && std::equal(kSignature, kSignature + sizeof kSignature, head);
}

}  // namespace

namespace rar5 {

std::unique_ptr<ArchiveReader> OpenArchive(Source& source, const Password& password, unsigned maxKdfLog,
                                           LONG* error)
{
    // A derivation of many iterations counts as progress as it goes.
    auto ring = std::make_unique<KeyRing>(password, maxKdfLog, [&source] { source.NoteOutput(); });
    Walked walked;
    Walk(source, *ring, &walked);
    const bool viewed = walked.encrypted || walked.volumes;
    if (walked.error == XADERR_NOMEMORY || (viewed && walked.viewTooLarge)) {
        *error = XADERR_NOMEMORY;
        return nullptr;
    }
    if (walked.files.empty() && walked.error != XADERR_OK &&
        (viewed || walked.error == XADERR_PASSWORD || walked.error == XADERR_NOTSUPPORTED)) {
        *error = walked.error;
        return nullptr;
    }
    std::unique_ptr<Source> view;
    std::unique_ptr<ArchiveReader> inner;
    if (viewed) {
        view = std::make_unique<View>(source, std::move(walked.layout));
        inner = OpenWithLibarchive(*view, Password{}, LibarchiveStream::Formats::Rar5, {}, error);
    } else {
        inner = OpenWithLibarchive(source, password, LibarchiveStream::Formats::Rar5, {}, error);
        // A walk that found damage leaves the archive to libarchive alone.
        if (!inner || walked.error != XADERR_OK)
            return inner;
    }
    if (!inner)
        return nullptr;
    Directory directory;
    std::vector<EntryCheck> checks;
    if (!Merge(inner->Entries(), walked.files, &directory, &checks)) {
        if (!viewed)
            return inner;  // not the same view of the archive: add nothing
        *error = XADERR_ILLEGALDATA;
        return nullptr;
    }
    directory.archiveFlags = inner->Entries().archiveFlags;
    if (walked.error != XADERR_OK)
        directory.archiveFlags |= XADAIF_DAMAGED;
    *error = XADERR_OK;
    return std::make_unique<Reader>(std::move(ring), std::move(view), std::move(inner), std::move(directory),
                                    std::move(checks));
}

}  // namespace rar5

namespace {
std::unique_ptr<ArchiveReader> OpenRar5(Source& source, const Password& password, LONG* error)
{
    return rar5::OpenArchive(source, password, rar5::kMaxKdfLog, error);
}
}  // namespace

const FormatClient kRar5Client = {"rar5", &RecogniseRar5, &OpenRar5};

}  // namespace xad
