/*
 * Compares a decrypted recording with what the server's event list says about its session. The
 * events are fetched by session id, put in order and folded into stretches of recording, and the
 * stretch that starts nearest to the recording's own start is judged by length. The result is
 * always a JSON object with a status; a failed request is reported in it too.
 */
#include "desktop/recording/session_check.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/audit/event_names.hpp"
#include "engine/retry/calendar.hpp"

namespace velmora::desktop::recordings {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of text[at, at + n) as a number; nothing when one of them is no digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t n) {
    unsigned value = 0;
    // The caller makes sure the text reaches at + n, as parse_timestamp does with its length
    // check. At most four digits are asked for, so the value cannot overflow.
    for (std::size_t i = at; i < at + n; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// Slash, dot, percent sign and question mark are all refused, so the id stays a single segment of
// the request path.
bool usable_session_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
    });
}

// The view points into the event and is valid only as long as it lives. A missing member and one
// that is not text both give an empty view.
std::string_view text_member(const json::Value& event, std::string_view key) {
    const json::Value* member = event.find(key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The Host writes "(PC time YYYY-MM-DDTHH:MM:SSZ" into its recording and session texts.
std::optional<std::uint64_t> pc_time_of(std::string_view detail) {
    static constexpr std::string_view kMark = "PC time ";
    static constexpr std::size_t kStampLength = 20;
    const std::size_t at = detail.find(kMark);
    // The mark was found in full, so the subtractions cannot wrap; they leave the number of
    // characters after it.
    if (at == std::string_view::npos || detail.size() - at - kMark.size() < kStampLength) return std::nullopt;
    return parse_timestamp(detail.substr(at + kMark.size(), kStampLength));
}

// "... the PC sent N frames, ..." of a stop's detail.
std::optional<std::uint64_t> frames_of(std::string_view detail) {
    static constexpr std::string_view kMark = "the PC sent ";
    static constexpr std::string_view kUnit = " frames";
    const std::size_t at = detail.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + kMark.size();
    std::uint64_t value = 0;
    const std::size_t first = end;
    for (; end < detail.size() && is_digit(detail[end]); ++end) {
        const auto digit = static_cast<std::uint64_t>(detail[end] - '0');
        // Tested before multiplying, so the value never wraps. At 1844674407370955161 a further 5
        // still fits, giving the 64-bit maximum, while a 6 gives no count at all.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (end == first || !detail.substr(end).starts_with(kUnit)) return std::nullopt;
    return value;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
// An end before the start counts as length 0 instead of wrapping to a huge number.
std::uint64_t length(std::uint64_t start, std::uint64_t end) { return end > start ? end - start : 0; }

// Where a stretch opened: both the server's time and, when the Host wrote one, the PC's.
struct Opening {
    std::uint64_t server = 0;
    std::optional<std::uint64_t> pc;
};

}  // namespace

// A sign followed by one digit is accepted as well: "05" gives 5, "+5" gives 5 and "-5" gives -5,
// while "5" alone gives nothing.
std::optional<int> parse_two_digits(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    if (is_digit(text[0]) && is_digit(text[1])) return (text[0] - '0') * 10 + (text[1] - '0');
    if (text[0] == '+' && is_digit(text[1])) return text[1] - '0';
    if (text[0] == '-' && is_digit(text[1])) return -(text[1] - '0');
    return std::nullopt;
}

std::optional<std::uint64_t> parse_timestamp(std::string_view text) {
    // The shortest accepted form, YYYY-MM-DDTHH:MM:SS, has 19 characters, so the fixed positions
    // read below all exist.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // A fraction is skipped, not rounded: 59.9 seconds counts as 59.
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
    }
    std::int64_t offset = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        // A sign, two digits, a separator and two digits make six characters, which keeps both
        // substr calls within the text.
        if (text.size() - at < 6) return std::nullopt;
        const auto hours = parse_two_digits(text.substr(at + 1, 2));
        const auto minutes = parse_two_digits(text.substr(at + 4, 2));
        if (!hours || !minutes) return std::nullopt;
        const std::int64_t east = std::int64_t{*hours} * 3600 + std::int64_t{*minutes} * 60;
        // A clock east of UTC runs ahead, so its offset is taken away: 2024-01-01T02:00:00+02:00
        // becomes 1704067200, midnight UTC. Without an offset the time is read as UTC.
        offset = text[at] == '+' ? -east : east;
    }
    // A day past the month's end runs on into the next month.
    const std::int64_t days = retry::days_from_civil(*year, *month, *day);
    const std::int64_t seconds = days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 +
                                 std::int64_t{*second} + offset;
    // Times before 1970 are refused, since the unsigned result could not hold them.
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

std::vector<SessionSegment> session_segments(const json::Value& events) {
    std::vector<SessionSegment> segments;
    const json::Array* list = events.as_array();
    if (list == nullptr) return segments;
    // By sequence, then by place in the reply, so that equal sequences keep the reply's order.
    std::vector<std::pair<std::uint64_t, std::size_t>> ordered;
    ordered.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json::Value* sequence = (*list)[i].find("sequence");
        // A missing or unusable sequence counts as 0 and so sorts to the front.
        ordered.emplace_back(sequence != nullptr ? sequence->as_u64().value_or(0) : 0, i);
    }
    std::sort(ordered.begin(), ordered.end());

    std::optional<Opening> open;
    // Both ends on the PC's clock when both carry it, else both on the server's, so a stretch's
    // length never mixes two clocks.
    const auto close = [&](std::uint64_t server, std::optional<std::uint64_t> pc, std::optional<std::uint64_t> frames) {
        const bool pc_times = open->pc && pc;
        segments.push_back(SessionSegment{pc_times ? *open->pc : open->server, pc_times ? *pc : server, frames});
        open.reset();
    };
    for (const auto& entry : ordered) {
        const json::Value* event = &(*list)[entry.second];
        const json::Value* at = event->find("at");
        // An event without a readable time or kind is passed over; it neither opens nor closes a
        // stretch.
        if (at == nullptr || at->as_string() == nullptr) continue;
        const auto server = parse_timestamp(*at->as_string());
        if (!server) continue;
        const std::string_view detail = text_member(*event, "detail");
        const std::optional<std::uint64_t> pc = pc_time_of(detail);
        const json::Value* kind_member = event->find("kind");
        if (kind_member == nullptr || kind_member->as_string() == nullptr) continue;
        const std::string_view kind = *kind_member->as_string();
        if (kind == audit::kSessionRecordingOn) {
            // A second start without a stop closes the earlier stretch at the moment the new one
            // begins, with no frame count.
            if (open) close(*server, pc, std::nullopt);
            open = Opening{*server, pc};
        } else if (kind == audit::kSessionRecordingOff) {
            // Only a stop's detail is searched for frames. A stop with nothing open is dropped.
            if (open) close(*server, pc, frames_of(detail));
        } else if (kind == audit::kSessionEnded || kind == audit::kSessionInterrupted ||
                   kind == audit::kSessionPrimaryLeft) {
            if (open) close(*server, pc, std::nullopt);
        }
    }
    // A stretch that no event closed is kept without an end. There is no length to work out, so
    // its start can use the PC's time whenever there is one.
    if (open) segments.push_back(SessionSegment{open->pc.value_or(open->server), std::nullopt, std::nullopt});
    return segments;
}

json::Value match_segment(std::span<const SessionSegment> segments, const recording::RecordingSpan& span) {
    const SessionSegment* best = nullptr;
    for (const SessionSegment& s : segments) {
        const std::uint64_t d = distance(s.start, span.start);
        // The distance may equal the limit. The strict comparison means that of two equally near
        // stretches the earlier in the list wins.
        if (d <= kMatchDistance && (best == nullptr || d < distance(best->start, span.start))) best = &s;
    }
    if (best == nullptr) return json::object({{"status", "noRecord"}});
    json::Value answer = json::object({{"status", "match"},
                                       {"from", best->start},
                                       {"to", best->end ? json::Value(*best->end) : json::Value()},
                                       {"frames", best->frames ? json::Value(*best->frames) : json::Value()}});
    // Lengths are compared only when both ends are known on both sides; otherwise the answer stays
    // "match" on the start alone.
    if (best->end && span.end) {
        const std::uint64_t recorded = length(span.start, *span.end);
        const std::uint64_t stretch = length(best->start, *best->end);
        std::uint64_t difference = 0;
        if (stretch > recorded && stretch - recorded > kLengthTolerance) {
            answer["status"] = "shorter";
            difference = stretch - recorded;
        } else if (recorded > stretch && recorded - stretch > kLengthTolerance) {
            answer["status"] = "longer";
            difference = recorded - stretch;
        }
        // Rounded up to whole minutes: a difference of 120 seconds gives 2, and 121 gives 3. It
        // stays absent when the lengths agree within the tolerance.
        if (difference != 0) answer["minutes"] = difference / 60 + (difference % 60 != 0 ? 1 : 0);
    }
    return answer;
}

json::Value check_against_session(runtime::Runtime& rt, const runtime::ApiTransport& api,
                                  const json::Value& description, const recording::RecordingSpan& span) {
    const json::Value* id = description.find("sessionId");
    // Only a plain id goes into the path: nothing of another session's or another route's.
    if (id == nullptr || id->as_string() == nullptr || !usable_session_id(*id->as_string()))
        return json::object({{"status", "noRecord"}});
    const std::string path = "/v1/remote/sessions/" + *id->as_string() + "/events";
    auto events = runtime::call_api(rt, api, "GET", path, std::nullopt);
    if (!events) {
        const Error& e = events.error();
        // An error that carries a code is given with its whole chain, any other with its message
        // alone.
        return json::object({{"status", "unavailable"}, {"error", e.code() ? e.chain() : e.message()}});
    }
    return match_segment(session_segments(*events), span);
}

}  // namespace velmora::desktop::recordings
