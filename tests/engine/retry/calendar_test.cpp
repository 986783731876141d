/*
 * Checks the conversion between calendar dates and day numbers counted from 1970-01-01, in both
 * directions. Dates worked out by hand come first, then a comparison with std::chrono over many
 * years, then whole time stamps as format_utc writes them. The last test goes to the ends of the
 * 64-bit range, where chrono's year type cannot follow, and so relies on round trips and limits
 * instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/retry/calendar.hpp"
#include "engine/session/audit_text.hpp"

namespace velmora::retry {
namespace {

namespace chrono = std::chrono;

TEST(Calendar, KnownDays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(1970, 3, 1), 59);
    // 1970 and 1971 make 730 days, and 31 + 28 days lie before 29 February, together 789. The leap
    // day moves 1 March to 790.
    EXPECT_EQ(days_from_civil(1972, 2, 29), 789);
    EXPECT_EQ(days_from_civil(1972, 3, 1), 790);
    EXPECT_EQ(days_from_civil(2000, 2, 29), 11016);
    EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
    EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
    EXPECT_EQ(civil_from_days(789), (CivilDate{1972, 2, 29}));
}

// The standard library's calendar is an independent implementation of the same rules.
void expect_matches_chrono(std::int64_t d) {
    // chrono's years run from -32767 to 32767, so `d` must lie within them for the expected date
    // to mean anything. A failed ASSERT leaves only this helper; the calling loop goes on.
    const chrono::year_month_day ymd{chrono::sys_days{chrono::days{d}}};
    const auto year = static_cast<std::int64_t>(static_cast<int>(ymd.year()));
    const auto month = static_cast<unsigned>(ymd.month());
    const auto day = static_cast<unsigned>(ymd.day());
    ASSERT_EQ(days_from_civil(year, month, day), d) << year << "-" << month << "-" << day;
    ASSERT_EQ(civil_from_days(d), (CivilDate{year, month, day})) << d;
}

TEST(Calendar, AgreesWithChronoOverAWideRange) {
    // Every day of the years 1600 to 2600, then a stride through all the years the library can name.
    const auto first = static_cast<std::int64_t>(
        chrono::sys_days{chrono::year{1600} / 1 / 1}.time_since_epoch().count());
    const auto last = static_cast<std::int64_t>(
        chrono::sys_days{chrono::year{2600} / 12 / 31}.time_since_epoch().count());
    for (std::int64_t d = first; d <= last; ++d) expect_matches_chrono(d);
    const auto min = static_cast<std::int64_t>(
        chrono::sys_days{chrono::year::min() / 1 / 1}.time_since_epoch().count());
    const auto max = static_cast<std::int64_t>(
        chrono::sys_days{chrono::year::max() / 12 / 31}.time_since_epoch().count());
    // Steps of 997 sample about 24,000 of some 24 million days and need not land on the last one,
    // so the end is checked by itself.
    for (std::int64_t d = min; d <= max; d += 997) expect_matches_chrono(d);
    expect_matches_chrono(min);
    expect_matches_chrono(max);
}

TEST(Calendar, TimeStampsAgreeWithChrono) {
    std::uint64_t seconds = 0;
    // The sequence starts from 0 and wraps as unsigned arithmetic may, so each run tests the same
    // stamps.
    for (int i = 0; i < 200000; ++i) {
        // Spread over 1970 to about year 10800, with every second of the day reached.
        seconds = seconds * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t s = (seconds >> 11) % 278'000'000'000ull;
        const chrono::sys_seconds t{chrono::seconds{static_cast<std::int64_t>(s)}};
        const auto day = chrono::floor<chrono::days>(t);
        const chrono::year_month_day ymd{day};
        const chrono::hh_mm_ss hms{t - day};
        char want[48];
        // %04d is a minimum width: years from 10000 on print five digits, and format_utc must do
        // the same.
        std::snprintf(want, sizeof want, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                      static_cast<long long>(hms.seconds().count()));
        ASSERT_EQ(session::format_utc(s), want) << s;
    }
}

TEST(Calendar, ExtremesStayDefined) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A year this large needs far more days than 64 bits can count; the result stops at the end of
    // the range instead of wrapping.
    EXPECT_EQ(days_from_civil(kMax, 12, 31), kMax);
    EXPECT_EQ(days_from_civil(kMin, 1, 1), kMin);
    const CivilDate late = civil_from_days(kMax);
    const CivilDate early = civil_from_days(kMin);
    EXPECT_GT(late.year, 25'000'000'000'000'000);
    EXPECT_LT(early.year, -25'000'000'000'000'000);
    EXPECT_EQ(days_from_civil(late.year, late.month, late.day), kMax);
    EXPECT_EQ(days_from_civil(early.year, early.month, early.day), kMin);
}

}  // namespace
}  // namespace velmora::retry
