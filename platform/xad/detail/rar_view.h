// A RAR 1.5-4.x archive as it would be without encryption, in one volume:
// what libarchive's RAR reader is given to read. Its bytes are made as they
// are read, from a table of segments: rewritten headers (decrypted, without
// encryption flags and salts, a split file's pieces joined, sizes and check
// values made anew) and each file's data, decrypted from the archive.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar_view.h is private to the archive library"
#endif

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "xad/detail/rar_blocks.h"
#include "xad/detail/source.h"

namespace xad::rar {

class PlainView : public Source {
public:
    // The archive walked into `blocks`, over `under`; the files not
    // `withData` come without their data. `under` and `keys` (needed for
    // encrypted files with data) must outlive the view.
    static std::unique_ptr<PlainView> Make(Source& under, const Blocks& blocks, const std::vector<bool>& withData,
                                           KeyCache* keys);
    ~PlainView() override;

    // Where file `index` of the walk has its data in the view, and its
    // length (0 for a file without data).
    std::pair<std::uint64_t, std::uint64_t> DataOf(std::size_t index) const { return data_[index]; }

    struct Segment;

protected:
    ssize_t Produce(void* buffer, std::size_t length, std::uint64_t offset) override;

private:
    PlainView(Source& under, std::vector<Segment> segments, std::uint64_t size,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> data);
    bool ReadData(Segment& segment, std::uint64_t at, unsigned char* out, std::size_t length);
    bool ReadStream(const Segment& segment, std::uint64_t at, unsigned char* out, std::size_t length);
    bool Refill(Segment& segment, std::uint64_t at);

    Source& under_;
    std::vector<Segment> segments_;
    Segment* decrypted_ = nullptr;  // the one whose decrypted window is kept
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_;  // each file's, as DataOf gives it
};

// A file header as libarchive is to see it: no encryption, not solid, one
// piece of `packed` bytes.
std::vector<unsigned char> PlainFileHeader(const FileBlock& file, std::uint64_t packed);

}  // namespace xad::rar
