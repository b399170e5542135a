#include "xad/detail/header_times.h"

#include <ctime>

namespace xad {

std::int64_t DosTimes::HourOf(std::uint16_t date, std::uint16_t time)
{
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace xad
