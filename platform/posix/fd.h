// The one owner of a file descriptor: closed when the owner goes, on every
// path.
#pragma once

#include <unistd.h>

#include <utility>

namespace posix {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    explicit operator bool() const { return ok(); }

    // Gives the descriptor up to the caller, who closes it.
    int Release() { return std::exchange(fd_, -1); }
    // Closes what is held and takes `fd` instead.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0 && fd_ != fd)
            (void)::close(fd_);  // a descriptor given up; Close() reports
        fd_ = fd;
    }
    // Closes now: false when the close failed, which for a written file
    // means its data may not have reached the disk.
    bool Close()
    {
        if (fd_ < 0)
            return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace posix
