// Whole reads and writes over system calls that may stop short or be
// interrupted by a signal.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace posix {

// Calls `call` again for as long as it fails with EINTR; returns its last
// result. For calls that answer -1 and set errno on failure.
template <typename Call>
auto RetryOnInterrupt(Call&& call)
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Writes every byte; false at the first error (errno tells which).
bool WriteAll(int fd, const void* data, std::size_t length);
inline bool WriteAll(int fd, std::string_view bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads exactly `length` bytes; false at an error or an early end.
bool ReadExactly(int fd, void* into, std::size_t length);

// Reads up to `length` bytes at `offset`, stopping early only at the end of
// the file: the bytes read, or -1 at an error.
ssize_t ReadAt(int fd, void* into, std::size_t length, std::uint64_t offset);

}  // namespace posix
