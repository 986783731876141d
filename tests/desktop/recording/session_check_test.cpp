// The check of a recording against its session's server events: the time stamps it reads, the
// stretches it derives from the events, the stretch it matches and the lengths it compares, and
// the whole check through the server client with a scripted server and an unreachable one.

#include "desktop/recording/session_check.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "engine/session/audit_text.hpp"
#include "support/loopback_ports.hpp"

namespace velmora::desktop::recordings {
namespace {

// at() spells out this same moment as text, so this number and the date in its format string must
// change together.
constexpr std::uint64_t T = 1767261600;  // 2026-01-01 10:00:00 UTC

// Takes json values rather than typed arguments so that a row can hand in a wrong kind of value,
// such as a null time or a sequence given as text.
json::Value event(json::Value sequence, json::Value at, json::Value kind, json::Value detail) {
    return json::object({{"sequence", std::move(sequence)}, {"at", std::move(at)}, {"kind", std::move(kind)},
                         {"detail", std::move(detail)}});
}
// The server's form of a time `seconds` after 10:00:00 that day.
std::string at(std::uint64_t seconds) {
    // at(1800) gives 2026-01-01T10:30:00.000Z. The date never rolls over, so offsets must stay
    // below 50400 seconds (14 hours); from there on the hour reads 24, which parse_timestamp
    // refuses.
    char text[40];
    std::snprintf(text, sizeof text, "2026-01-01T%02u:%02u:%02u.000Z", static_cast<unsigned>(10 + seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}
// The default detail holds no PC time, so a stretch built from on() and off() alone takes the
// server's times, and the default of off() likewise gives no frame count.
json::Value on(std::uint64_t sequence, std::uint64_t seconds, std::string detail = "recording") {
    return event(sequence, at(seconds), "session.recording_on", std::move(detail));
}
json::Value off(std::uint64_t sequence, std::uint64_t seconds, std::string detail = "stopped") {
    return event(sequence, at(seconds), "session.recording_off", std::move(detail));
}
// Takes absolute seconds, so calls pass T + 67, unlike at(), which counts from 10:00:00 on its
// own. Mixing the two up puts the time in 1970.
std::string pc_time(std::uint64_t seconds) { return "(PC time " + session::format_utc(seconds) + ")"; }

// Without a frame count the stretch says unknown, which is not the same as 0: the tables expect
// the two to stay apart.
SessionSegment closed(std::uint64_t start, std::uint64_t end, std::optional<std::uint64_t> frames = std::nullopt) {
    return SessionSegment{start, end, frames};
}
SessionSegment open_at(std::uint64_t start) { return SessionSegment{start, std::nullopt, std::nullopt}; }

// Renders segments for the failure message, with open for a missing end and a dash for missing
// frames: an open stretch from 100 reads [100, open, -].
std::string shown(const std::vector<SessionSegment>& segments) {
    std::string out;
    for (const SessionSegment& s : segments) {
        out += "[" + std::to_string(s.start) + ", " + (s.end ? std::to_string(*s.end) : "open") + ", " +
               (s.frames ? std::to_string(*s.frames) : "-") + "] ";
    }
    return out;
}

TEST(SessionCheck, ReadsTimeStamps) {
    struct Row {
        std::string_view text;
        std::optional<std::uint64_t> seconds;
    };
    // February 31 is expected to run over into March: 2024 is a leap year, so days 30 and 31
    // become March 1 and 2. Both spellings in the table must give this second.
    const std::uint64_t midnight_2024_03_02 = 1709337600;
    // The offset is taken away to reach UTC: 10:00 at +02:00 is 08:00 UTC, hence T - 7200. Hours
    // and minutes of the offset each carry their own sign, so ++2:-3 means two hours less three
    // minutes, 7020 seconds. Fractions are dropped. A result below zero is refused, since the
    // seconds are unsigned, while second 60 is accepted and runs into the next minute.
    for (const Row& row : std::vector<Row>{
             {"2026-01-01T10:00:00Z", T},
             {"2026-01-01T10:00:00", T},
             {"2026-01-01T10:00:00.123456Z", T},
             {"2026-01-01T10:00:00.", T},
             {"2026-01-01T10:00:00+02:00", T - 7200},
             {"2026-01-01T10:00:00-01:30", T + 5400},
             {"2026-01-01T10:00:00.5+02:00", T - 7200},
             {"2026-01-01T10:00:00+02:00 and more", T - 7200},
             {"2026-01-01T10:00:00+02x00", T - 7200},               // the separator is not checked
             {"2026-01-01T10:00:00++2:-3", T - 7200 + 180},         // "+2" and "-3" as signed fields
             {"2026-01-01T10:00:00+99:99", T - 99 * 3600 - 99 * 60},  // not range-checked
             {"2026-01-01T10:00:00Zgarbage", T},
             {"2026-01-01T10:00:00x", T},
             {"2026-01-01T10:00:60Z", T + 60},
             {"2026-01-01T10x00x00Z", T},  // the time's separators are not checked
             {"2026-01-01t10:00:00Z", std::nullopt},
             {"2026-01-01 10:00:00Z", std::nullopt},
             {"2024-02-31T00:00:00Z", midnight_2024_03_02},
             {"2024-03-02T00:00:00Z", midnight_2024_03_02},
             {"1970-01-01T00:00:00Z", 0},
             {"1970-01-01T00:00:00+00:01", std::nullopt},  // before 1970
             {"1970-01-01T00:00:00-00:01", 60},
             {"1969-12-31T23:59:59Z", std::nullopt},
             {"2026-01-01T10:00:0", std::nullopt},  // 18 characters
             {"", std::nullopt},
             {"2026-01-01T10:00:00+02:0", std::nullopt},  // an offset needs five more characters
             {"2026-01-01T10:00:00+", std::nullopt},
             {"2026-01-01T10:00:00+ab:00", std::nullopt},
             {"2026-01-01T10:00:00+02:x0", std::nullopt},
             {"2026-13-01T10:00:00Z", std::nullopt},
             {"2026-00-01T10:00:00Z", std::nullopt},
             {"2026-01-00T10:00:00Z", std::nullopt},
             {"2026-01-32T10:00:00Z", std::nullopt},
             {"2026-01-01T24:00:00Z", std::nullopt},
             {"2026-01-01T10:60:00Z", std::nullopt},
             {"2026-01-01T10:00:61Z", std::nullopt},
             {"2O26-01-01T10:00:00Z", std::nullopt},
             {"2026-1-01T10:00:00ZZ", std::nullopt},
             {"+026-01-01T10:00:00Z", std::nullopt},
             {"2026-01-01T1 :00:00Z", std::nullopt},
             {"9999-12-31T23:59:59Z", 253402300799},
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_timestamp(row.text), row.seconds);
    }
}

TEST(SessionCheck, ReadsTwoCharacterFields) {
    struct Row {
        std::string_view text;
        std::optional<int> value;
    };
    // Exactly two characters are needed, either two digits or a sign and one digit. That is the
    // form of the signed offset field -3 in the table above, while 5 and 123 fail on length.
    for (const Row& row : std::vector<Row>{{"00", 0}, {"07", 7}, {"99", 99}, {"+5", 5}, {"-5", -5}, {"-0", 0},
                                           {"5", std::nullopt}, {"123", std::nullopt}, {"+-", std::nullopt},
                                           {"5+", std::nullopt}, {" 5", std::nullopt}, {"--", std::nullopt},
                                           {"", std::nullopt}}) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_two_digits(row.text), row.value);
    }
}

TEST(SessionCheck, DerivesTheRecordedStretchesFromTheEvents) {
    // The Host's own texts, with PC times that differ from the server's.
    const std::string host_on = session::recording_notice(true, true, T + 5, std::nullopt);
    // The details come from session::recording_notice itself, so a change of its wording that the
    // reader cannot follow fails here. The closing text carries PC time T + 1205 and, as the rows
    // expect, 4321 as the frame count.
    const std::string host_off =
        session::recording_notice(false, false, T + 1205, session::RecordingProgress{std::uint64_t{900}, 4321, 99});
    struct Row {
        const char* name;
        json::Value events;
        std::vector<SessionSegment> segments;
    };
    // Events are put in sequence order first, ties staying in reply order, and then walked with at
    // most one stretch open. An opening closes a stretch that is still open, at the new one's
    // start and without frames. A stop, an end, an interruption or the technician leaving closes
    // it too; frames are read from a stop, not from an ended session. PC times replace server
    // times only when both ends have one, so a closed stretch never mixes two clocks: T + 5 to T +
    // 1205 is 1200 seconds, against 1800 by the server.
    const std::vector<Row> rows{
        {"no events", json::Array{}, {}},
        {"an answer that is an object", json::object({{"events", json::Array{on(1, 0), off(2, 1800)}}}), {}},
        {"an answer that is null", json::Value(), {}},
        {"an answer that is a text", json::Value("[]"), {}},
        {"on and off at server times", json::Array{on(1, 0), off(2, 1800)}, {closed(T, T + 1800)}},
        {"the Host's texts give PC times and frames", json::Array{on(1, 0, host_on), off(2, 1800, host_off)},
         {closed(T + 5, T + 1205, 4321)}},
        {"a PC time only at the opening gives server times",
         json::Array{on(1, 0, host_on), off(2, 1800, "stopped; the PC sent 7 frames, 1 bytes")},
         {closed(T, T + 1800, 7)}},
        {"a PC time only at the closing gives server times", json::Array{on(1, 0), off(2, 1800, host_off)},
         {closed(T, T + 1800, 4321)}},
        {"an open stretch", json::Array{on(1, 0)}, {open_at(T)}},
        {"an open stretch starts at its PC time", json::Array{on(1, 0, host_on)}, {open_at(T + 5)}},
        {"two openings in a row", json::Array{on(1, 0), on(2, 600), off(3, 900, "the PC sent 3 frames")},
         {closed(T, T + 600), closed(T + 600, T + 900, 3)}},
        {"a second opening closes the first on PC times",
         json::Array{on(1, 0, pc_time(T + 1)), on(2, 600, pc_time(T + 601))},
         {closed(T + 1, T + 601), open_at(T + 601)}},
        {"ended closes without frames",
         json::Array{on(1, 0), event(2, at(300), "session.ended", "the PC sent 9 frames")}, {closed(T, T + 300)}},
        {"interrupted closes", json::Array{on(1, 0), event(2, at(300), "session.interrupted", "lost")},
         {closed(T, T + 300)}},
        {"the technician leaving closes", json::Array{on(1, 0), event(2, at(300), "session.primary_left", "left")},
         {closed(T, T + 300)}},
        {"several stretches", json::Array{on(1, 0), off(2, 100), on(3, 500), event(4, at(700), "session.ended", "")},
         {closed(T, T + 100), closed(T + 500, T + 700)}},
        {"closings without an open stretch are skipped",
         json::Array{off(1, 0), event(2, at(10), "session.ended", ""), on(3, 20), off(4, 30), off(5, 40)},
         {closed(T + 20, T + 30)}},
        {"other kinds are skipped",
         json::Array{on(1, 0), event(2, at(10), "session.recording_stalled", ""),
                     event(3, at(20), "session.started", ""), event(4, at(30), "SESSION.RECORDING_OFF", "")},
         {open_at(T)}},
        {"events are ordered by sequence", json::Array{off(2, 1800), on(1, 0)}, {closed(T, T + 1800)}},
        {"equal sequences keep the reply's order", json::Array{off(5, 1800), on(5, 0)}, {open_at(T)}},
        {"equal sequences keep the reply's order, the other way", json::Array{on(5, 0), off(5, 1800)},
         {closed(T, T + 1800)}},
        // The three openings count as 0 and come first in their order; the stop closes the last.
        {"a sequence that is no non-negative integer counts as 0",
         json::Array{off(1, 1800), event("2", at(0), "session.recording_on", ""),
                     event(-3, at(1), "session.recording_on", ""), event(1.5, at(2), "session.recording_on", "")},
         {closed(T, T + 1), closed(T + 1, T + 2), closed(T + 2, T + 1800)}},
        {"a missing sequence counts as 0",
         json::Array{off(1, 60), json::object({{"at", at(0)}, {"kind", "session.recording_on"}})},
         {closed(T, T + 60)}},
        {"an event without a usable time is skipped entirely",
         json::Array{on(1, 0), event(2, nullptr, "session.recording_off", ""),
                     event(3, T + 60, "session.recording_off", ""), event(4, "10:05", "session.recording_off", ""),
                     event(5, "2026-01-01T10:05:00+0", "session.recording_off", ""),
                     json::object({{"sequence", 6}, {"kind", "session.recording_off"}})},
         {open_at(T)}},
        {"an event whose kind is no text is skipped",
         json::Array{on(1, 0), event(2, at(60), 7, ""), event(3, at(70), nullptr, ""),
                     json::object({{"sequence", 4}, {"at", at(80)}})},
         {open_at(T)}},
        {"a detail that is no text counts as empty",
         json::Array{on(1, 0, host_on), event(2, at(60), "session.recording_off", json::object({{"x", host_off}}))},
         {closed(T, T + 60)}},
        {"events that are no objects are skipped",
         json::Array{json::Value(1), json::Value("session.recording_on"), json::Value(), on(4, 0), json::Array{},
                     off(5, 60)},
         {closed(T, T + 60)}},
        {"frames need digits and \" frames\" right after the first \"the PC sent \"",
         json::Array{on(1, 0), off(2, 1, "the PC sent 12 frame, 3 bytes"), on(3, 2),
                     off(4, 3, "the PC sent  12 frames"), on(5, 4), off(6, 5, "the PC sent x; the PC sent 5 frames"),
                     on(7, 6), off(8, 7, "the PC sent +5 frames"), on(9, 8), off(10, 9, "the PC sent 5frames"),
                     on(11, 10), off(12, 11, "The PC sent 5 frames"), on(13, 12), off(14, 13, "the PC sent 0 frames")},
         {closed(T, T + 1), closed(T + 2, T + 3), closed(T + 4, T + 5), closed(T + 6, T + 7), closed(T + 8, T + 9),
          closed(T + 10, T + 11), closed(T + 12, T + 13, 0)}},
        {"frames up to 64 bits",
         json::Array{on(1, 0), off(2, 1, "the PC sent 18446744073709551615 frames"), on(3, 2),
                     off(4, 3, "the PC sent 18446744073709551616 frames"), on(5, 4),
                     off(6, 5, "the PC sent 000000000000000000000000042 frames")},
         {closed(T, T + 1, 18446744073709551615u), closed(T + 2, T + 3), closed(T + 4, T + 5, 42)}},
        {"a PC time needs 20 characters after \"PC time \"",
         json::Array{on(1, 0, "PC time 2026-01-01T10:00:07"), off(2, 60, "PC time 2026-01-01T10:01:07Z"),
                     on(3, 100, "PC time 2026-01-01T10:02:07Z"), off(4, 160, "PC time 2026-01-01T10:03:07Z")},
         {closed(T, T + 60), closed(T + 127, T + 187)}},
        {"a PC time with an offset is cut off and not read",
         json::Array{on(1, 0, "PC time 2026-01-01T12:00:07+02:00"), off(2, 60, "PC time 2026-01-01T10:01:07Z")},
         {closed(T, T + 60)}},
        {"only the first \"PC time \" counts",
         json::Array{on(1, 0, "PC time soon; PC time 2026-01-01T10:00:07Z"), off(2, 60, pc_time(T + 67))},
         {closed(T, T + 60)}},
    };
    // Text limits behind the last rows: a PC time is the 20 characters after its marker, so
    // 2026-01-01T10:00:07 with 19 is too short, and one with an offset is cut after the plus sign
    // and fails. Frame counts must fit 64 bits: 18446744073709551615 is read, one more leaves the
    // count unknown but still closes the stretch.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<SessionSegment> got = session_segments(row.events);
        EXPECT_EQ(got, row.segments) << shown(got);
    }
}

json::Value no_record() { return json::object({{"status", "noRecord"}}); }
json::Value matched(std::string status, std::uint64_t from, std::optional<std::uint64_t> to,
                    std::optional<std::uint64_t> frames = std::nullopt, std::optional<std::uint64_t> minutes = {}) {
    // An open end and unknown frames are written as null, but minutes is left out altogether
    // unless a row gives it, and the comparison tells the two apart.
    json::Value v = json::object({{"status", std::move(status)},
                                  {"from", from},
                                  {"to", to ? json::Value(*to) : json::Value()},
                                  {"frames", frames ? json::Value(*frames) : json::Value()}});
    if (minutes) v["minutes"] = *minutes;
    return v;
}

TEST(SessionCheck, MatchesTheClosestStretchAndComparesTheLengths) {
    using Span = recording::RecordingSpan;
    // (kMax - 10) / 60 + 1 in the last row rounds up without leaving 64 bits: the remainder is 5,
    // so one minute is added. Adding 59 before dividing would wrap around to a tiny number.
    constexpr std::uint64_t kMax = 18446744073709551615u;
    const std::vector<SessionSegment> half_hour{closed(T, T + 1800)};
    struct Row {
        const char* name;
        std::vector<SessionSegment> segments;
        // A missing end on either side leaves no length to compare, so the result is match. An end
        // before its start counts as length 0 instead of wrapping: T + 10 to T against a stretch
        // of 100 seconds is 100 shorter, so 2 minutes.
        Span span;
        json::Value check;
    };
    // The stretch whose start lies nearest the recording's start is chosen, at most 300 seconds
    // away on either side; on a tie the earlier one wins. For a start at T + 280, the stretch at T
    // is 280 away and the one at T + 500 only 220, so the later one is taken. Then the lengths are
    // compared, not the end times: up to 60 seconds of difference is a match, and beyond that
    // minutes are rounded up, so 61 gives 2, 120 gives 2 and 121 gives 3.
    const std::vector<Row> rows{
        {"no stretches", {}, Span{T, T + 60}, no_record()},
        {"a recording inside the stretch", half_hour, Span{T + 20, T + 1790}, matched("match", T, T + 1800)},
        {"a recording much shorter", half_hour, Span{T + 20, T + 600}, matched("shorter", T, T + 1800, {}, 21)},
        {"60 seconds shorter", half_hour, Span{T, T + 1740}, matched("match", T, T + 1800)},
        {"61 seconds shorter", half_hour, Span{T, T + 1739}, matched("shorter", T, T + 1800, {}, 2)},
        {"120 seconds shorter", half_hour, Span{T, T + 1680}, matched("shorter", T, T + 1800, {}, 2)},
        {"121 seconds shorter", half_hour, Span{T, T + 1679}, matched("shorter", T, T + 1800, {}, 3)},
        {"60 seconds longer", half_hour, Span{T, T + 1860}, matched("match", T, T + 1800)},
        {"61 seconds longer", half_hour, Span{T, T + 1861}, matched("longer", T, T + 1800, {}, 2)},
        {"an hour longer", half_hour, Span{T - 100, T + 5300}, matched("longer", T, T + 1800, {}, 60)},
        {"300 seconds after the start", half_hour, Span{T + 300, T + 2100}, matched("match", T, T + 1800)},
        {"301 seconds after the start", half_hour, Span{T + 301, T + 2101}, no_record()},
        {"300 seconds before the start", half_hour, Span{T - 300, T + 1500}, matched("match", T, T + 1800)},
        {"301 seconds before the start", half_hour, Span{T - 301, T + 1500}, no_record()},
        {"a recording still without an end", half_hour, Span{T, std::nullopt}, matched("match", T, T + 1800)},
        {"an open stretch is never longer or shorter", {open_at(T)}, Span{T, T + 5000}, matched("match", T, {})},
        {"frames as a number", {closed(T, T + 1800, 42)}, Span{T, T + 1800}, matched("match", T, T + 1800, 42)},
        {"frames as a number, shorter", {closed(T, T + 1800, 0)}, Span{T, T + 100},
         matched("shorter", T, T + 1800, 0, 29)},
        {"the closest of several stretches",
         {closed(T, T + 100), closed(T + 500, T + 600, 7), closed(T + 1000, T + 1100)}, Span{T + 450, T + 550},
         matched("match", T + 500, T + 600, 7)},
        {"the closest even when it lies after the recording's start",
         {closed(T, T + 100), closed(T + 500, T + 600)}, Span{T + 280, T + 380}, matched("match", T + 500, T + 600)},
        {"of equally close stretches the earlier one", {closed(T, T + 100, 1), closed(T + 200, T + 300, 2)},
         Span{T + 100, T + 200}, matched("match", T, T + 100, 1)},
        {"a stretch ending before it starts lasts 0 seconds", {closed(T, T - 100)}, Span{T, T + 61},
         matched("longer", T, T - 100, {}, 2)},
        {"a recording ending before it starts lasts 0 seconds", {closed(T, T + 100)}, Span{T + 10, T},
         matched("shorter", T, T + 100, {}, 2)},
        {"times at the edge of 64 bits", {closed(0, kMax)}, Span{0, kMax}, matched("match", 0, kMax)},
        {"a recording of 64 bits' length", {closed(0, 10)}, Span{0, kMax},
         matched("longer", 0, 10, {}, (kMax - 10) / 60 + 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json::to_text(match_segment(row.segments, row.span)), json::to_text(row.check));
    }
}

// A server that answers from a script and records what it was sent.
struct ScriptedServer {
    // Used up from the front, one reply per request, so they must be queued in the order of the
    // calls.
    std::deque<Result<runtime::ApiReply>> replies;
    std::vector<runtime::ApiRequest> seen;
    runtime::ApiTransport transport() {
        // Captures this, so the server has to stay in place and outlive the transport.
        return [this](const runtime::ApiRequest& r) -> Result<runtime::ApiReply> {
            // Recorded before the script is looked at, so a request nobody planned for still shows
            // up in seen.
            seen.push_back(r);
            // Front and pop on an empty deque are undefined, so running out becomes an ordinary
            // call failure.
            if (replies.empty()) return fail("no scripted reply");
            auto reply = std::move(replies.front());
            replies.pop_front();
            return reply;
        };
    }
};

class SessionCheckWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        *rt.server_url.lock() = "https://vm.example:8443";
        *rt.sign_in_token.lock() = SecretBytes(std::string_view("tok"));
    }
    // The default span runs 1770 seconds, 30 less than a half-hour stretch from T, and starts 20
    // after it, so it counts as a match without the test choosing times.
    json::Value check(const json::Value& description, recording::RecordingSpan span = {T + 20, T + 1790}) {
        return check_against_session(rt, server.transport(), description, span);
    }
    static json::Value described(json::Value id) { return json::object({{"sessionId", std::move(id)}, {"bytes", 1}}); }
    // Queue before calling check(): with an empty script the transport fails and the check would
    // report unavailable.
    void answer(std::string body, unsigned status = 200) {
        server.replies.push_back(runtime::ApiReply{status, std::nullopt, std::move(body)});
    }

    runtime::Runtime rt;
    ScriptedServer server;
};

TEST_F(SessionCheckWithServer, AsksForTheSessionsEventsAndMatchesThem) {
    // The events come unsorted and with a kind the check skips, so this runs the whole way from
    // JSON text through ordering and pairing to the match.
    answer(json::to_text(
        json::Array{off(2, 1800, "the PC sent 50 frames"), on(1, 0), event(0, at(0), "session.created", "")}));
    EXPECT_EQ(json::to_text(check(described("3f2a-9c1e_77AA"))), json::to_text(matched("match", T, T + 1800, 50)));
    ASSERT_EQ(server.seen.size(), 1u);
    EXPECT_EQ(server.seen[0].method, "GET");
    EXPECT_EQ(server.seen[0].url, "https://vm.example:8443/v1/remote/sessions/3f2a-9c1e_77AA/events");
    EXPECT_FALSE(server.seen[0].body);
}

// The id becomes part of the request path, so text that could change that path, such as a slash,
// dots, a percent sign or a query, has to be stopped before a request is made.
TEST_F(SessionCheckWithServer, ADescriptionWithoutAUsableSessionIdAsksNothing) {
    struct Row {
        const char* name;
        json::Value description;
    };
    const std::vector<Row> rows{
        {"not an object", json::Array{json::object({{"sessionId", "abc"}})}},
        {"a text", json::Value("abc")},
        {"no session id", json::object({{"sessionID", "abc"}})},
        {"a number", described(7)},
        {"null", described(nullptr)},
        {"empty", described("")},
        {"a space", described("ab cd")},
        {"a slash", described("ab/cd")},
        {"an encoded slash", described("ab%2Fcd")},
        {"dots", described("..")},
        {"a query", described("ab?x=1")},
        {"a letter beyond ASCII", described("caf\xc3\xa9")},
        {"a control character", described("ab\ncd")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No reply is queued on purpose: had a request gone out, it would have failed and given
        // unavailable instead of noRecord.
        EXPECT_EQ(check(row.description), no_record());
    }
    EXPECT_TRUE(server.seen.empty());
}

TEST_F(SessionCheckWithServer, AnAnswerWithoutEventsOrWithBadOnesHasNoRecord) {
    struct Row {
        const char* name;
        std::string body;
    };
    // These replies have status 200, so the call succeeds and the result is noRecord, not
    // unavailable. The last row is readable and opens a stretch at T + 360, but the default span
    // starts at T + 20, 340 seconds away and past the limit of 300.
    const std::vector<Row> rows{
        {"an object", R"({"events":[{"sequence":1,"at":"2026-01-01T10:00:00Z","kind":"session.recording_on"}]})"},
        {"no body", ""},
        {"null", "null"},
        {"a number", "7"},
        {"an empty array", "[]"},
        {"events without usable times", R"([{"sequence":1,"at":1767261600,"kind":"session.recording_on"},
                                            {"sequence":2,"at":"yesterday","kind":"session.recording_on"}])"},
        {"events without usable kinds",
         R"([{"sequence":1,"at":"2026-01-01T10:00:00Z","kind":["session.recording_on"]},
             {"sequence":2,"at":"2026-01-01T10:00:00Z"}])"},
        {"a stretch too far away", R"([{"sequence":1,"at":"2026-01-01T10:06:00Z","kind":"session.recording_on"}])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer(row.body);
        EXPECT_EQ(check(described("abc")), no_record());
    }
    // Shows that a request went out for each row, so noRecord came from the answer and not from a
    // refused id.
    EXPECT_EQ(server.seen.size(), rows.size());
}

TEST_F(SessionCheckWithServer, AFailedCallIsUnavailableWithItsText) {
    struct Row {
        const char* name;
        // Holds either a failure of the call itself or a reply with a status, as both must end up
        // as unavailable.
        Result<runtime::ApiReply> reply;
        std::string error;  // empty: any text
    };
    std::vector<Row> rows;
    rows.push_back({"no answer", fail("connection refused"), "connection refused"});
    rows.push_back({"a system error", std::unexpected(Error::platform("Cannot connect", ECONNREFUSED)),
                    Error::platform("Cannot connect", ECONNREFUSED).chain()});
    rows.push_back({"a refusal with a message",
                    runtime::ApiReply{404, std::nullopt, R"({"message":"No such session"})"},
                    "API_ERROR:404:No such session"});
    // The body is no JSON with a message, so the text falls back to the status number and its
    // standard phrase.
    rows.push_back({"a refusal without one", runtime::ApiReply{503, std::nullopt, "busy"},
                    "API_ERROR:503:Server returned 503 Service Unavailable"});
    // Status 200 does not help here: a body that cannot be parsed is a failed call too, unlike the
    // empty body in the test before, which counts as no events.
    rows.push_back({"an answer that is no JSON", runtime::ApiReply{200, std::nullopt, "[{"}, ""});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.push_back(std::move(row.reply));
        const json::Value got = check(described("abc"));
        // find gives a pointer, so missing keys must stop the test here before the lines below
        // dereference them.
        ASSERT_TRUE(got.find("status") && got.find("error")) << json::to_text(got);
        EXPECT_EQ(*got.find("status")->as_string(), "unavailable") << json::to_text(got);
        if (!row.error.empty()) EXPECT_EQ(*got.find("error")->as_string(), row.error);
        else EXPECT_FALSE(got.find("error")->as_string()->empty());
        // Only status and error: no times or frames may come along from a check that did not get a
        // usable answer.
        EXPECT_EQ(got.as_object()->size(), 2u);
    }
}

TEST_F(SessionCheckWithServer, AServerThatCannotBeReachedIsUnavailable) {
    const int port = test::bound_loopback_port();
    ASSERT_NE(port, 0);
    *rt.server_url.lock() = "https://127.0.0.1:" + std::to_string(port) + "/";
    const runtime::ApiTransport https = runtime::https_transport();
    const json::Value got = check_against_session(rt, https, described("abc"), {T, T + 60});
    ASSERT_TRUE(got.find("status") && got.find("error")) << json::to_text(got);
    EXPECT_EQ(*got.find("status")->as_string(), "unavailable");
    // The same words as the call itself gives.
    auto direct = runtime::call_api(rt, https, "GET", "/v1/remote/sessions/abc/events", std::nullopt);
    ASSERT_FALSE(direct);
    const Error& e = direct.error();
    // An error with a system code is shown with its whole chain, one without by its message alone,
    // as in the table before, where the ECONNREFUSED row expects the chain.
    EXPECT_EQ(*got.find("error")->as_string(), e.code() ? e.chain() : e.message());
    EXPECT_FALSE(got.find("error")->as_string()->empty());
}

}  // namespace
}  // namespace velmora::desktop::recordings
