#include "engine/session/host/recording_watch.hpp"

#include <string>

#include "engine/audit/event_names.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

namespace {

std::string stall_detail(std::uint64_t last_bytes, std::uint64_t pc_time) {
    return "Control paused: the technician's Viewer has not reported recording progress for " +
           std::to_string(std::chrono::seconds(kRecordingStallLimit).count()) + " seconds (last " +
           std::to_string(last_bytes) + " bytes written; PC time " + format_utc(pc_time) + ")";
}

}  // namespace

bool recording_required(const HostSession& s) { return s.grant != nullptr && s.grant->recording_required; }

asio::awaitable<Status> recording_start_deadline(HostSession& s, PumpTimer& timer) {
    if (!recording_required(s)) co_return co_await wait_for_end(s);
    co_await timer.wait_until(s.clock->steady_now() + kRecordingStartLimit);
    co_await async::throw_if_cancelled();
    // Checked once: a recording that starts or stops later does not re-arm it.
    if (!s.recording_active->load(std::memory_order_acquire)) co_return fail(std::string(kRecordingNotStarted));
    co_return co_await wait_for_end(s);
}

asio::awaitable<Status> watch_recording_progress(HostSession& s, PumpTimer& timer) {
    if (!recording_required(s)) co_return co_await wait_for_end(s);
    for (;;) {
        co_await timer.wait_until(s.clock->steady_now() + kRecordingCheckInterval);
        co_await async::throw_if_cancelled();

        std::uint64_t last_bytes = 0;
        {
            auto state = lock_recording_state(s.recording);
            if (!state) co_return fail(std::move(state.error()));
            RecordingState& r = **state;
            const bool controlling = s.controlling->load(std::memory_order_acquire);
            const Instant now = s.clock->steady_now();
            const bool stalled = r.last_progress && r.reports_progress && controlling && !r.stalled &&
                                 now - *r.last_progress > kRecordingStallLimit;
            if (!stalled) continue;
            r.stalled = true;
            last_bytes = r.last_bytes;
            s.recording_active->store(false, std::memory_order_release);
        }

        // Control stays paused whether or not the stall is on record.
        auto recording = audit(std::string(audit::kSessionRecordingStalled),
                               stall_detail(last_bytes, unix_now(*s.clock)), s.audit, s.timeouts.audit_reply);
        Status recorded = co_await std::move(recording);
        (void)recorded;

        auto notice = error_message(kControlPausedForRecording);
        if (!notice) co_return fail(std::move(notice.error()));
        s.viewer_queue.try_send(std::move(*notice));
    }
}

asio::awaitable<Status> run_recording_start_deadline(HostSession& s) {
    auto timer = steady_pump_timer(s.executor, *s.clock);
    Status done = co_await recording_start_deadline(s, *timer);
    co_return done;
}

asio::awaitable<Status> run_recording_watchdog(HostSession& s) {
    auto timer = steady_pump_timer(s.executor, *s.clock);
    Status done = co_await watch_recording_progress(s, *timer);
    co_return done;
}

}  // namespace velmora::session::host
