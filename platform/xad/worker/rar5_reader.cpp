#include "xad/detail/rar5_reader.h"

#include <zlib.h>

#include <algorithm>

#include "xad/xadmaster.h"

namespace xad::rar5 {

Reader::Reader(std::unique_ptr<KeyRing> ring, std::unique_ptr<Source> view, std::unique_ptr<ArchiveReader> inner,
               Directory directory, std::vector<EntryCheck> checks)
    : ring_(std::move(ring)), view_(std::move(view)), inner_(std::move(inner)), checks_(std::move(checks))
{
    directory_ = std::move(directory);
}

Reader::~Reader() = default;

LONG Reader::Seek(std::uint32_t number)
{
    current_ = nullptr;
    if (number == 0 || number > checks_.size())
        return XADERR_ENTRYNUMBER;
    const WorkerEntry& entry = directory_.entries[number - 1];
    if (entry.refusal != XADERR_OK)
        return entry.refusal;
    const EntryCheck& check = checks_[number - 1];
    if (check.inner == 0)
        return XADERR_ILLEGALDATA;
    LONG result = inner_->Seek(check.inner);
    if (result != XADERR_OK)
        return Failure(check, result);
    current_ = &check;
    crc_ = 0;
    blake2_ = Blake2sp();
    next_ = 0;
    return XADERR_OK;
}

int Reader::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (!current_) {
        *error = XADERR_ILLEGALDATA;
        return -1;
    }
    int r = inner_->ReadBlock(data, size, offset, error);
    if (r < 0) {
        *error = Failure(*current_, *error);
        current_ = nullptr;
        return r;
    }
    if (r > 0) {
        // A gap between blocks is a hole of zeros.
        static const unsigned char zeros[4096] = {};
        while (next_ < *offset) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, *offset - next_));
            Hash(zeros, n);
            next_ += n;
        }
        Hash(static_cast<const unsigned char*>(*data), *size);
        next_ = *offset + *size;
        return 1;
    }
    bool right = Verify();
    const EntryCheck& check = *current_;
    current_ = nullptr;
    if (!right) {
        *error = Failure(check, XADERR_CHECKSUM);
        return -1;
    }
    return 0;
}

void Reader::Hash(const unsigned char* data, std::size_t size)
{
    if (current_->hasCrc) {
        for (std::size_t done = 0; done < size;) {
            auto n = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
            crc_ = static_cast<std::uint32_t>(crc32(crc_, data + done, n));
            done += n;
        }
    }
    if (current_->hasBlake2)
        blake2_.Update(data, size);
}

bool Reader::Verify()
{
    const EntryCheck& check = *current_;
    if (check.hasCrc && (check.mac ? MacCrc32(*check.mac, crc_) : crc_) != check.crc)
        return false;
    if (check.hasBlake2) {
        Blake2Digest digest = blake2_.Final();
        if ((check.mac ? MacBlake2(*check.mac, digest) : digest) != check.blake2)
            return false;
    }
    return true;
}

// Bytes decrypted with a wrong password that nothing checked fail to
// decode, or decode to the wrong checksum, as damaged ones do.
LONG Reader::Failure(const EntryCheck& check, LONG error)
{
    if (!check.encrypted || check.passwordChecked || error == XADERR_INPUT || error == XADERR_NOMEMORY)
        return error;
    return XADERR_PASSWORD;
}

}  // namespace xad::rar5
