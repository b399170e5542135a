// A fuzz target over one format client of the worker, in process: the
// input is the archive; its directory is read, then each entry's data, with
// a bound on the bytes taken.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "posix/io.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace fuzz {

constexpr std::uint32_t kMaxEntriesRead = 256;
constexpr std::uint64_t kMaxBytesRead = 8u << 20;  // of all entries together

inline void UseUtf8Locale()
{
    // As the worker does: libarchive converts names to the locale's set.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "C.utf8");
}

// The directory's texts all lie within its text block.
inline void CheckDirectory(const xad::Directory& directory)
{
    for (const xad::WorkerEntry& e : directory.entries) {
        std::uint64_t end = e.text + std::uint64_t{e.nameLength} + e.linkLength + e.linkRawLength +
                            (e.rawIsName ? 0 : e.rawLength);
        Check(end <= directory.text.size(), "an entry's texts outside the text block");
        std::string all(directory.Name(e));
        all += directory.Link(e);
        all += directory.RawName(e);
        all += directory.LinkRaw(e);
        Check(all.size() < (1u << 30), "texts beyond reason");
    }
}

// Reads the entry's blocks until its end, an error or `*budget` runs out.
inline void ReadData(xad::ArchiveReader& reader, std::uint32_t number, std::uint64_t* budget)
{
    if (reader.Seek(number) != XADERR_OK)
        return;
    std::uint64_t next = 0;
    unsigned char sum = 0;
    while (*budget > 0) {
        const void* block = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;
        LONG error = XADERR_OK;
        int r = reader.ReadBlock(&block, &size, &offset, &error);
        if (r < 0)
            Check(error != XADERR_OK, "a failed read without its error");
        if (r <= 0)
            return;
        Check(offset >= next, "a block before the one read last");
        Check(size == 0 || block != nullptr, "a block without its bytes");
        // Every byte handed out is read, so that a block past its buffer shows.
        const auto* bytes = static_cast<const unsigned char*>(block);
        for (std::size_t i = 0; i < size; ++i)
            sum = static_cast<unsigned char>(sum + bytes[i]);
        next = offset + size;
        *budget -= size < *budget ? size : *budget;
    }
    (void)sum;
}

// The directory's texts checked, then each entry's data read, within the
// bounds on entries and bytes.
inline void ReadEntries(xad::ArchiveReader& reader)
{
    CheckDirectory(reader.Entries());
    std::uint64_t budget = kMaxBytesRead;
    const auto entries = static_cast<std::uint32_t>(reader.Entries().entries.size());
    for (std::uint32_t n = 1; n <= entries && n <= kMaxEntriesRead && budget > 0; ++n)
        ReadData(reader, n, &budget);
}

// The password of the encrypted archives among the seeds.
inline xad::Password SeedPassword()
{
    return xad::Password{true, "password"};
}

// Opens the archive, reads its directory and the data of its entries;
// whether any entry is encrypted.
inline bool ReadArchive(const xad::FormatClient& client, int fd, const xad::Password& password)
{
    xad::Source source(fd, nullptr);
    LONG error = XADERR_OK;
    std::unique_ptr<xad::ArchiveReader> reader = client.open(source, password, &error);
    Check(!reader == (error != XADERR_OK), "an open whose reader and error disagree");
    if (!reader)
        return error == XADERR_PASSWORD;
    const xad::Directory& directory = reader->Entries();
    CheckDirectory(directory);
    bool encrypted = false;
    std::uint64_t budget = kMaxBytesRead;
    std::uint32_t count = static_cast<std::uint32_t>(directory.entries.size());
    for (std::uint32_t n = 1; n <= count && n <= kMaxEntriesRead && budget > 0; ++n) {
        encrypted = encrypted || (directory.entries[n - 1].flags & XADFIF_CRYPTED) != 0;
        ReadData(*reader, n, &budget);
    }
    return encrypted;
}

// The whole run over one input with one client: without a password, and
// again with the seeds' one when anything is encrypted.
inline int ReadWithClient(const xad::FormatClient& client, const std::uint8_t* data, std::size_t size)
{
    static const bool locale = (UseUtf8Locale(), true);
    (void)locale;
    unsigned char head[4096];
    std::size_t headLength = size < sizeof head ? size : sizeof head;
    std::copy(data, data + headLength, head);
    if (!client.recognise(head, headLength, size))
        return -1;
    int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    Check(fd >= 0, "memfd_create");
    Check(posix::WriteAll(fd, data, size), "writing the archive");
    int again = dup(fd);
    Check(again >= 0, "dup");
    if (ReadArchive(client, fd, xad::Password{}))
        (void)ReadArchive(client, again, SeedPassword());
    else
        close(again);
    return 0;
}

}  // namespace fuzz

#define QBX_READER_TARGET(client)                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)  \
    {                                                                                  \
        return fuzz::ReadWithClient(client, data, size);                               \
    }
