// The recording check on random answers of the session-events route: the first 17 bytes give the
// recording's span, the rest is the server's reply text. No crash; the stretches are no more than
// the events, and the check value keeps its forms; the derivation and the match hold no more
// than a small multiple of the reply. The time-stamp reader gets the reply text too.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "desktop/recording/session_check.hpp"
#include "engine/json/json.hpp"
#include "engine/json/value.hpp"
#include "fuzz/held_memory.hpp"

namespace {

using velmora::json::Value;

bool is_count(const Value* v) { return v != nullptr && v->as_u64().has_value(); }
bool is_count_or_null(const Value* v) { return v != nullptr && (v->is_null() || v->as_u64().has_value()); }

// One of {"status":"noRecord"} or a match with its members.
void check_form(const Value& check, std::size_t segments) {
    const Value* status = check.find("status");
    if (status == nullptr || status->as_string() == nullptr) std::abort();
    const std::string_view s = *status->as_string();
    const std::size_t members = check.as_object()->size();
    if (s == "noRecord") {
        if (members != 1) std::abort();
        return;
    }
    if (segments == 0) std::abort();
    if (!is_count(check.find("from")) || !is_count_or_null(check.find("to")) || !is_count_or_null(check.find("frames")))
        std::abort();
    if (s == "match") {
        if (members != 4) std::abort();
    } else if (s == "longer" || s == "shorter") {
        const Value* minutes = check.find("minutes");
        if (members != 5 || !is_count(minutes) || *minutes->as_u64() < 2 || check.find("to")->is_null()) std::abort();
    } else {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace recordings = velmora::desktop::recordings;
    if (size < 17) return 0;
    velmora::recording::RecordingSpan span;
    std::uint64_t end = 0;
    std::memcpy(&span.start, data, 8);
    std::memcpy(&end, data + 8, 8);
    // Times near the events' (2026) and the edges of 64 bits both matter: the 17th byte picks.
    if (data[16] & 1) {
        span.start = 1767225600 + span.start % 100000;
        end = span.start + end % 100000;
    }
    if (data[16] & 2) span.end = end;
    const std::string_view reply(reinterpret_cast<const char*>(data + 17), size - 17);

    (void)recordings::parse_timestamp(reply);
    auto events = velmora::json::read<Value>(reply);
    if (!events) return 0;
    const std::size_t count = events->as_array() != nullptr ? events->as_array()->size() : 0;
    const velmora::fuzzing::HeldMemory held;
    const auto segments = recordings::session_segments(*events);
    if (segments.size() > count) std::abort();
    for (const auto& s : segments)
        if (s.frames && !s.end) std::abort();
    const Value check = recordings::match_segment(segments, span);
    check_form(check, segments.size());
    // The order of the events and the stretches: a key and a record of a few words per event.
    constexpr std::size_t kPerEvent = sizeof(std::pair<std::uint64_t, std::size_t>) + sizeof(recordings::SessionSegment);
    if (held.peak() > 4096 + count * kPerEvent * 4) std::abort();
    return 0;
}
