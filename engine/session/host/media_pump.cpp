#include "engine/session/host/media_pump.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "engine/capture/unavailable.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/media_notices.hpp"
#include "engine/session/permissions.hpp"
#include "engine/session/session_errors.hpp"
#include "engine/video/frame_header.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;
using rate::Duration;

class SteadyPumpTimer final : public PumpTimer {
public:
    SteadyPumpTimer(const asio::any_io_executor& ex, const Clock& clock) : timer_(ex), clock_(&clock) {}
    asio::awaitable<void> wait_until(Instant deadline) override {
        const Instant now = clock_->steady_now();
        timer_.expires_after(deadline > now ? deadline - now : Duration::zero());
        co_await timer_.async_wait(transport::use_tuple);
        co_await async::throw_if_cancelled();
    }

private:
    asio::steady_timer timer_;
    const Clock* clock_;
};

// Without a way to look at the PC's sessions the reason is "unknown".
class NoSessions final : public SessionObserver {
public:
    Result<std::vector<SessionObservation>> observe_sessions() override {
        return fail(std::string("No session observer"));
    }
};

struct Launch {
    capture::CaptureRequest request;
    std::size_t screen = 0;
    bool configured = false;  // the controller had the Viewer's video configuration
    std::shared_ptr<CaptureSlot> gate;
};

struct Finished {
    Result<capture::CaptureMeta> result;
    Launch launch;
    Duration wait{};
    Instant started{};
    std::optional<CapturePermit> permit;
};

// The running captures: each is a coroutine on the session's executor that
// the pump can cancel, and whose result comes back through `done`.
struct CaptureTasks {
    explicit CaptureTasks(const asio::any_io_executor& ex)
        : executor(ex), permit_returned(std::make_shared<direct::Readable>(ex)) {
        std::tie(done, finished) = async::channel<Finished>(256);
    }
    struct Running {
        asio::cancellation_signal signal;
        bool ended = false;
    };
    asio::any_io_executor executor;
    std::shared_ptr<direct::Readable> permit_returned;
    std::list<Running> running;
    async::Sender<Finished> done;
    async::Receiver<Finished> finished;

    void sweep() {
        running.remove_if([](const Running& r) { return r.ended; });
    }
    // Drops every capture still running, and with it its permit.
    void cancel_all() {
        for (Running& r : running)
            if (!r.ended) r.signal.emit(asio::cancellation_type::terminal);
    }
};

// Cancels what still runs when the pump ends, by error or by being dropped.
struct CancelOnExit {
    std::shared_ptr<CaptureTasks> tasks;
    ~CancelOnExit() { tasks->cancel_all(); }
};

asio::awaitable<void> capture_task(std::shared_ptr<HostDesktop> desktop, const Clock* clock, Launch launch,
                                   std::shared_ptr<direct::Readable> returned, async::Sender<Finished> done) {
    const Instant created = clock->steady_now();
    std::optional<CapturePermit> permit;
    for (;;) {
        permit = CapturePermit::try_take(launch.gate, returned);
        if (permit) break;
        co_await returned->wait();
        co_await async::throw_if_cancelled();
    }
    const Instant started = clock->steady_now();
    const Duration wait = started > created ? started - created : Duration::zero();
    auto op = desktop->capture(launch.screen, launch.request);
    Result<capture::CaptureMeta> result = co_await checked(std::move(op));
    Finished finished{std::move(result), std::move(launch), wait, started, std::move(permit)};
    auto sending = done.send(std::move(finished));
    co_await std::move(sending);
}

void start_capture(CaptureTasks& tasks, const std::shared_ptr<CaptureTasks>& owner,
                   const std::shared_ptr<HostDesktop>& desktop, const Clock* clock, Launch launch) {
    tasks.sweep();
    CaptureTasks::Running& r = tasks.running.emplace_back();
    auto it = std::prev(tasks.running.end());
    asio::co_spawn(tasks.executor,
                   capture_task(desktop, clock, std::move(launch), tasks.permit_returned, tasks.done),
                   asio::bind_cancellation_slot(r.signal.slot(), [owner, it](const std::exception_ptr&) {
                       it->ended = true;
                   }));
}

std::uint32_t request_fps_interval_guard(std::uint32_t fps) { return std::max<std::uint32_t>(fps, 1); }

capture::CaptureRequest capture_request(const VideoState& v, const StreamState& stream) {
    const rate::RateController& rate = stream.rate;
    const rate::Step step = rate.current_step();
    capture::CaptureRequest r;
    r.codec = rate.fast_frames() ? capture::Codec::h264 : capture::Codec::jpeg;
    r.fps = step.fps;
    r.bitrate = rate.request_bitrate();
    r.scale = step.scale;
    if (!rate.fast_frames() && !rate.configured()) r.max_width = 1600;
    r.quality = rate.jpeg_quality();
    r.keyframe = stream.keyframe_needed;
    r.refresh = stream.frame_now;
    r.wait_ms = 50;
    r.cursor = rate.configured() && v.cursor;
    r.refine = true;
    return r;
}

std::vector<desktop::Screen> as_screens(const std::vector<desktop::Display>& displays) {
    std::vector<desktop::Screen> out;
    out.reserve(displays.size());
    for (const desktop::Display& d : displays) out.push_back({d.name, d.left, d.top, d.width, d.height});
    return out;
}

// A new screen list: the layout number moves on, streams of screens that are
// gone are dropped (several-screen viewing) or fall back to screen 0, and the
// controllers take the new sizes.
json::Value renew_screens(VideoState& v, std::vector<desktop::Screen> screens) {
    v.screens = std::move(screens);
    const std::uint32_t layout = v.advance_layout();
    if (v.layout_acks)
        for (StreamState& stream : v.streams) {
            stream.pending_layout = layout;
            stream.keyframe_needed = true;
        }
    if (v.multi_screen) {
        const std::size_t count = v.screens.size();
        std::erase_if(v.streams, [count](const StreamState& stream) { return stream.screen >= count; });
        for (StreamState& stream : v.streams) {
            const desktop::Screen& screen = v.screens[stream.screen];
            stream.rate.set_frame_size(controller_side(screen.width), controller_side(screen.height));
            stream.rate.set_screen_count(static_cast<std::uint32_t>(v.streams.size()));
        }
    }
    return renewed_screens_notice(v);
}

asio::awaitable<Status> send_notice(async::Sender<Packet>& queue, const json::Value& notice) {
    auto packet = json_packet(notice);
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = queue.send(std::move(*packet));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(viewer_disconnected_error());
    co_return Status{};
}

// Whether the desktop side had to make or reconfigure the stream's encoder for
// this capture: the stream's first frames, or an encoder, output size or frame
// rate other than the last frames'. Such a capture's busy time is that one-off
// set-up (a new encoder, every row converted, a key frame), several frame
// intervals long; counted as the encoder's pace it would cap the frame rate of
// every session's first seconds, and of every step back up, by itself.
bool sets_encoder_up(const StreamState& stream, const std::optional<capture::CaptureInfo>& info,
                     const std::unordered_map<std::size_t, std::uint32_t>& encoder_rates, const Launch& launch) {
    if (!info || !stream.encoder_info) return true;
    const EncoderInfo& last = *stream.encoder_info;
    if (last.name != info->encoder || last.width != info->width || last.height != info->height) return true;
    const auto rate = encoder_rates.find(launch.screen);
    return rate == encoder_rates.end() || rate->second != launch.request.fps;
}

bool is_cursor_notice(const json::Value& notice) {
    const json::Value* type = notice.find("type");
    return type != nullptr && type->is_string() && (*type->as_string() == "cursor" || *type->as_string() == "cursorShape");
}

bool is_screens_notice(const json::Value& notice) {
    const json::Value* type = notice.find("type");
    return type != nullptr && type->is_string() && *type->as_string() == "screens";
}

}  // namespace

std::unique_ptr<PumpTimer> steady_pump_timer(const asio::any_io_executor& ex, const Clock& clock) {
    return std::make_unique<SteadyPumpTimer>(ex, clock);
}

asio::awaitable<Status> media_pump(MediaPumpInputs in) {
    const Clock& clock = *in.clock;
    auto tasks = std::make_shared<CaptureTasks>(co_await asio::this_coro::executor);
    CancelOnExit cancel_on_exit{tasks};
    NoSessions no_sessions;
    SessionObserver& sessions = in.sessions != nullptr ? *in.sessions : static_cast<SessionObserver&>(no_sessions);
    DesktopAvailability availability;
    std::unordered_set<std::size_t> in_flight;
    std::unordered_map<std::size_t, std::uint32_t> encoder_rates;  // by screen: the frame rate of its last frames
    Instant hold_off = clock.steady_now();

    for (;;) {
        // ---- scheduling pass
        if (auto allowed = in.access->check(kPermissionView, clock); !allowed) co_return fail(std::move(allowed.error()));
        Instant deadline;
        std::vector<Launch> launches;
        {
            auto video = lock_video_state(*in.video);
            if (!video) co_return fail(std::move(video.error()));
            VideoState& v = **video;
            const Instant now = clock.steady_now();
            if (!v.format_chosen && now - v.created_at >= kFormatWait) v.format_chosen = true;
            const bool paused = v.paused || v.no_screen_viewed;
            if (!v.format_chosen) {
                deadline = now + kFormatPoll;
            } else if ((paused && in.watchers->is_empty()) || v.streams.empty()) {
                deadline = now + kIdlePoll;
            } else if (now < hold_off) {
                deadline = hold_off;
            } else {
                deadline = now + kPassInterval;
                for (std::size_t i = 0; i < v.streams.size(); ++i) {
                    // While paused the first stream goes on for the watchers.
                    if (paused && i > 0) continue;
                    StreamState& stream = v.streams[i];
                    stream.rate.update(now);
                    if (in_flight.contains(stream.screen)) continue;
                    // The stream's field for periodic checks marks its last periodic keyframe.
                    if (!stream.rate.configured() && now - stream.rate_check_at >= kPeriodicKeyframe) {
                        stream.rate_check_at = now;
                        stream.keyframe_needed = true;
                    }
                    if (!stream.keyframe_needed && !stream.frame_now && now < stream.next_frame_at) {
                        deadline = std::min(deadline, stream.next_frame_at);
                        continue;
                    }
                    launches.push_back(
                        Launch{capture_request(v, stream), stream.screen, stream.rate.configured(), stream.capture_slot});
                }
            }
        }
        for (Launch& launch : launches) {
            in_flight.insert(launch.screen);
            start_capture(*tasks, tasks, in.desktop, in.clock, std::move(launch));
        }

        // ---- wait for the deadline or the next finished capture
        std::optional<Finished> finished;
        if (in_flight.empty()) {
            co_await in.timer->wait_until(deadline);
            co_await async::throw_if_cancelled();
        } else {
            auto receiving = tasks->finished.receive();
            auto waiting = in.timer->wait_until(deadline);
            auto first = co_await (std::move(receiving) || std::move(waiting));
            co_await async::throw_if_cancelled();
            if (first.index() == 0) finished = std::move(std::get<0>(first));
        }
        if (!finished) continue;

        // ---- one capture's result
        in_flight.erase(finished->launch.screen);
        if (!finished->result) {
            if (!capture::is_unavailable(finished->result.error())) co_return fail(std::move(finished->result.error()));
            finished->permit.reset();
            {
                auto video = lock_video_state(*in.video);
                if (!video) co_return fail(std::move(video.error()));
                for (StreamState& stream : (*video)->streams) stream.frame_now = true;
            }
            if (auto notice = availability.capture_unavailable(sessions)) {
                auto sent = co_await send_notice(in.viewer_queue, *notice);
                if (!sent) co_return sent;
            }
            hold_off = clock.steady_now() + kUnavailableHoldOff;
            continue;
        }

        capture::CaptureMeta& meta = *finished->result;
        const Launch& launch = finished->launch;
        const Instant now = clock.steady_now();
        const std::uint32_t busy_us = meta.info ? meta.info->busy_us : 0;
        const Instant captured_at = std::max(finished->started, now - std::chrono::microseconds(busy_us));
        std::vector<json::Value> notices;
        bool paused = false, multi_screen = false, found = false;
        std::optional<std::uint32_t> layout;
        {
            auto video = lock_video_state(*in.video);
            if (!video) co_return fail(std::move(video.error()));
            VideoState& v = **video;
            paused = v.paused || v.no_screen_viewed;
            if (meta.screens && !meta.screens->empty()) notices.push_back(renew_screens(v, as_screens(*meta.screens)));
            const auto at = std::find_if(v.streams.begin(), v.streams.end(),
                                         [&](const StreamState& s) { return s.screen == launch.screen; });
            if (at != v.streams.end()) {
                found = true;
                const std::size_t index = static_cast<std::size_t>(at - v.streams.begin());
                StreamState& stream = *at;
                multi_screen = v.multi_screen;
                if (!paused) layout = std::exchange(stream.pending_layout, std::nullopt);
                stream.rate.add_send_wait(finished->wait);
                if (v.cursor && launch.configured && meta.cursor) {
                    if (meta.cursor->shape)
                        if (auto shape = due_cursor_shape_notice(v, *meta.cursor->shape)) notices.push_back(std::move(*shape));
                    const capture::Position& p = meta.cursor->position;
                    const SentCursor reported{p.shape, static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y),
                                              p.visible};
                    if (auto moved = due_cursor_notice(v, index, reported)) notices.push_back(std::move(*moved));
                }
                if (!meta.frames.empty()) {
                    const auto interval = std::chrono::duration_cast<Duration>(
                        std::chrono::duration<double>(1.0 / request_fps_interval_guard(launch.request.fps)));
                    stream.next_frame_at = finished->started + interval;
                    stream.frame_now = false;
                    if (launch.request.keyframe) stream.keyframe_needed = false;
                    const bool set_up = sets_encoder_up(stream, meta.info, encoder_rates, launch);
                    for (const capture::Frame& frame : meta.frames) {
                        stream.rate.add_frames(1, frame.size(), set_up ? 0 : busy_us);
                        stream.interval_bytes += frame.size();
                        ++stream.interval_frames;
                    }
                    encoder_rates[launch.screen] = launch.request.fps;
                    if (meta.info)
                        stream.encoder_info = EncoderInfo{meta.info->encoder, meta.info->width, meta.info->height,
                                                          meta.info->hardware, meta.info->gpu};
                } else {
                    stream.next_frame_at = std::max(finished->started + kEmptyCaptureRetry, now);
                }
                if (launch.configured)
                    if (auto stats = due_video_stats_notice(v, index, now)) notices.push_back(std::move(*stats));
            }
        }

        if (!meta.frames.empty())
            if (auto back = availability.capture_works()) {
                auto sent = co_await send_notice(in.viewer_queue, *back);
                if (!sent) co_return sent;
            }

        bool primary = true;
        if (found && multi_screen) {
            auto video = lock_video_state(*in.video);
            if (!video) co_return fail(std::move(video.error()));
            primary = !(*video)->streams.empty() && (*video)->streams.front().screen == launch.screen;
        }
        const bool watched = !in.watchers->is_empty();

        for (json::Value& notice : notices) {
            if (watched && primary && is_cursor_notice(notice)) {
                json::Value copy = notice;
                if (json::Object* members = copy.as_object()) members->erase("screen");
                auto packet = json_packet(copy);
                if (!packet) co_return fail(std::move(packet.error()));
                in.watchers->broadcast(*packet);
            }
            if (paused && !is_screens_notice(notice)) continue;
            auto sent = co_await send_notice(in.viewer_queue, notice);
            if (!sent) co_return sent;
        }

        if (!found) continue;  // the permit goes with `finished`
        if (primary && watched) {
            bool keyframe = false;
            for (const capture::Frame& frame : meta.frames)
                keyframe = in.watchers->send_video_frame(frame, captured_at, clock.steady_now()) || keyframe;
            if (keyframe) {
                auto video = lock_video_state(*in.video);
                if (!video) co_return fail(std::move(video.error()));
                if (!(*video)->streams.empty()) (*video)->streams.front().keyframe_needed = true;
            }
        }
        if (paused) continue;
        std::vector<capture::Frame> frames;
        if (layout) frames.push_back(video::layout_marker_frame(*layout));
        for (capture::Frame& frame : meta.frames) frames.push_back(std::move(frame));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            VideoItem item{std::move(frames[i]), captured_at, std::nullopt, multi_screen,
                           static_cast<std::uint8_t>(launch.screen)};
            if (i + 1 == frames.size()) item.permit = std::move(finished->permit);
            auto sending = in.video_queue.send(std::move(item));
            const bool sent = co_await std::move(sending);
            if (!sent) co_return fail(viewer_disconnected_error());
        }
    }
}

asio::awaitable<Status> run_media_pump(HostSession& s) {
    auto timer = steady_pump_timer(s.executor, *s.clock);
    MediaPumpInputs in{s.desktop,          &s.access, s.clock,       &s.video, s.viewer_queue,
                       s.video_queue,      &s.watchers, timer.get(), nullptr};
    co_return co_await media_pump(std::move(in));
}

}  // namespace velmora::session::host
