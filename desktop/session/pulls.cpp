#include "desktop/session/pulls.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "desktop/windows/routing.hpp"
#include "engine/json/codec.hpp"
#include "engine/video/timeline.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;

namespace video {

constexpr auto json_schema(std::type_identity<ViewStats>) {
    return json::record<ViewStats>("struct ViewStats", json::field("rendered", &ViewStats::rendered),
                                   json::field("dropped", &ViewStats::dropped),
                                   json::field("decodeQueue", &ViewStats::decode_queue));
}

namespace {

Result<RoutedQueue> queue_for(runtime::Runtime& rt, const std::string& window, const std::string& session_id,
                              std::optional<std::uint8_t> screen) {
    return screen ? screens::screen_queue_for_window(rt, window, session_id, *screen)
                  : popout::session_queue_for_window(rt, window, session_id);
}

std::uint32_t add_report(std::uint32_t counter, std::uint32_t report) {
    const std::uint64_t sum = std::uint64_t{counter} + std::min(report, kReportLimit);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> next_video(runtime::Runtime& rt, std::string window,
                                                              std::string session_id,
                                                              std::optional<std::uint8_t> screen,
                                                              std::chrono::milliseconds wait) {
    auto routed = queue_for(rt, window, session_id, screen);
    if (!routed) co_return fail(routed.error());
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    FrameQueue& queue = *routed->queue;
    for (;;) {
        // Enlisted before looking, so a frame that comes between the look and the wait wakes it.
        auto waiter = queue.waiters().enlist(executor);
        bool moved = false;
        std::optional<QueuedFrame> frame;
        queue.with_state([&](FrameQueueState& s) {
            if (s.generation != routed->generation) {
                moved = true;
            } else if (!s.pending.empty()) {
                frame = std::move(s.pending.front());
                s.pending.pop_front();
            }
        });
        if (moved || frame) {
            queue.waiters().withdraw(waiter);
            if (moved) co_return fail(popout::shown_in_another_window());
            velmora::video::timeline::mark(velmora::video::timeline::Stage::handed, frame->bytes);
            co_return std::move(frame->bytes);
        }
        {
            auto parked = queue.waiters().parked(waiter);
            co_await waiter->wait(deadline);
            parked.release();
        }
        if (!waiter->woken()) {
            queue.waiters().withdraw(waiter);
            co_return std::vector<std::uint8_t>{};
        }
    }
}

Result<ViewStats> read_view_stats(const json::Value& value) { return json::read<ViewStats>(json::to_text(value)); }

Status apply_feedback(runtime::Runtime& rt, const std::string& window, const std::string& session_id,
                      std::optional<std::uint8_t> screen, const ViewStats& stats, bool reset) {
    auto routed = queue_for(rt, window, session_id, screen);
    if (!routed) return fail(routed.error());
    routed->queue->with_state([&](FrameQueueState& s) {
        // The generation stays: a pull waiting on this queue is not turned away.
        if (reset) prune_video_queue(s);
        s.rendered = add_report(s.rendered, stats.rendered);
        s.dropped = add_report(s.dropped, stats.dropped);
        s.decode_queue = std::min(stats.decode_queue, kDecodeQueueLimit);
    });
    return {};
}

}  // namespace video

namespace audio {

Result<std::shared_ptr<AudioQueue>> audio_queue_for_window(runtime::Runtime& rt, const std::string& window,
                                                           const std::string& session_id) {
    auto sessions = rt.viewer_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail(popout::session_has_ended());
    if (window != it->second.window) return fail(popout::shown_in_another_window());
    return it->second.audio;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> next_audio(runtime::Runtime& rt, const Clock& clock,
                                                              std::string window, std::string session_id,
                                                              std::chrono::milliseconds wait) {
    auto queue = audio_queue_for_window(rt, window, session_id);
    if (!queue) co_return fail(queue.error());
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::uint8_t> body;
    for (;;) {
        auto waiter = (*queue)->waiters().enlist(executor);
        const auto now = clock.steady_now();
        (*queue)->with_entries([&](std::deque<QueuedSound>& entries) {
            for (const QueuedSound& sound : entries) {
                const auto age = sound.arrival < now ? now - sound.arrival : std::chrono::steady_clock::duration{};
                if (age > kSoundAgeLimit) continue;
                const std::size_t length = sound.bytes.size();
                body.push_back(static_cast<std::uint8_t>(length & 0xFF));
                body.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
                body.insert(body.end(), sound.bytes.begin(), sound.bytes.end());
            }
            entries.clear();
        });
        if (!body.empty()) {
            (*queue)->waiters().withdraw(waiter);
            break;
        }
        {
            auto parked = (*queue)->waiters().parked(waiter);
            co_await waiter->wait(deadline);
            parked.release();
        }
        if (!waiter->woken()) {
            (*queue)->waiters().withdraw(waiter);
            break;
        }
    }
    // A session that ended or moved meanwhile gets no sound.
    if (auto again = audio_queue_for_window(rt, window, session_id); !again) co_return fail(again.error());
    co_return body;
}

}  // namespace audio

}  // namespace velmora::desktop
