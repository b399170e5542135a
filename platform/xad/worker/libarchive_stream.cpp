#include "xad/detail/libarchive_stream.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

bool Mentions(const char* text, const char* word)
{
    if (!text)
        return false;
    std::size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, word, n) == 0)
            return true;
    }
    return false;
}

// Only decoders built into libarchive: the external-program fallbacks of
// some filters (lzop, lrzip, grzip) stay off, as does mtree, which reads the
// files it names from the disk.
void SupportAny(archive* a)
{
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_zip(a);
}

}  // namespace

int ReadNextHeader(archive* a, archive_entry** entry)
{
    errno = 0;
    return archive_read_next_header(a, entry);
}

LibarchiveStream::LibarchiveStream(Source& source, std::uint64_t start, std::uint64_t end,
                                   Formats formats, const Password& password, const BytePatches* patches)
    : source_(source),
      start_(start),
      end_(end < source.Size() ? end : source.Size()),
      position_(0),
      formats_(formats),
      password_(password),
      patches_(patches),
      buffer_(kReadBlock)
{
    if (start_ > end_)
        start_ = end_;
}

LibarchiveStream::~LibarchiveStream()
{
    if (archive_)
        archive_read_free(archive_);
}

LONG LibarchiveStream::Open()
{
    archive_ = archive_read_new();
    if (!archive_)
        return XADERR_NOMEMORY;
    switch (formats_) {
    case Formats::Any:
        SupportAny(archive_);
        break;
    case Formats::ZipStreaming:
        archive_read_support_format_zip_streamable(archive_);
        break;
    case Formats::Lha:
        archive_read_support_format_lha(archive_);
        break;
    case Formats::Rar:
        archive_read_support_format_rar(archive_);
        break;
    case Formats::Rar5:
        archive_read_support_format_rar5(archive_);
        break;
    case Formats::SevenZip:
        archive_read_support_format_7zip(archive_);
        break;
    case Formats::Cab:
        archive_read_support_format_cab(archive_);
        break;
    case Formats::Xar:
        archive_read_support_format_xar(archive_);
        break;
    case Formats::Ar:
        archive_read_support_format_ar(archive_);
        break;
    }
    if (formats_ != Formats::Any)
        archive_read_support_filter_none(archive_);
    // LHA names without a stated character set are read as CP932 by
    // default, and a name that is not valid CP932 stops the reading. The
    // archivers of this platform wrote ISO 8859-1, and any byte is valid
    // there.
    if (formats_ == Formats::Any || formats_ == Formats::Lha)
        archive_read_set_format_option(archive_, "lha", "hdrcharset", "ISO-8859-1");
    if (password_.given)
        archive_read_add_passphrase(archive_, password_.text.c_str());
    archive_read_set_callback_data(archive_, this);
    archive_read_set_read_callback(archive_, &ReadCallback);
    archive_read_set_skip_callback(archive_, &SkipCallback);
    archive_read_set_seek_callback(archive_, &SeekCallback);
    if (archive_read_open1(archive_) != ARCHIVE_OK)
        return Error(XADERR_FILETYPE, false);
    return XADERR_OK;
}

int LibarchiveStream::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error,
                                bool encrypted, bool* fatal)
{
    la_int64_t at = 0;
    int r = archive_read_data_block(archive_, data, size, &at);
    if (r == ARCHIVE_EOF)
        return 0;
    if (r != ARCHIVE_OK || at < 0) {
        *error = Error(XADERR_DECRUNCH, encrypted);
        if (fatal)
            *fatal = r == ARCHIVE_FATAL;
        return -1;
    }
    *offset = static_cast<std::uint64_t>(at);
    source_.NoteOutput();
    return 1;
}

LONG LibarchiveStream::Error(LONG fallback, bool encrypted) const
{
    if (readFailed_)
        return XADERR_INPUT;
    const char* text = archive_ ? archive_error_string(archive_) : nullptr;
    int number = archive_ ? archive_errno(archive_) : 0;
    if (number == ENOMEM)
        return XADERR_NOMEMORY;
    if (Mentions(text, "passphrase") || Mentions(text, "password"))
        return XADERR_PASSWORD;
    if (Mentions(text, "encrypt"))
        return password_.none() ? XADERR_PASSWORD : XADERR_NOTSUPPORTED;
    if (Mentions(text, "unrecognized archive format"))
        return XADERR_FILETYPE;
    if (Mentions(text, "unsupported") || Mentions(text, "not supported") || Mentions(text, "unknown codec"))
        return XADERR_NOTSUPPORTED;
    // Data that fails to decode with a password may owe it to a wrong
    // password that passed the format's short check.
    if (encrypted)
        return XADERR_PASSWORD;
    if (Mentions(text, "crc") || Mentions(text, "checksum"))
        return XADERR_CHECKSUM;
    return fallback;
}

la_ssize_t LibarchiveStream::ReadCallback(archive*, void* self, const void** buffer)
{
    auto* s = static_cast<LibarchiveStream*>(self);
    std::uint64_t length = s->end_ - s->start_;
    if (s->position_ >= length) {
        *buffer = s->buffer_.data();
        return 0;
    }
    std::size_t want = s->buffer_.size();
    if (want > length - s->position_)
        want = static_cast<std::size_t>(length - s->position_);
    ssize_t n = s->source_.ReadAt(s->buffer_.data(), want, s->start_ + s->position_);
    if (n < 0) {
        s->readFailed_ = true;
        return ARCHIVE_FATAL;
    }
    std::uint64_t from = s->start_ + s->position_;
    if (s->patches_) {
        auto it = std::lower_bound(s->patches_->begin(), s->patches_->end(), std::make_pair(from, static_cast<unsigned char>(0)));
        for (; it != s->patches_->end() && it->first < from + static_cast<std::uint64_t>(n); ++it)
            s->buffer_[static_cast<std::size_t>(it->first - from)] = it->second;
    }
    s->position_ += static_cast<std::uint64_t>(n);
    *buffer = s->buffer_.data();
    return n;
}

la_int64_t LibarchiveStream::SkipCallback(archive*, void* self, la_int64_t request)
{
    auto* s = static_cast<LibarchiveStream*>(self);
    std::uint64_t length = s->end_ - s->start_;
    if (request <= 0)
        return 0;
    std::uint64_t room = length - s->position_;
    std::uint64_t skip = static_cast<std::uint64_t>(request) < room ? static_cast<std::uint64_t>(request) : room;
    s->position_ += skip;
    return static_cast<la_int64_t>(skip);
}

la_int64_t LibarchiveStream::SeekCallback(archive*, void* self, la_int64_t offset, int whence)
{
    auto* s = static_cast<LibarchiveStream*>(self);
    auto length = static_cast<la_int64_t>(s->end_ - s->start_);
    la_int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<la_int64_t>(s->position_);
    else if (whence == SEEK_END)
        base = length;
    la_int64_t target = base + offset;
    if (target < 0 || target > length)
        return ARCHIVE_FATAL;
    s->position_ = static_cast<std::uint64_t>(target);
    return target;
}

}  // namespace xad
