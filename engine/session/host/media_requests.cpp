// The primary Viewer's sound switch and its recording reports.

#include <string>

#include "engine/audit/event_names.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/recording_watch.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

namespace {

constexpr std::string_view kAudioOnDetail = "The PC's sound is shared with the technician";
constexpr std::string_view kAudioOffDetail = "The PC's sound is no longer shared with the technician";

// These arms act on the primary Viewer's own switch and recording; a
// watcher's sound has its own switch, and his recording does not count.
Status from_primary(const RequestContext& context) {
    if (context.from_watcher) return fail(std::string(kUnexpectedOperation));
    return {};
}

// Checks the view permission against the session's clock on each call and keeps no earlier answer;
// the error goes back unchanged.
Status viewing(const RequestContext& context, const HostSession& s) {
    auto now = context.access.check(kPermissionView, *s.clock);
    if (!now) return fail(std::move(now.error()));
    return {};
}

// Both counts are unsigned, so a plain subtraction would wrap when `then` is the larger:
// since(1450, 1000) is 450, while since(5, 8) is 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::string resumed_detail(std::uint64_t bytes, std::uint64_t pc_time) {
    return "The technician's Viewer reports its recording again (" + std::to_string(bytes) +
           " bytes written); control resumes (PC time " + format_utc(pc_time) + ")";
}

}  // namespace

// A missing permission, missing sound support or failed record is put into the answer instead of
// being returned. Only a request from a watcher or a failed answer makes this return an error.
asio::awaitable<Status> audio_request(const Command::Audio& request, RequestContext& context, HostSession& s) {
    if (Status primary = from_primary(context); !primary) co_return primary;
    const bool on = request.on;
    Status outcome = viewing(context, s);
    if (outcome && !s.capabilities.audio) outcome = fail(std::string(kNoSound));
    // Asking for the state the switch is already in changes nothing and writes no record, but it
    // is still answered as a success.
    if (outcome && s.primary_sound->get() != on) {
        if (on) {
            // Sound is never shared before the sharing is on record.
            auto recording = record(audit::kSessionAudioOn, kAudioOnDetail, context, s);
            // If the record fails, the switch stays off and the error reaches the Viewer through
            // the answer.
            outcome = co_await std::move(recording);
            if (outcome) s.primary_sound->publish(true);
        } else {
            // Stopping never waits for the record.
            s.primary_sound->publish(false);
            auto recording = record(audit::kSessionAudioOff, kAudioOffDetail, context, s);
            outcome = co_await std::move(recording);
        }
    }
    // Runs on every path past the primary check, refused or failed requests included, and must
    // follow the publish so that the demand is worked out from the new switch value.
    update_audio_demand(s.audio);
    std::optional<Error> error;
    if (!outcome) error = std::move(outcome.error());
    auto answering = answer(context, audio_result_message(on, error));
    Status sent = co_await std::move(answering);
    co_return sent;
}

// Starting and stopping run in opposite orders. A start writes the record first and then changes
// the recording state and the flag; a stop clears both first and then writes the record.
asio::awaitable<Status> recording_request(const Command::Recording& request, RequestContext& context,
                                          HostSession& s) {
    if (Status primary = from_primary(context); !primary) co_return primary;
    if (Status allowed = viewing(context, s); !allowed) co_return allowed;
    const bool on = request.on;
    std::uint64_t frames = 0, bytes = 0;
    {
        // The counters are copied in a block of their own, so the video lock is gone before the
        // first co_await. The copies serve a start as its baseline and a stop as its end point.
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        frames = (*video)->packets_logged;
        bytes = (*video)->bytes_logged;
    }

    const std::uint64_t pc_time = unix_now(*s.clock);
    std::string detail;
    if (on) {
        detail = recording_notice(true, request.progress, pc_time, std::nullopt);
    } else {
        // Stays empty when no recording was running, so the notice for a stray stop carries no
        // totals.
        std::optional<RecordingProgress> recorded;
        {
            auto state = lock_recording_state(s.recording);
            if (!state) co_return fail(std::move(state.error()));
            RecordingState& r = **state;
            if (r.last_progress) {
                // Totals are differences from the start: with frames_at_start 1000 and 1450 frames
                // logged now, the notice gets 450. The Viewer's own byte count is given only if it
                // said at the start that it would report progress.
                recorded = RecordingProgress{r.reports_progress ? std::optional(r.last_bytes) : std::nullopt,
                                             since(frames, r.frames_at_start), since(bytes, r.bytes_at_start)};
                // An empty last_progress is the mark for "not recording". From here a second stop
                // finds no totals and late progress reports are ignored.
                r.last_progress.reset();
            }
        }
        // The Viewer no longer records: control pauses now, whatever then
        // happens to the record, as any stop takes effect before its audit.
        s.recording_active->store(false, std::memory_order_release);
        detail = recording_notice(false, false, pc_time, recorded);
    }

    auto recording = record(on ? audit::kSessionRecordingOn : audit::kSessionRecordingOff, detail, context, s);
    Status recorded = co_await std::move(recording);
    // A start that could not be recorded ends here, before any recording state is touched. The
    // failure is told to the Viewer, and only a failed answer becomes this request's error.
    if (!recorded) {
        auto answering = answer(context, recording_result_message(false, recorded));
        Status sent = co_await std::move(answering);
        co_return sent;
    }

    if (on) {
        auto state = lock_recording_state(s.recording);
        if (!state) co_return fail(std::move(state.error()));
        RecordingState& r = **state;
        // A second start goes on counting from the first.
        if (!r.last_progress) {
            r.frames_at_start = frames;
            r.bytes_at_start = bytes;
        }
        r.last_progress = s.clock->steady_now();
        // Back to zero, because a progress report lower than last_bytes is ignored: with 5000 left
        // from an earlier recording, a new one reporting 200 would look like a step back.
        r.last_bytes = 0;
        r.reports_progress = request.progress;
        r.stalled = false;
    }
    // For a start this is the moment the flag rises, after the record and the state. For a stop it
    // only repeats the earlier store.
    s.recording_active->store(on, std::memory_order_release);
    auto answering = answer(context, recording_result_message(on, Status{}));
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> recording_progress_request(const Command::RecordingProgress& request, RequestContext& context,
                                                   HostSession& s) {
    if (Status primary = from_primary(context); !primary) co_return primary;
    if (Status allowed = viewing(context, s); !allowed) co_return allowed;
    const std::uint64_t bytes = request.bytes;
    bool was_stalled = false;
    {
        auto state = lock_recording_state(s.recording);
        if (!state) co_return fail(std::move(state.error()));
        RecordingState& r = **state;
        // A count that went back is no progress.
        if (!r.last_progress || !r.reports_progress || bytes < r.last_bytes) co_return Status{};
        // An equal count passes the test above: after 500, a report of 499 is dropped, while 500
        // or 501 renews last_progress.
        r.last_bytes = bytes;
        r.last_progress = s.clock->steady_now();
        was_stalled = r.stalled;
    }
    // An ordinary report ends here without a record or an answer; only the first one after a stall
    // goes on.
    if (!was_stalled) co_return Status{};

    const std::string detail = resumed_detail(bytes, unix_now(*s.clock));
    auto recording = record(audit::kSessionRecordingResumed, detail, context, s);
    Status recorded = co_await std::move(recording);
    // `stalled` is still set at this point, so after a failed record the next accepted report
    // tries the resumption again.
    if (!recorded) co_return recorded;
    {
        auto state = lock_recording_state(s.recording);
        if (!state) co_return fail(std::move(state.error()));
        RecordingState& r = **state;
        // The lock was free while the record was written, so the state is looked at again: a
        // recording that has ended meanwhile must not raise the flag.
        if (r.last_progress) {
            r.stalled = false;
            if (recording_required(s)) s.recording_active->store(true, std::memory_order_release);
        }
    }
    auto answering = answer(context, error_message(kRecordingProgressBack));
    Status sent = co_await std::move(answering);
    co_return sent;
}

}  // namespace velmora::session::host
