#include "xad/detail/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace xad {
namespace {
constexpr unsigned kBlockShift = 16;  // 64 KiB blocks
}

Source::Source(int fd, proto::ProgressPage* progress) : fd_(fd), progress_(progress)
{
    struct stat st {};
    if (fd_ && fstat(fd_.get(), &st) == 0 && st.st_size > 0)
        size_ = static_cast<std::uint64_t>(st.st_size);
    NewPass();
}

Source::Source(Source& whole, std::uint64_t start)
    : whole_(&whole), start_(start < whole.Size() ? start : whole.Size()), size_(whole.Size() - start_),
      progress_(nullptr)
{
}

Source::Source(std::uint64_t size, Source& under) : whole_(&under), size_(size), progress_(nullptr) {}

ssize_t Source::Produce(void* buffer, std::size_t length, std::uint64_t offset)
{
    return whole_->ReadAt(buffer, length, start_ + offset);
}

void Source::NewPass()
{
    if (whole_) {
        whole_->NewPass();
        return;
    }
    seen_.assign(((size_ >> kBlockShift) + 64) / 64, 0);
}

void Source::NoteRead(std::uint64_t offset, std::size_t length)
{
    if (length == 0)
        return;
    std::uint64_t first = offset >> kBlockShift;
    std::uint64_t last = (offset + length - 1) >> kBlockShift;
    bool fresh = false;
    for (std::uint64_t block = first; block <= last; ++block) {
        std::uint64_t word = block / 64;
        std::uint64_t bit = std::uint64_t{1} << (block % 64);
        if (word >= seen_.size())
            break;
        if (!(seen_[word] & bit)) {
            seen_[word] |= bit;
            fresh = true;
        }
    }
    if (fresh)
        proto::ReportProgress(progress_);
}

ssize_t Source::ReadAt(void* buffer, std::size_t length, std::uint64_t offset)
{
    if (offset >= size_)
        return 0;
    if (length > size_ - offset)
        length = static_cast<std::size_t>(size_ - offset);
    if (whole_)
        return Produce(buffer, length, offset);
    ssize_t done = posix::ReadAt(fd_.get(), buffer, length, offset);
    if (done < 0)
        return -1;
    NoteRead(offset, static_cast<std::size_t>(done));
    return done;
}

bool Source::ReadExact(void* buffer, std::size_t length, std::uint64_t offset)
{
    return ReadAt(buffer, length, offset) == static_cast<ssize_t>(length);
}

}  // namespace xad
