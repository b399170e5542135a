// The client for every format that libarchive reads. Entries are counted in
// the order libarchive reports them; a later pass counts them the same way.
#include <cstring>
#include <memory>

#include "xad/detail/clients.h"
#include "xad/detail/names.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

// libarchive hands back ARCHIVE_RETRY for a damaged header it can step over;
// more than this many in a row end the reading.
constexpr int kMaxRetries = 64;

LegacyCodePage LegacyFor(int format)
{
    switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5:
    case ARCHIVE_FORMAT_CAB:
        return LegacyCodePage::Cp437;
    default:
        return LegacyCodePage::Latin1;
    }
}

void AddEntry(Directory& directory, archive* a, archive_entry* e)
{
    WorkerEntry entry;
    LegacyCodePage legacy = LegacyFor(archive_format(a));
    const char* path = archive_entry_pathname(e);
    std::string_view raw = path ? path : "";
    unsigned type = archive_entry_filetype(e);
    std::string link;
    std::string_view linkRaw;
    if (const char* hard = archive_entry_hardlink(e)) {
        entry.flags |= XADFIF_HARDLINK;
        linkRaw = hard;
        link = NameToUtf8(hard, legacy);
    } else if (type == AE_IFLNK) {
        entry.flags |= XADFIF_LINK;
        if (const char* target = archive_entry_symlink(e))
            link = NameToUtf8(target, legacy);
    } else if (type == AE_IFDIR) {
        entry.flags |= XADFIF_DIRECTORY;
    } else if (type != AE_IFREG && type != 0) {
        entry.flags |= XADFIF_DEVICE;
    }
    if (archive_entry_is_data_encrypted(e) || archive_entry_is_metadata_encrypted(e))
        entry.flags |= XADFIF_CRYPTED;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0) {
        entry.sizeKnown = true;
        if (!(entry.flags & (XADFIF_DIRECTORY | XADFIF_LINK)))
            entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
    }
    if (archive_entry_mtime_is_set(e)) {
        entry.mtime = archive_entry_mtime(e);
        long nanos = archive_entry_mtime_nsec(e);
        entry.mtimeNanos = nanos > 0 && nanos < 1000000000 ? static_cast<std::uint32_t>(nanos) : 0;
    }
    entry.mode = archive_entry_perm(e) & 07777;
    // A zisofs file in an ISO 9660 image stores no blocks of zeros at its
    // end, and libarchive's data of it ends with the last block stored:
    // what is missing up to its size is a hole. Any other short end of ISO
    // data is an error libarchive reports.
    const bool iso = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ISO9660;
    entry.sparse = archive_entry_sparse_count(e) > 0 || (iso && type == AE_IFREG);
    directory.Add(entry, raw, legacy, raw, link, linkRaw);
}

class LibarchiveReader : public ArchiveReader {
public:
    LibarchiveReader(Source& source, const Password& password, LibarchiveStream::Formats formats,
                     BytePatches patches)
        : source_(source), password_(password), formats_(formats), patches_(std::move(patches))
    {
    }

    LONG List()
    {
        LONG result = Reopen();
        if (result != XADERR_OK)
            return result;
        for (;;) {
            archive_entry* e = nullptr;
            result = NextHeader(&e);
            if (result == kEnd)
                break;
            if (result != XADERR_OK) {
                if (directory_.entries.empty())
                    return result;
                directory_.archiveFlags |= XADAIF_DAMAGED;
                break;
            }
            if (directory_.entries.size() >= kMaxEntries)
                return XADERR_NOMEMORY;
            AddEntry(directory_, stream_->Handle(), e);
        }
        // The listing pass read to the end; the first Seek opens afresh.
        broken_ = true;
        return XADERR_OK;
    }

    LONG Seek(std::uint32_t number) override
    {
        if (number == 0 || number > directory_.entries.size())
            return XADERR_ENTRYNUMBER;
        if (!stream_ || broken_ || number < next_) {
            LONG result = Reopen();
            if (result != XADERR_OK)
                return result;
        }
        current_ = 0;
        while (next_ <= number) {
            archive_entry* e = nullptr;
            LONG result = NextHeader(&e);
            if (result != XADERR_OK) {
                broken_ = true;
                return result == kEnd ? XADERR_ILLEGALDATA : result;
            }
            if (next_ == number) {
                // A file that changed since it was listed counts differently.
                if (!Matches(directory_.entries[number - 1], e)) {
                    broken_ = true;
                    return XADERR_ILLEGALDATA;
                }
                encrypted_ = archive_entry_is_data_encrypted(e);
            }
            ++next_;
        }
        current_ = number;
        return XADERR_OK;
    }

    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override
    {
        if (current_ == 0 || broken_) {
            *error = XADERR_ILLEGALDATA;
            return -1;
        }
        bool fatal = false;
        int r = stream_->ReadBlock(data, size, offset, error, encrypted_, &fatal);
        if (r < 0) {
            broken_ = broken_ || fatal;
            current_ = 0;
        }
        return r;
    }

    // Takes a directory read from the archive by other means; each header
    // walked past is checked against it.
    void Adopt(Directory directory)
    {
        directory_ = std::move(directory);
        adopted_ = true;
        broken_ = true;
    }

private:
    static constexpr LONG kEnd = -1;

    bool Matches(const WorkerEntry& want, archive_entry* e) const
    {
        const char* path = archive_entry_pathname(e);
        std::string_view got = path ? path : "";
        if (!adopted_)
            return directory_.RawName(want) == got;
        // The name as we read it is shaped; libarchive's may not be.
        bool directory = (want.flags & XADFIF_DIRECTORY) != 0;
        if (got != directory_.Name(want) && ShapeName(std::string(got), directory) != directory_.Name(want))
            return false;
        return directory || !archive_entry_size_is_set(e) ||
               static_cast<std::uint64_t>(archive_entry_size(e)) == want.size;
    }

    LONG Reopen()
    {
        stream_.reset();
        source_.NewPass();
        stream_ = std::make_unique<LibarchiveStream>(source_, 0, source_.Size(), formats_, password_,
                                                     patches_.empty() ? nullptr : &patches_);
        next_ = 1;
        current_ = 0;
        broken_ = false;
        LONG result = stream_->Open();
        if (result != XADERR_OK) {
            broken_ = true;
            return result;
        }
        return XADERR_OK;
    }

    // XADERR_OK with the next header, kEnd at the end, or the error.
    LONG NextHeader(archive_entry** e)
    {
        for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
            int r = ReadNextHeader(stream_->Handle(), e);
            if (r == ARCHIVE_OK || r == ARCHIVE_WARN)
                return XADERR_OK;
            if (r == ARCHIVE_EOF)
                return kEnd;
            if (r != ARCHIVE_RETRY)
                return stream_->Error(XADERR_ILLEGALDATA, false);
        }
        return XADERR_ILLEGALDATA;
    }

    Source& source_;
    Password password_;
    LibarchiveStream::Formats formats_;
    BytePatches patches_;
    std::unique_ptr<LibarchiveStream> stream_;
    std::uint32_t next_ = 1;     // the entry that the next header read yields
    std::uint32_t current_ = 0;  // the entry positioned on, or 0
    bool encrypted_ = false;
    bool broken_ = true;
    bool adopted_ = false;  // the directory was not read through libarchive
};

bool RecogniseAny(const unsigned char*, std::size_t, std::uint64_t fileSize)
{
    return fileSize > 0;
}

template <std::size_t N>
bool StartsWith(const unsigned char* head, std::size_t length, const char (&magic)[N])
{
    return length >= N - 1 && std::memcmp(head, magic, N - 1) == 0;
}

bool RecogniseXar(const unsigned char* h, std::size_t n, std::uint64_t) { return StartsWith(h, n, "xar!"); }
bool RecogniseAr(const unsigned char* h, std::size_t n, std::uint64_t) { return StartsWith(h, n, "!<arch>\n"); }

template <LibarchiveStream::Formats formats>
std::unique_ptr<ArchiveReader> OpenAs(Source& source, const Password& password, LONG* error)
{
    return OpenWithLibarchive(source, password, formats, {}, error);
}

std::unique_ptr<ArchiveReader> OpenAny(Source& source, const Password& password, LONG* error)
{
    return OpenWithLibarchive(source, password, LibarchiveStream::Formats::Any, {}, error);
}

}  // namespace

std::unique_ptr<ArchiveReader> OpenWithLibarchive(Source& source, const Password& password,
                                                  LibarchiveStream::Formats formats, BytePatches patches,
                                                  LONG* error)
{
    auto reader = std::make_unique<LibarchiveReader>(source, password, formats, std::move(patches));
    *error = reader->List();
    if (*error != XADERR_OK)
        return nullptr;
    return reader;
}

std::unique_ptr<ArchiveReader> ReadWithLibarchive(Source& source, const Password& password,
                                                  LibarchiveStream::Formats formats, Directory directory)
{
    auto reader = std::make_unique<LibarchiveReader>(source, password, formats, BytePatches{});
    reader->Adopt(std::move(directory));
    return reader;
}

using Formats = LibarchiveStream::Formats;
const FormatClient kXarClient = {"xar", &RecogniseXar, &OpenAs<Formats::Xar>};
const FormatClient kArClient = {"ar", &RecogniseAr, &OpenAs<Formats::Ar>};
const FormatClient kLibarchiveClient = {"libarchive", &RecogniseAny, &OpenAny};

}  // namespace xad
