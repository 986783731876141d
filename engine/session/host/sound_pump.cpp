#include "engine/session/host/sound_pump.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "engine/audio/packet.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/permissions.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {

namespace {

// Until the demand was published after `seen`, or `until` has come.
asio::awaitable<void> wait_for_change(const Signal<bool>& demand, std::uint64_t seen, const Clock& clock,
                                      PumpTimer& timer, std::optional<Instant> until) {
    for (;;) {
        if (demand.version() != seen) co_return;
        const Instant now = clock.steady_now();
        if (until && now >= *until) co_return;
        Instant next = now + kSoundDemandPoll;
        if (until && *until < next) next = *until;
        co_await timer.wait_until(next);
        co_await async::throw_if_cancelled();
    }
}

// The primary Viewer's notice; a Viewer that has gone is not an error here.
asio::awaitable<Status> tell_status(async::Sender<Packet>& queue, bool available, std::string_view message) {
    auto packet = send_audio_status(available, message);
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = queue.send(std::move(*packet));
    co_await std::move(sending);
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> pump_sound(SoundPumpInputs in) {
    const Clock& clock = *in.clock;
    bool capturing = false;
    bool reported_available = true;
    for (;;) {
        const std::uint64_t seen = in.demand->version();
        const bool wanted = in.demand->get();
        if (wanted && in.access->check(kPermissionView, clock)) {
            capturing = true;
            auto op = in.desktop->take_sound(kSoundTakeMs, 1);
            Result<SoundTake> took = co_await checked(std::move(op));
            // A desktop side that answers at once must not keep the session's other branches waiting.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await async::throw_if_cancelled();
            if (took) {
                if (took->status && took->status->available != reported_available) {
                    reported_available = took->status->available;
                    auto told = co_await tell_status(in.viewer_queue, reported_available, took->status->message);
                    if (!told) co_return told;
                }
                if (!in.demand->get()) continue;  // switched off during the call
                for (Bytes& packet : took->packets) {
                    if (!audio::parse_packet(packet)) continue;
                    const Instant now = clock.steady_now();
                    in.listeners->send(packet, now);
                    in.sound_queue.try_send(SoundItem{std::move(packet), now});
                }
                continue;
            }
            if (reported_available) {
                reported_available = false;
                auto told = co_await tell_status(in.viewer_queue, false,
                                                 std::string(kSoundCaptureFailed) + took.error().message());
                if (!told) co_return told;
            }
            co_await wait_for_change(*in.demand, seen, clock, *in.timer, clock.steady_now() + kSoundRetry);
            continue;
        }
        if (capturing) {
            capturing = false;
            auto op = in.desktop->take_sound(0, 0);
            const Result<SoundTake> stopped = co_await checked(std::move(op));
            (void)stopped;
        }
        co_await wait_for_change(*in.demand, seen, clock, *in.timer, std::nullopt);
    }
}

asio::awaitable<Status> run_sound_pump(HostSession& s) {
    auto timer = steady_pump_timer(s.executor, *s.clock);
    SoundPumpInputs in{s.desktop,    &s.access,    s.clock,        s.audio.capture,
                       &s.listeners, s.sound_queue, s.viewer_queue, timer.get()};
    co_return co_await pump_sound(std::move(in));
}

}  // namespace velmora::session::host
