#include "engine/retry/calendar.hpp"

#include <limits>

namespace velmora::retry {
namespace {

// Eras of 400 years (146097 days) that begin on 1 March of a year divisible by
// 400, so that the leap day ends each year; 719468 days lie between 0000-03-01
// and 1970-01-01. The steps run in 128 bits so that no year or day count can
// overflow them.
using Wide = __int128;
constexpr Wide kEraDays = 146097;
constexpr Wide kEpochShift = 719468;

constexpr Wide floor_div(Wide a, Wide b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

constexpr std::int64_t saturated(Wide v) noexcept {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    const Wide y = month <= 2 ? Wide{year} - 1 : Wide{year};
    const Wide era = floor_div(y, 400);
    const Wide year_of_era = y - era * 400;  // 0..399
    const Wide m = month > 2 ? Wide{month} - 3 : Wide{month} + 9;
    const Wide day_of_year = (153 * m + 2) / 5 + Wide{day} - 1;  // from 1 March
    const Wide day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return saturated(era * kEraDays + day_of_era - kEpochShift);
}

CivilDate civil_from_days(std::int64_t days) noexcept {
    const Wide z = Wide{days} + kEpochShift;
    const Wide era = floor_div(z, kEraDays);
    const Wide day_of_era = z - era * kEraDays;  // 0..146096
    const Wide year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const Wide day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const Wide mp = (5 * day_of_year + 2) / 153;  // month from March, 0..11
    const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {saturated(year_of_era + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

}  // namespace velmora::retry
