#pragma once
// The video pump's routing of received frames and the session ticker: what keeps a Host's video
// flowing while a session runs. A lost screen frame makes every screen queue wait for a key frame. Every 100 ms the ticker asks again for key frames that a queue still waits
// for (at most one request per queue every 500 ms), keeps the Host's list of streamed screens
// up to date, and every 250 ms tells the Host how each queue fares. Its commands are offered,
// never waited for: a full channel loses that tick's requests, and a later tick repeats them
// while their cause holds. A Host without "video2" is asked for nothing.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/runtime/runtime.hpp"
#include "desktop/session/frame_queue.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop {

inline constexpr std::chrono::milliseconds kTickInterval{100};
inline constexpr std::chrono::milliseconds kFeedbackInterval{250};
inline constexpr std::chrono::milliseconds kKeyFrameRequestInterval{500};

namespace video {

// Screen frames are numbered across all of a session's screens: a number that does not follow
// the previous one means a frame of some screen was lost.
class ScreenFrameOrder {
public:
    // True when `number` follows the previous screen frame, or is the first.
    bool follows(std::uint64_t number) {
        const bool in_sequence = last_ == 0 || number == last_ + 1;
        last_ = number;
        return in_sequence;
    }

private:
    std::uint64_t last_ = 0;
};

// Hands one received frame to its queue: a frame without a screen to `own`, which finds its gaps
// itself; a screen frame to that screen's queue of the session (made on first use), after a gap in
// the screen frames' numbers has sent every screen queue back to waiting for a key frame. A screen
// frame of a session whose record is gone, or no longer the one `own` belongs to, is dropped.
void route_frame(runtime::Runtime& rt, const std::string& session_id, const std::shared_ptr<FrameQueue>& own,
                 ScreenFrameOrder& order, QueuedFrame frame);

// Under the queue's lock: true when a key frame is wanted and none was asked for in the last
// 500 ms; the request is then taken as made at `now`.
bool key_frame_request_due(FrameQueueState& state, SteadyTime now);

// Under the queue's lock: the queue's report for the pass at `now`, its counters started again.
// A queue's first pass only starts the counting and reports nothing.
std::optional<session::command::Feedback> take_feedback(FrameQueueState& state, SteadyTime now);

}  // namespace video

// One session's ticker. `own` is the session's queue for frames that name no screen.
class SessionTicker {
public:
    SessionTicker(runtime::Runtime& rt, std::string session_id, std::shared_ptr<FrameQueue> own,
                  async::Sender<session::Command> commands, SteadyTime started);

    // One tick at `now`.
    void tick(SteadyTime now);

private:
    bool offer(session::Command command);

    runtime::Runtime* rt_;
    std::string session_id_;
    std::shared_ptr<FrameQueue> own_;
    async::Sender<session::Command> commands_;
    SteadyTime last_pass_;
};

// Ticks every 100 ms, the first at once, until `cancel` is cancelled.
boost::asio::awaitable<void> run_session_ticker(SessionTicker ticker, async::CancellationToken cancel);

}  // namespace velmora::desktop
