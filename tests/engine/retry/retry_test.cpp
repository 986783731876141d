/*
 * Checks how long to wait before trying again: a Retry-After value is parsed into a duration, the
 * status code decides whether it counts, and random jitter spreads the waits. The parser and the
 * jitter are handed the current time, so their results can be repeated; retry_after_delay is
 * called without one and is mostly held to bounds.
 */
#include "engine/retry/retry.hpp"

#include <gtest/gtest.h>

namespace velmora::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const auto kNow = std::chrono::system_clock::time_point(seconds(1700000000));  // 2023-11-14 22:13:20 UTC

TEST(RetryAfter, ReadsSecondsAndHttpDates) {
    struct Case {
        std::string_view value;
        // nullopt means that the value cannot be used; zero means no wait, which is what negative
        // numbers and past dates give.
        std::optional<Duration> expected;
    } cases[] = {
        {"120", seconds(120)},
        {"  +7 ", seconds(7)},
        {"-5", Duration::zero()},
        {"0", Duration::zero()},
        {"5s", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"Tue, 14 Nov 2023 22:15:20 GMT", seconds(120)},
        {"whatever, 14 Nov 2023 22:15:20 GMT", seconds(120)},  // the weekday is not checked
        {"Tue, 14 Nov 2023 22:13:19 GMT", Duration::zero()},    // in the past
        {"Tue, 14 nov 2023 22:15:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:15 GMT", std::nullopt},
        {"Tue 14 Nov 2023 22:15:20 GMT", std::nullopt},
        {"Tue, 32 Nov 2023 22:15:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 24:15:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:15:60 GMT", seconds(160)},
        {"Tue, 14 Nov 1969 22:15:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:15:20 UTC", std::nullopt},
    };
    // Dates are measured from 22:13:20, so 22:15:20 is 120 seconds away. Second 60 runs on into
    // 22:16:00, which gives 160.
    for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value, kNow), c.expected) << c.value;
}

TEST(RetryAfter, DelaysOnlyFor503And429WithinTheirBounds) {
    // Repeated because the delay is random: 120 seconds grow by less than half, to below 180. A
    // negative value is first raised to one second and so ends below 1.5.
    for (int i = 0; i < 200; ++i) {
        const auto d = retry_after_delay(503, "120");
        ASSERT_TRUE(d);
        EXPECT_GE(*d, seconds(120));
        EXPECT_LT(*d, seconds(180));
        const auto small = retry_after_delay(429, "-3");
        EXPECT_GE(*small, seconds(1));
        EXPECT_LT(*small, 1500ms);
    }
    // The cap of 900 seconds also holds after jitter, so this result is exact.
    EXPECT_EQ(retry_after_delay(503, "5000"), Duration(seconds(900)));
    EXPECT_FALSE(retry_after_delay(500, "10"));
    EXPECT_FALSE(retry_after_delay(200, "10"));
    EXPECT_FALSE(retry_after_delay(429, std::nullopt));
    EXPECT_FALSE(retry_after_delay(503, "soon"));
}

TEST(Jitter, IsSeededOnceStaysInRangeAndAdvancesOnZero) {
    std::uint64_t state = 0;
    EXPECT_EQ(jitter(Duration::zero(), state, kNow, 42), Duration::zero());
    const std::uint64_t seeded = state;
    EXPECT_NE(seeded, 0u);
    EXPECT_EQ(jitter(Duration::zero(), state, kNow, 42), Duration::zero());
    EXPECT_NE(state, seeded);  // even a zero jitter advances the generator
    // Same seed, same draws.
    std::uint64_t a = 0, b = 0;
    // A state of 0 is not yet seeded; both states take the same seed on the first draw and must
    // then stay in step.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(jitter(seconds(10), a, kNow, 7), jitter(seconds(10), b, kNow, 7));
    double sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const Duration d = jitter(seconds(1), state, kNow, 42);
        ASSERT_GE(d, Duration::zero());
        ASSERT_LT(d, seconds(1));
        sum += std::chrono::duration<double>(d).count();
    }
    // The mean of 100000 even draws typically strays by about 0.0009, so 0.01 leaves ample room.
    EXPECT_NEAR(sum / 100000, 0.5, 0.01);
}

}  // namespace
}  // namespace velmora::retry
