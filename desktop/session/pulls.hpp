#pragma once
// What the page of a session window pulls and reports: the next frame of the stream it shows,
// the sound waiting for it, and its own figures for the frames it drew. The pulls are long polls
// on the program's runtime: they wait on the queue's waiters, never on a thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "desktop/session/viewer_session.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

// How long a pull waits for something to arrive before it answers an empty body.
inline constexpr std::chrono::milliseconds kPullWait{250};
// Sound older than this when it is pulled is not played.
inline constexpr std::chrono::milliseconds kSoundAgeLimit{400};

namespace video {

// The next frame for the calling window: the session's own stream, or with `screen` that
// screen's stream; an empty body when none came in `wait`.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> next_video(runtime::Runtime& rt, std::string window,
                                                                     std::string session_id,
                                                                     std::optional<std::uint8_t> screen,
                                                                     std::chrono::milliseconds wait = kPullWait);

// The page's report of one stream: frames drawn and discarded since its last report, and its
// decoder's backlog now.
struct ViewStats {
    std::uint32_t rendered = 0;
    std::uint32_t dropped = 0;
    std::uint32_t decode_queue = 0;
};

// {"rendered", "dropped", "decodeQueue"} or [rendered, dropped, decodeQueue]; the error is the
// reader's text.
Result<ViewStats> read_view_stats(const json::Value& value);

inline constexpr std::uint32_t kReportLimit = 100000;
inline constexpr std::uint32_t kDecodeQueueLimit = 1000;

// Adds a report to the stream's figures; `reset` first drops the frames still queued for it.
Status apply_feedback(runtime::Runtime& rt, const std::string& window, const std::string& session_id,
                      std::optional<std::uint8_t> screen, const ViewStats& stats, bool reset);

}  // namespace video

namespace audio {

// The session's sound queue, for exactly the session's own window.
Result<std::shared_ptr<AudioQueue>> audio_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                                           const std::string& session_id);

// Every packet waiting for the calling window that is young enough, each after its u16 length;
// an empty body when none came in `wait`. Ages are measured on `clock`.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> next_audio(runtime::Runtime& rt, const Clock& clock,
                                                                     std::string window, std::string session_id,
                                                                     std::chrono::milliseconds wait = kPullWait);

}  // namespace audio

}  // namespace velmora::desktop
