// A RAR 5 archive as it would be without encryption and in one volume, for
// libarchive's RAR 5 reader: rewritten headers kept here, data read from
// the archive and decrypted as it is read.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_view.h is private to the archive library"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "xad/detail/rar5_crypt.h"
#include "xad/detail/clients.h"
#include "xad/detail/source.h"

namespace xad::rar5 {

// What the view holds, put together in order.
class ViewLayout {
public:
    void AddHeader(const std::string& bytes);
    // `length` bytes of the archive at `from`, decrypted with `keys` from
    // `iv` where keys is given; `readable` false: reading them fails.
    void AddData(std::uint64_t from, std::uint64_t length, const Keys* keys, const crypto::AesBlock& iv,
                 bool readable = true);
    std::uint64_t Size() const { return size_; }
    std::uint64_t HeaderBytes() const { return headers_.size(); }

private:
    friend class View;
    struct Segment {
        std::uint64_t at = 0;  // where it begins in the view
        std::uint64_t length = 0;
        std::uint64_t from = 0;  // in the headers kept, or in the archive
        enum class Kind { kHeader, kPlain, kEncrypted, kUnreadable } kind = Kind::kHeader;
        const Keys* keys = nullptr;
        crypto::AesBlock iv{};
    };
    std::string headers_;
    std::vector<Segment> segments_;
    std::uint64_t size_ = 0;
};

class View : public Source {
public:
    View(Source& archive, ViewLayout layout);

protected:
    ssize_t Produce(void* buffer, std::size_t length, std::uint64_t offset) override;

private:
    ssize_t Decrypt(const ViewLayout::Segment& segment, unsigned char* out, std::size_t length,
                    std::uint64_t offset);

    Source& archive_;
    ViewLayout layout_;
    std::vector<unsigned char> scratch_;
};

}  // namespace xad::rar5
