#include "xad/detail/directory.h"

#include <cstring>
#include <new>

#include "xad/detail/protocol.h"

namespace xad {

std::shared_ptr<LibraryDirectory> BuildDirectory(const unsigned char* records, std::size_t recordBytes,
                                                 std::uint32_t count, std::uint64_t textBytes,
                                                 std::uint32_t archiveFlags)
{
    // Every record has its header, every text a terminator.
    if (count > recordBytes / sizeof(proto::DirectoryRecord) || textBytes > recordBytes)
        return nullptr;
    // The text block's exact size: every name and link target with its
    // terminator.
    std::size_t textSize = 0;
    for (std::size_t at = 0, i = 0; i < count; ++i) {
        proto::DirectoryRecord record;
        if (recordBytes - at < sizeof record)
            return nullptr;
        std::memcpy(&record, records + at, sizeof record);
        std::size_t lengths = static_cast<std::size_t>(record.nameLength) + record.linkLength;
        if (lengths > recordBytes - at - sizeof record)
            return nullptr;
        at += sizeof record + lengths;
        textSize += record.nameLength + 1 + (record.linkLength ? record.linkLength + 1 : 0);
    }
    (void)textBytes;  // the count above is the one that is checked
    auto directory = std::make_shared<LibraryDirectory>();
    directory->entries.reset(new (std::nothrow) xadFileInfo[count ? count : 1]);
    directory->text.reset(new (std::nothrow) char[textSize ? textSize : 1]);
    if (!directory->entries || !directory->text)
        return nullptr;
    directory->count = count;
    directory->archiveFlags = archiveFlags;

    char* text = directory->text.get();
    char* textEnd = text + textSize;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        proto::DirectoryRecord record;
        if (recordBytes - at < sizeof record)
            return nullptr;
        std::memcpy(&record, records + at, sizeof record);
        at += sizeof record;
        std::size_t name = record.nameLength;
        std::size_t link = record.linkLength;
        if (name > recordBytes - at || link > recordBytes - at - name ||
            static_cast<std::size_t>(textEnd - text) < name + 1 + (link ? link + 1 : 0))
            return nullptr;
        xadFileInfo& info = directory->entries[i];
        info.xfi_Next = i + 1 < count ? &directory->entries[i + 1] : nullptr;
        info.xfi_EntryNumber = i + 1;
        info.xfi_Flags = record.flags;
        info.xfi_Protection = record.mode & 07777;
        info.xfi_Size = record.size;
        info.xfi_ModTime = record.mtime;
        // Names end at an embedded NUL, as every C string does.
        info.xfi_FileName = text;
        std::memcpy(text, records + at, name);
        text[name] = '\0';
        text += name + 1;
        at += name;
        if (link > 0) {
            info.xfi_LinkName = text;
            std::memcpy(text, records + at, link);
            text[link] = '\0';
            text += link + 1;
            at += link;
        } else {
            info.xfi_LinkName = nullptr;
        }
    }
    if (at != recordBytes)
        return nullptr;
    return directory;
}

}  // namespace xad
