#include "xad/detail/source.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "posix/io.h"

namespace xad {
namespace {
constexpr unsigned kBlockShift = 16;  // 64 KiB blocks
}

bool PlainName(std::string_view name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Source::Source(int fd, proto::ProgressPage* progress, std::string name, int directory)
    : fd_(fd), name_(std::move(name)), directory_(directory), progress_(progress)
{
    struct stat st {};
    if (fd_ && fstat(fd_.get(), &st) == 0 && st.st_size > 0)
        size_ = static_cast<std::uint64_t>(st.st_size);
    NewPass();
}

Source::Source(Source& whole, std::uint64_t start)
    : whole_(&whole), window_(true), start_(start < whole.Size() ? start : whole.Size()),
      size_(whole.Size() - start_), progress_(nullptr)
{
}

Source::Source(std::uint64_t size, Source& under) : whole_(&under), size_(size), progress_(nullptr) {}

ssize_t Source::Produce(void* buffer, std::size_t length, std::uint64_t offset)
{
    return whole_->ReadAt(buffer, length, start_ + offset);
}

std::unique_ptr<Source> Source::OpenSibling(std::string_view name) const
{
    if (whole_)
        return whole_->OpenSibling(name);
    if (directory_ < 0 || !PlainName(name))
        return nullptr;
    // Non-blocking, so that a FIFO put there cannot stall the open; a link
    // is not followed, whatever it points at.
    const std::string terminated(name);
    posix::Fd fd(openat(directory_, terminated.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    return std::make_unique<Source>(fd.Release(), progress_, terminated, directory_);
}

std::vector<Volume> Source::Volumes() const
{
    if (!window_)
        return {Volume{0, size_, false}};
    // The volumes beneath, each cut to the part of it within the window;
    // those before it stay, empty, so that they keep their numbers.
    std::vector<Volume> volumes = whole_->Volumes();
    for (Volume& v : volumes) {
        const std::uint64_t from = std::max(v.start, start_);
        const std::uint64_t end = v.start + v.size;
        v.size = end > from ? end - from : 0;
        v.start = from - start_;
    }
    return volumes;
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
