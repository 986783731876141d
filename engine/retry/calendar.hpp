#pragma once
// Days and dates of the proleptic Gregorian calendar, counted from
// 1970-01-01: the calendar step behind UTC time stamps in audit texts and
// behind reading the HTTP dates of Retry-After answers.

#include <cstdint>

namespace velmora::retry {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The days from 1970-01-01 to that date, negative before it. Month 1..12, day 1..31
// (not checked against the month's length). A day count beyond 64 bits is held
// at the nearest end of the range.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The date `days` after 1970-01-01; the inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days) noexcept;

}  // namespace velmora::retry
