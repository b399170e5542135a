// MS-DOS date and time fields, as zip and LHA headers store them.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/dos_time.h is private to the archive library"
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

}  // namespace xad
