#pragma once
// The check of a recording against what the server knows of its session: the recorded stretches
// that the session's Host reported as audit events ("session.recording_on" up to
// "session.recording_off", or up to the session's end), and whether the recording matches one of
// them and is noticeably shorter or longer. The answer is one JSON value that the decryption and
// playback commands hand on to the front-end as "check"; nothing here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/json/value.hpp"
#include "engine/recording/reader.hpp"

namespace velmora::desktop::recordings {

// A stretch is matched only when its start lies this close to the recording's.
inline constexpr std::uint64_t kMatchDistance = 300;
// Lengths that differ by no more than this still match.
inline constexpr std::uint64_t kLengthTolerance = 60;

// One recorded stretch of a session, in seconds since 1970.
struct SessionSegment {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;     // none while the stretch is still open
    std::optional<std::uint64_t> frames;  // what the PC said it sent while it recorded
    friend bool operator==(const SessionSegment&, const SessionSegment&) = default;
};

// Two characters as a signed number: two digits, or "+" or "-" and one digit.
std::optional<int> parse_two_digits(std::string_view text);
// An RFC 3339 date-time as seconds since 1970 (its offset applied, a fraction ignored, anything
// after the offset ignored); nothing for another text or a time before 1970.
std::optional<std::uint64_t> parse_timestamp(std::string_view text);

// The stretches of a session's events (the server's answer: an array of objects with "sequence",
// "at", "kind" and "detail"), in the order they opened; an answer that is no array has none.
std::vector<SessionSegment> session_segments(const json::Value& events);
// The check value for `span` among `segments`: {"status":"noRecord"}, or the matching stretch
// with "status" "match", "longer" or "shorter", "from", "to", "frames" and (when not "match")
// "minutes".
json::Value match_segment(std::span<const SessionSegment> segments, const recording::RecordingSpan& span);

// The check value of a recording with this description (its "sessionId") and span: asks the
// server for the session's events, {"status":"unavailable","error"} when that call fails.
json::Value check_against_session(runtime::Runtime& rt, const runtime::ApiTransport& api,
                                  const json::Value& description, const recording::RecordingSpan& span);

}  // namespace velmora::desktop::recordings
