#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/session/ticker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "desktop/windows/routing.hpp"
#include "engine/video/timeline.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kFeedbackFrameLimit = 100000;
constexpr std::uint32_t kFeedbackQueueLimit = 10000;
constexpr std::int64_t kFeedbackMsLimit = 60000;

std::uint32_t capped_ms(SteadyTime::duration d, std::int64_t least) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, least, kFeedbackMsLimit));
}

std::uint32_t at_most(std::uint64_t value, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, limit));
}

}  // namespace

namespace video {

void route_frame(runtime::Runtime& rt, const std::string& session_id, const std::shared_ptr<FrameQueue>& own,
                 ScreenFrameOrder& order, QueuedFrame frame) {
    velmora::video::timeline::mark(velmora::video::timeline::Stage::received, frame.bytes, frame.arrival);
    if (!frame.is_screen_frame) {
        queue_frame(*own, std::move(frame), std::nullopt);
        return;
    }
    const bool in_sequence = order.follows(frame.frame_number);
    std::shared_ptr<FrameQueue> queue;
    std::vector<std::shared_ptr<FrameQueue>> all;
    {
        auto sessions = rt.viewer_sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end() || it->second.video != own) return;
        queue = screens::screen_queue(it->second, frame.screen);
        for (const auto& entry : it->second.screen_queues) all.push_back(entry.second);
    }
    // One queue lock at a time, none under the sessions lock.
    if (!in_sequence) {
        for (const auto& q : all) q->with_state([](FrameQueueState& s) { s.awaiting_key_frame = true; });
    }
    queue_frame(*queue, std::move(frame), false);
}

bool key_frame_request_due(FrameQueueState& s, SteadyTime now) {
    if (!s.key_frame_wanted) return false;
    if (s.last_key_frame_request && now - *s.last_key_frame_request < kKeyFrameRequestInterval) return false;
    s.last_key_frame_request = now;
    return true;
}

std::optional<session::command::Feedback> take_feedback(FrameQueueState& s, SteadyTime now) {
    const std::optional<SteadyTime> previous = s.last_feedback;
    s.last_feedback = now;
    std::optional<session::command::Feedback> report;
    if (previous) {
        session::command::Feedback f;
        if (s.last_arrival) {
            f.frame = s.last_number;
            f.held_ms = capped_ms(now - *s.last_arrival, 0);
        }
        f.frames = std::min(s.frames_received, kFeedbackFrameLimit);
        f.bytes = at_most(s.bytes_received, std::numeric_limits<std::uint32_t>::max());
        f.rendered = std::min(s.rendered, kFeedbackFrameLimit);
        const std::uint64_t dropped = std::uint64_t{s.frames_dropped} + s.dropped;
        f.dropped = at_most(std::min<std::uint64_t>(dropped, std::numeric_limits<std::uint32_t>::max()),
                            kFeedbackFrameLimit);
        f.decode_queue = at_most(std::uint64_t{s.decode_queue} + s.pending.size(), kFeedbackQueueLimit);
        f.interval_ms = capped_ms(now - *previous, 1);
        report = f;
    }
    // The page's last decode-queue length stays: it reports it anew, not as a count.
    s.bytes_received = 0;
    s.frames_received = 0;
    s.frames_dropped = 0;
    s.rendered = 0;
    s.dropped = 0;
    return report;
}

}  // namespace video

SessionTicker::SessionTicker(runtime::Runtime& rt, std::string session_id, std::shared_ptr<FrameQueue> own,
                             async::Sender<session::Command> commands, SteadyTime started)
    : rt_(&rt),
      session_id_(std::move(session_id)),
      own_(std::move(own)),
      commands_(std::move(commands)),
      last_pass_(started) {}

bool SessionTicker::offer(session::Command command) {
    return commands_.try_send(std::move(command)) == async::Offer::queued;
}

void SessionTicker::tick(SteadyTime now) {
    session::HostFeatures features;
    std::map<std::uint8_t, std::shared_ptr<FrameQueue>> screen_queues;
    {
        auto sessions = rt_->viewer_sessions.lock();
        auto it = sessions->find(session_id_);
        if (it == sessions->end()) return;
        features = it->second.features;
        screen_queues = it->second.screen_queues;
    }
    if (!features.video2) return;

    const bool own_takes_part = !features.screens2 || screen_queues.empty();
    if (own_takes_part && own_->with_state([&](FrameQueueState& s) { return video::key_frame_request_due(s, now); }))
        (void)offer(session::Command{session::command::RequestKeyframe{}});
    if (features.screens2) {
        const CommandOffer to_host = [this](const std::string&, session::Command command) {
            return commands_.try_send(std::move(command));
        };
        screens::sync_view_screens(*rt_, to_host, session_id_);
    }
    for (const auto& [screen, queue] : screen_queues) {
        if (queue->with_state([&](FrameQueueState& s) { return video::key_frame_request_due(s, now); }))
            (void)offer(session::Command{session::command::ScreenKeyframe{screen}});
    }

    if (now - last_pass_ < kFeedbackInterval) return;
    last_pass_ = now;
    std::vector<FrameQueue*> reported;
    if (own_takes_part) reported.push_back(own_.get());
    for (const auto& entry : screen_queues) reported.push_back(entry.second.get());
    for (FrameQueue* queue : reported) {
        auto report = queue->with_state([&](FrameQueueState& s) { return video::take_feedback(s, now); });
        if (report) (void)offer(session::Command{*report});
    }
}

asio::awaitable<void> run_session_ticker(SessionTicker ticker, async::CancellationToken cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (!cancel.is_cancelled()) {
        ticker.tick(std::chrono::steady_clock::now());
        // A tick missed while the thread was busy is not caught up: the next one comes 100 ms on.
        next = std::max(next + kTickInterval, std::chrono::steady_clock::now());
        timer.expires_at(next);
        auto ticking = timer.async_wait(asio::use_awaitable);
        auto cancelled = cancel.wait();
        if ((co_await (std::move(ticking) || std::move(cancelled))).index() == 1) co_return;
    }
}

}  // namespace velmora::desktop
