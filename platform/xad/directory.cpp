#include "xad/detail/directory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace xad {

bool DirectoryBuilder::Start(const proto::DirectoryHeader& summary, std::shared_ptr<LibraryDirectory> reuse)
{
    // Every record has its header, every text a terminator.
    failed_ = summary.count > summary.recordBytes / sizeof(proto::DirectoryRecord) ||
              summary.textBytes > summary.recordBytes || summary.links > summary.count;
    if (failed_)
        return true;  // Finish reports it
    const std::size_t count = summary.count;
    const auto textSize = static_cast<std::size_t>(summary.textBytes + count + summary.links);
    // Blocks much larger than needed are let go rather than kept alive.
    const auto fits = [](std::size_t room, std::size_t need) { return room >= need && room / 2 <= need; };
    if (reuse && reuse.use_count() == 1 && fits(reuse->entryRoom, count) && fits(reuse->textRoom, textSize)) {
        directory_ = std::move(reuse);
    } else {
        reuse.reset();
        directory_ = std::make_shared<LibraryDirectory>();
        directory_->entries.reset(new (std::nothrow) xadFileInfo[std::max<std::size_t>(count, 1)]);
        directory_->text.reset(new (std::nothrow) char[std::max<std::size_t>(textSize, 1)]);
        if (!directory_->entries || !directory_->text)
            return false;
        directory_->entryRoom = count;
        directory_->textRoom = textSize;
    }
    directory_->count = summary.count;
    directory_->archiveFlags = summary.archiveFlags;
    recordBytes_ = summary.recordBytes;
    fed_ = 0;
    done_ = 0;
    text_ = directory_->text.get();
    textEnd_ = text_ + textSize;
    carry_.clear();
    return true;
}

void DirectoryBuilder::Take(const proto::DirectoryRecord& record, const unsigned char* texts)
{
    const std::size_t name = record.nameLength;
    const std::size_t link = record.linkLength;
    xadFileInfo& info = directory_->entries[done_];
    info.xfi_Next = done_ + 1 < directory_->count ? &directory_->entries[done_ + 1] : nullptr;
    info.xfi_EntryNumber = done_ + 1;
    info.xfi_Flags = record.flags;
    info.xfi_Protection = record.mode & 07777;
    info.xfi_Size = record.size;
    info.xfi_ModTime = record.mtime;
    // Names end at an embedded NUL, as every C string does.
    info.xfi_FileName = text_;
    std::memcpy(text_, texts, name);
    text_[name] = '\0';
    text_ += name + 1;
    if (link > 0) {
        info.xfi_LinkName = text_;
        std::memcpy(text_, texts + name, link);
        text_[link] = '\0';
        text_ += link + 1;
    } else {
        info.xfi_LinkName = nullptr;
    }
    ++done_;
}

bool DirectoryBuilder::Feed(const unsigned char* bytes, std::size_t length)
{
    if (failed_ || !directory_)
        return false;
    fed_ += length;
    if (fed_ > recordBytes_)
        return !(failed_ = true);
    proto::DirectoryRecord record;
    // The bytes a record needs, or 0 when its texts would run past the
    // room the summary announced.
    auto need = [&](const proto::DirectoryRecord& r) -> std::size_t {
        const std::size_t texts = static_cast<std::size_t>(r.nameLength) + r.linkLength;
        const std::size_t room = static_cast<std::size_t>(textEnd_ - text_);
        if (done_ >= directory_->count || r.nameLength >= room || texts + 1 + (r.linkLength ? 1 : 0) > room)
            return 0;
        return sizeof r + texts;
    };
    while (length > 0) {
        if (carry_.empty() && length >= sizeof record) {
            std::memcpy(&record, bytes, sizeof record);
            const std::size_t whole = need(record);
            if (whole == 0)
                return !(failed_ = true);
            if (length >= whole) {
                Take(record, bytes + sizeof record);
                bytes += whole;
                length -= whole;
                continue;
            }
        }
        // A record split between packets is gathered first: its header,
        // then its texts.
        if (carry_.size() < sizeof record) {
            const std::size_t take = std::min(length, sizeof record - carry_.size());
            carry_.insert(carry_.end(), bytes, bytes + take);
            bytes += take;
            length -= take;
            if (carry_.size() < sizeof record)
                continue;
        }
        std::memcpy(&record, carry_.data(), sizeof record);
        const std::size_t whole = need(record);
        if (whole == 0)
            return !(failed_ = true);
        const std::size_t take = std::min(length, whole - carry_.size());
        carry_.insert(carry_.end(), bytes, bytes + take);
        bytes += take;
        length -= take;
        if (carry_.size() == whole) {
            Take(record, carry_.data() + sizeof record);
            carry_.clear();
        }
    }
    return true;
}

std::shared_ptr<LibraryDirectory> DirectoryBuilder::Finish()
{
    if (failed_ || !directory_ || done_ != directory_->count || !carry_.empty() || fed_ != recordBytes_ ||
        text_ != textEnd_)
        return nullptr;
    return std::move(directory_);
}

}  // namespace xad
