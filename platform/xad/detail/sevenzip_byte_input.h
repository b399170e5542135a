// The bytes of a coder's input one at a time, for the coders that take
// them so (BCJ2, PPMd), through a buffer of their own.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/sevenzip_byte_input.h is private to the archive library"
#endif

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "xad/xadmaster.h"
#include "xad/detail/sevenzip_coders.h"

namespace xad::sevenzip {

class ByteInput {
public:
    ByteInput(std::unique_ptr<Stream> stream, std::size_t bufferSize)
        : stream_(std::move(stream)), buffer_(bufferSize) {}

    static constexpr int kEnd = -1;
    static constexpr int kFailed = -2;

    // The next byte; kEnd at the input's end, kFailed with *error set after
    // a failed read (and at every later call).
    int Next(LONG* error)
    {
        if (at_ < end_)
            return buffer_[at_++];
        return Refill(error);
    }

private:
    int Refill(LONG* error)
    {
        if (failed_ == XADERR_OK) {
            long n = stream_->Read(buffer_.data(), buffer_.size(), &failed_);
            if (n >= 0) {
                failed_ = XADERR_OK;
                at_ = 0;
                end_ = static_cast<std::size_t>(n);
                return n == 0 ? kEnd : buffer_[at_++];
            }
            if (failed_ == XADERR_OK)
                failed_ = XADERR_ILLEGALDATA;
        }
        *error = failed_;
        return kFailed;
    }

    std::unique_ptr<Stream> stream_;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    LONG failed_ = XADERR_OK;
};

}  // namespace xad::sevenzip
