#pragma once
// Where the organisation records every session, two branches of the main
// loop hold the technician's Viewer to it: the start deadline ends the
// session when no recording has started in time, and the watchdog pauses
// control while a recording that promised progress reports has gone quiet.
// The Host never sees the recording; it goes by the Viewer's reports, which
// the recording requests keep in the session's recording state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr auto kRecordingStartLimit = std::chrono::seconds(90);
inline constexpr auto kRecordingCheckInterval = std::chrono::seconds(5);
inline constexpr auto kRecordingStallLimit = std::chrono::seconds(30);
inline constexpr std::string_view kRecordingNotStarted =
    "Your organisation records every session, and this Viewer did not start recording. Update the Velmora "
    "Viewer and connect again.";

// Whether the session's grant asks for every session to be recorded.
bool recording_required(const HostSession& s);

// Branch 7: one check, 90 s after it starts. Ends the session with
// kRecordingNotStarted when the recording is not active then; otherwise, and
// in a session that need not be recorded, it waits for the end.
asio::awaitable<Status> recording_start_deadline(HostSession& s, PumpTimer& timer);

// Branch 8: every 5 s, declares a stall when a recording that reports its
// progress has not done so for more than 30 s while the primary Viewer holds
// control. A stall turns the recording-active flag off (control pauses until
// the next accepted report), is recorded once and told to the primary Viewer
// once. Ends only with "Recording state poisoned" or a notice that cannot be
// made into a packet.
asio::awaitable<Status> watch_recording_progress(HostSession& s, PumpTimer& timer);

// The two branches on the machine's timers.
asio::awaitable<Status> run_recording_start_deadline(HostSession& s);
asio::awaitable<Status> run_recording_watchdog(HostSession& s);

}  // namespace velmora::session::host
