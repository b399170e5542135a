// The RAR 5 client's reader: entries decoded by libarchive (over the
// archive, or over its view without encryption), their CRC-32 and BLAKE2sp
// checked here, MAC'd where the file's encryption says so.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_reader.h is private to the archive library"
#endif

#include <cstdint>
#include <memory>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/detail/rar5_blake2.h"
#include "xad/detail/rar5_crypt.h"

namespace xad::rar5 {

// What one entry's decoded bytes are checked against.
struct EntryCheck {
    std::uint32_t inner = 0;  // its number in libarchive's reading, 0: none
    bool hasCrc = false;
    std::uint32_t crc = 0;
    bool hasBlake2 = false;
    Blake2Digest blake2{};
    const Keys* mac = nullptr;   // the checksums are MACs of these keys
    bool encrypted = false;
    bool passwordChecked = false;  // a check value or the headers' CRCs said it is right
};

class Reader : public ArchiveReader {
public:
    // `inner` reads `view` (or the archive itself when view is null) with
    // the keys of `ring`; `directory` and `checks` are in step.
    Reader(std::unique_ptr<KeyRing> ring, std::unique_ptr<Source> view, std::unique_ptr<ArchiveReader> inner,
           Directory directory, std::vector<EntryCheck> checks);
    ~Reader() override;

    LONG Seek(std::uint32_t number) override;
    bool NeedsCrcCheck(std::uint32_t) override { return false; }  // ReadBlock checks
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    void Hash(const unsigned char* data, std::size_t size);
    bool Verify();
    static LONG Failure(const EntryCheck& check, LONG error);

    // In this order: the view reads with the ring's keys, the inner reader
    // reads the view.
    std::unique_ptr<KeyRing> ring_;
    std::unique_ptr<Source> view_;
    std::unique_ptr<ArchiveReader> inner_;
    std::vector<EntryCheck> checks_;
    const EntryCheck* current_ = nullptr;
    std::uint32_t crc_ = 0;
    Blake2sp blake2_;
    std::uint64_t next_ = 0;
};

// Opens a RAR 5 archive, deriving keys of at most 2^maxKdfLog iterations
// (rar5_client.cpp).
std::unique_ptr<ArchiveReader> OpenArchive(Source& source, const Password& password, unsigned maxKdfLog,
                                           LONG* error);

}  // namespace xad::rar5
