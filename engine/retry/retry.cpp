/*
 * Turns the Retry-After value of a 503 or 429 reply into a wait. retry_after_delay has the value
 * parsed, holds the result between one second and the cap, adds jitter and caps the sum again. The
 * parser and the four-argument jitter get clock, state and process id as arguments, so equal input
 * gives equal output. The only shared state is one generator word, which the one-argument jitter
 * loads and stores.
 */
#include "engine/retry/retry.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/retry/calendar.hpp"

namespace velmora::retry {
namespace {

// Zero means not yet seeded; the first draw seeds it. Relaxed order is enough because no other
// data is published through this word.
std::atomic<std::uint64_t> generator{0};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole text must be one decimal number: "12x", an empty text and a value out of range for T
// all give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
    // from_chars takes no plus sign, so one is dropped for signed types; for unsigned types it
    // stays and is refused below.
    if (s.starts_with('+') && std::is_signed_v<T>) s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    if (!std::is_signed_v<T> && s.front() == '-') return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty fields are kept, so "a  b" split at spaces gives three. The field counts checked by the
// caller therefore refuse doubled separators.
std::vector<std::string_view> split(std::string_view s, char c) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto at = s.find(c, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

// Nullopt means unreadable, while zero means readable but already due. The text before the comma,
// the weekday, is not checked.
std::optional<Duration> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    value = trim(value);
    if (value.empty() || value == "+" || value == "-") return std::nullopt;
    if (auto seconds = number<std::int64_t>(value)) {
        if (*seconds <= 0) return Duration::zero();
        // Beyond what a duration holds the wait is capped anyway.
        if (*seconds > std::numeric_limits<std::int64_t>::max() / 1000000000) return std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1000000000);
        return std::chrono::seconds(*seconds);
    }
    if (value.size() < 4 || !value.ends_with(" GMT")) return std::nullopt;
    value.remove_suffix(4);
    const auto comma = value.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    // "Sun, 06 Nov 1994 08:49:37 GMT" has become "06 Nov 1994 08:49:37" here: four fields, the
    // last of which splits into three.
    const auto fields = split(value.substr(comma + 2), ' ');
    if (fields.size() != 4) return std::nullopt;
    const auto clock = split(fields[3], ':');
    if (clock.size() != 3) return std::nullopt;
    const auto day = number<unsigned>(fields[0]);
    const auto year = number<std::int64_t>(fields[2]);
    const auto hour = number<unsigned>(clock[0]);
    const auto minute = number<unsigned>(clock[1]);
    const auto second = number<unsigned>(clock[2]);
    // Second 60 is let through for a leap second and counts as the first second of the next
    // minute.
    if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (fields[1] == kMonths[i]) month = i + 1;
    }
    if (month == 0) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, month, *day);
    if (days < 0) return std::nullopt;
    std::int64_t moment = 0;
    // days_from_civil may return a count held at the 64-bit limit, so both steps are checked for
    // overflow. The last test keeps the moment within 9223372036 seconds, which still fits in
    // 64-bit nanoseconds; later dates, from April 2262 on, are refused.
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &moment) ||
        __builtin_add_overflow(moment, std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second, &moment) ||
        moment > std::numeric_limits<std::int64_t>::max() / 1000000000) {
        return std::nullopt;
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(moment));
    if (at <= now) return Duration::zero();
    return std::chrono::duration_cast<Duration>(at - now);
}

Duration jitter(Duration max, std::uint64_t& x, std::chrono::system_clock::time_point now, std::uint32_t pid) {
    // Xorshift would stay at zero for good, so the seed's lowest bit is forced to one. The pid
    // makes processes that start at the same instant differ.
    if (x == 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        const std::uint64_t s = ns >= 0 ? static_cast<std::uint64_t>(ns) : 0x9E3779B97F4A7C14ull;
        x = (s ^ (static_cast<std::uint64_t>(pid) * 0x2545F4914F6CDD1Dull)) | 1u;
    }
    // These steps never turn a nonzero state into zero, so a seeded state is not seeded again.
    // They run before the test of max, so even a zero max advances the state.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (max <= Duration::zero()) return Duration::zero();
    // The top 53 bits, as many as a double holds exactly, are scaled by 2^-53 to a fraction from 0
    // to just below 1.
    const double f = static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
    const double seconds = std::chrono::duration<double>(max).count() * f;
    auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    // Rounding in floating point can reach max, so the result is then held one nanosecond below
    // it.
    return d < max ? d : max - Duration(1);
}

Duration jitter(Duration max) {
    std::uint64_t state = generator.load(std::memory_order_relaxed);
    const Duration d = jitter(max, state, std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()));
    generator.store(state, std::memory_order_relaxed);
    return d;
}

std::optional<Duration> retry_after_delay(std::uint16_t status, std::optional<std::string_view> retry_after) {
    if (status != 503 && status != 429) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    if (!retry_after) return std::nullopt;
    const auto d = parse_retry_after(*retry_after, now);
    if (!d) return std::nullopt;
    Duration base = *d;
    // The cast drops fractions, so a date 0.4 seconds ahead, or one already past, becomes a full
    // second.
    if (std::chrono::duration_cast<std::chrono::seconds>(base).count() == 0) base = std::chrono::seconds(1);
    // Capping before the jitter keeps the sum from overflowing when the parser returns its largest
    // wait. A base of 10 s gives 10 to just under 15 s; a base of 900 s gives exactly 900 s.
    if (base > kMaxRetryAfter) base = kMaxRetryAfter;
    const Duration delay = base + jitter(base / 2);
    return delay > kMaxRetryAfter ? Duration(kMaxRetryAfter) : delay;
}

}  // namespace velmora::retry
