// Times as archive headers store them: MS-DOS date and time fields (zip,
// LHA) and Windows FILETIME (zip, LHA, 7z).
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/header_times.h is private to the archive library"
#endif

#include <cstdint>

namespace xad {

// MS-DOS times are local times; converting them goes through the time zone
// once per hour of the archive rather than once per entry.
class DosTimes {
public:
    // Seconds since 1970 of the local time that `date` and `time` give.
    std::int64_t Convert(std::uint16_t date, std::uint16_t time)
    {
        std::uint32_t key = (static_cast<std::uint32_t>(date) << 5) | (time >> 11);
        if (key != key_) {
            hour_ = HourOf(date, time);
            key_ = key;
        }
        return hour_ + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    }

private:
    static std::int64_t HourOf(std::uint16_t date, std::uint16_t time);

    std::uint32_t key_ = ~0u;
    std::int64_t hour_ = 0;
};

// 100 ns ticks since 1601-01-01 UTC, as Windows counts them.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01

struct UnixTime {
    std::int64_t seconds;
    std::uint32_t nanos;
};

inline UnixTime FromFileTime(std::uint64_t ticks)
{
    return {static_cast<std::int64_t>(ticks / 10000000) - static_cast<std::int64_t>(kFileTimeUnixEpoch / 10000000),
            static_cast<std::uint32_t>(ticks % 10000000) * 100};
}

}  // namespace xad
