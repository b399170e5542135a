#include "posix/io.h"

#include <unistd.h>

namespace posix {

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, p, length); });
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;  // a write that makes no progress would loop forever
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, void* into, std::size_t length)
{
    auto* p = static_cast<unsigned char*>(into);
    while (length > 0) {
        const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, p, length); });
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t ReadAt(int fd, void* into, std::size_t length, std::uint64_t offset)
{
    auto* p = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done)); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace posix
