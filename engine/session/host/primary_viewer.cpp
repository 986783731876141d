/*
 * Runs the primary Viewer's connection from its first packet to its end, and then the steps that
 * follow its leaving. Receiving, writing and accepting a direct path race each other; the first to
 * finish stops the other two and its status becomes the result. The writer takes from the sound,
 * video and control queues, cuts each frame into packets and encrypts one packet per pass. After
 * the race any annotation is ended, and the session either returns that result or passes to the
 * colleagues. A hand-over first takes back what the Viewer held, then announces the participants
 * and discards queued items until nobody is left. All steps share one HostSession by reference, so
 * it must outlive them.
 */
#include "engine/session/host/primary_viewer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "engine/audit/event_names.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/session/host/announce.hpp"
#include "engine/session/host/control.hpp"
#include "engine/session/host/first_of.hpp"
#include "engine/session/host/gate.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/release.hpp"
#include "engine/session/packets.hpp"
#include "engine/video/timeline.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::session::host {

using namespace asio::experimental::awaitable_operators;

// With control messages waiting and a three-packet frame pending, the packets go out as control,
// frame, control, frame, control, frame. Sound does not touch last_was_control, so a sound packet
// in between leaves the turn where it was.
std::array<WriterSource, 4> writer_order(bool last_was_control) {
    using enum WriterSource;
    if (last_was_control) return {sound, pending, video, control};
    return {sound, control, pending, video};
}

// The limit itself still counts as fresh: 300 ms old is sent, 301 ms is dropped. A capture instant
// later than `now` gives a negative age and passes.
bool sound_is_fresh(Instant captured_at, Instant now) { return now - captured_at <= kSoundFreshness; }

Status take_frame(WriterState& state, std::span<const std::uint8_t> frame, bool multi_screen, std::uint8_t screen,
                  Instant captured_at, Guarded<VideoState>* video, LinkId link) {
    // Ids start at 1, and one is used up even if logging or splitting the frame then fails.
    const std::uint64_t id = ++state.frames;
    if (video != nullptr) {
        auto locked = lock_video_state(*video);
        if (!locked) return fail(std::move(locked.error()));
        (*locked)->log_packet(link, id, multi_screen, screen, captured_at, frame.size());
    }
    auto packets = video_frame_packets(multi_screen ? std::optional<std::uint8_t>(screen) : std::nullopt, id, frame);
    if (!packets) return fail(std::move(packets.error()));
    // Packets are appended, so the list should be empty on entry. primary_writer sees to that:
    // both of its orders try `pending` before `video`, so packets of two frames never mix.
    for (auto& packet : *packets) state.pending.push_back(std::move(packet));
    if (video::timeline::enabled()) state.timeline_key = video::timeline::key_of(frame);
    return Status{};
}

// Noise numbers its messages with an implicit counter, so they must be sent in the order they were
// encrypted. The writer keeps this by waiting for each send before it encrypts the next packet.
asio::awaitable<Status> send_sealed(transport::NoiseChannel& cipher, direct::PathSink& sink,
                                    std::span<const std::uint8_t> packet) {
    auto message = cipher.encrypt(packet);
    if (!message) co_return fail(std::move(message.error()));
    auto sending = sink.send(direct::RelayMessage::binary(std::move(*message)));
    Status sent = co_await std::move(sending);
    // Checked after the wait, so that a cancelled writer leaves by exception and does not go on
    // with the status of an interrupted send.
    co_await async::throw_if_cancelled();
    co_return sent;
}

// The cipher and the sink must already be in place, since both are taken from `s` here. The sink
// is a bare pointer, valid only until running_phase resets it.
WriterInputs primary_writer_inputs(HostSession& s) {
    WriterInputs in;
    in.control = &s.viewer_queue_receiver;
    in.video = &s.video_queue_receiver;
    in.sound = &s.sound_queue_receiver;
    in.sound_on = s.audio.primary_sound_on;
    in.cipher = &*s.cipher;
    in.sink = s.sink.get();
    in.video_state = &s.video;
    in.clock = s.clock;
    return in;
}

// Each pass walks the sources in order and stops at the first that yields something. `send` puts
// one packet on the path, `again` starts a new pass without sending, and `wait` means that no
// source had anything.
asio::awaitable<Status> primary_writer(WriterInputs in) {
    enum class Next { wait, again, send };
    WriterState state;
    bool sound_open = in.sound != nullptr && !in.sound->finished();
    bool video_open = in.video != nullptr && !in.video->finished();
    for (;;) {
        Next next = Next::wait;
        Packet packet;
        for (const WriterSource source : writer_order(state.last_was_control)) {
            if (source == WriterSource::sound && sound_open) {
                if (auto item = in.sound->try_receive()) {
                    // An unwanted or stale packet has already left the queue and is dropped;
                    // without a switch no sound is wanted. The new pass then looks at the next
                    // sound packet, so a backlog is cleared one by one.
                    const bool wanted = in.sound_on && in.sound_on->get() &&
                                        sound_is_fresh(item->captured_at, in.clock->steady_now());
                    if (!wanted) {
                        next = Next::again;
                        break;
                    }
                    packet = std::move(item->packet);
                    next = Next::send;
                    break;
                }
                // Reached only when the queue gave nothing, so sound still queued at closing is
                // taken first. A finished queue is then no longer asked or waited for.
                sound_open = !in.sound->finished();
            } else if (source == WriterSource::pending && !state.pending.empty()) {
                packet = std::move(state.pending.front());
                state.pending.pop_front();
                state.last_was_control = false;
                next = Next::send;
                break;
            } else if (source == WriterSource::video && video_open) {
                if (auto item = in.video->try_receive()) {
                    auto taken = take_frame(state, item->frame, item->multi_screen, item->screen, item->captured_at,
                                            in.video_state, in.link);
                    // The next capture of this screen may start now, while its packets go out.
                    item->permit.reset();
                    if (!taken) co_return taken;
                    // Does not send at once: the new pass chooses again, so waiting sound, or a
                    // control message whose turn it is, goes before the frame's first packet.
                    next = Next::again;
                    break;
                }
                video_open = !in.video->finished();
            } else if (source == WriterSource::control) {
                if (auto item = in.control->try_receive()) {
                    packet = std::move(*item);
                    state.last_was_control = true;
                    next = Next::send;
                    break;
                }
                // A closed control queue ends the writer only once its last message has been
                // taken. Frame packets still pending at that moment are not sent.
                if (in.control->finished()) co_return Status{};
            }
        }
        if (next == Next::again) continue;
        if (next == Next::wait) {
            // Nothing is pending here, so a new frame is welcome.
            std::vector<asio::awaitable<void>> waits;
            waits.push_back(in.control->ready());
            if (video_open) waits.push_back(in.video->ready());
            if (sound_open) waits.push_back(in.sound->ready());
            // Waking up takes nothing from a queue; the next pass decides by the usual order, even
            // if several sources became ready together.
            co_await first_of(std::move(waits));
            continue;
        }
        auto sending = send_sealed(*in.cipher, *in.sink, packet);
        Status sent = co_await std::move(sending);
        if (!sent) co_return sent;
        // The frame counts as sent when its last packet has gone out. The exchange empties the
        // key, so a frame is marked once.
        if (state.timeline_key && state.pending.empty())
            video::timeline::mark_key(video::timeline::Stage::sent, *std::exchange(state.timeline_key, std::nullopt));
    }
}

namespace {

// The Viewer's `direct` offer, answered on ViewerQueue and recorded on the
// session's audit sink; then nothing more, as the session goes on either way.
asio::awaitable<Status> accept_offer(HostSession& s) {
    // Both parts are needed. They are moved out and cleared in the session, so the offer can be
    // taken up only once.
    if (s.direct_offer_receiver && s.path_switch) {
        direct::OneShotReceiver<std::vector<std::string>> offer = std::move(*s.direct_offer_receiver);
        direct::PathSwitch path_switch = std::move(*s.path_switch);
        s.direct_offer_receiver.reset();
        s.path_switch.reset();
        HostSession* session = &s;
        // The answer goes through ViewerQueue and not straight to the sink, which leaves the
        // writer as the one user of the cipher.
        PacketOut out = [session](transport::Packet packet) { return session->viewer_queue.send(std::move(packet)); };
        session::AuditSink recorder = [session](std::string_view event, std::string message) {
            return audit(std::string(event), std::move(message), session->audit, session->timeouts.audit_reply);
        };
        // The session's own environment: the relay origin it looked up for the
        // server (and its resolver and limits) also names the reflector.
        AcceptOptions options;
        options.env = s.relay_env;
        auto accepting = accept_direct_path(std::move(offer), s.server, s.capabilities.direct, std::move(out),
                                            std::move(recorder), std::move(path_switch), options);
        co_await std::move(accepting);
        co_await async::throw_if_cancelled();
    }
    // Must not return as soon as the offer is dealt with: that would win the race in running_phase
    // and close a working connection.
    co_return co_await wait_for_end(s);
}

// The three activities until the receive loop or the writer ends; the
// Viewer's connection closes with them, while its queues stay.
asio::awaitable<Status> running_phase(HostSession& s) {
    auto receiving = primary_receive_loop(s);
    WriterInputs inputs = primary_writer_inputs(s);
    auto writing = primary_writer(std::move(inputs));
    auto accepting = accept_offer(s);
    // An activity that returns an error status has finished like any other and wins the race. The
    // co_await resumes only after the two losers have wound up, so nothing uses the sink or the
    // stream when they are reset below.
    auto first = co_await (std::move(receiving) || std::move(writing) || std::move(accepting));
    co_await async::throw_if_cancelled();
    s.sink.reset();
    s.stream.reset();
    switch (first.index()) {
        case 0: co_return std::move(std::get<0>(first));
        case 1: co_return std::move(std::get<1>(first));
        default: co_return std::move(std::get<2>(first));
    }
}

// Whether the session may go on with the colleagues once its Viewer has gone.
bool hands_over(HostSession& s) {
    // A cancelled session ends here even with colleagues watching.
    if (s.cancel && s.cancel->is_cancelled()) return false;
    // Only the primary Viewer's recording counts, so a session that must be recorded cannot go on
    // without that Viewer.
    if (s.grant != nullptr && s.grant->recording_required) return false;
    // The Viewer is still in the list, as hand_over removes it later: a count of 1 is the Viewer
    // alone, 2 is the Viewer and one colleague.
    if (s.participants.count() < 2) return false;
    return !s.access_refused;
}

// The record of the hand-over, made a clean audit text.
std::string primary_left_detail(const std::string& name, const Status& result, const std::string& successor) {
    std::string first = result ? name + " left" : name + "'s connection ended (" + result.error().message() + ")";
    return clean_audit_text(first + "; " + successor + " carries on with the session");
}

// What the Viewer held goes back, and the colleagues carry on.
asio::awaitable<void> hand_over(HostSession& s, const Status& result, const std::string& reason) {
    const std::string& viewer_id = s.grant->session_id;
    // Control is switched off before the held input is released, because the release waits and
    // control should not still be on meanwhile.
    s.controlling->store(false, std::memory_order_release);
    co_await release_viewer_input(*s.desktop, s.held_input, s.primary_held);
    co_await async::throw_if_cancelled();
    co_await end_privacy_screen(s, viewer_id, reason);
    co_await async::throw_if_cancelled();
    if (s.audio.primary_sound_on->get()) {
        // Off before the record, as in audio_request. The record's result is dropped, since the
        // sound is already off and the hand-over goes on regardless.
        s.audio.primary_sound_on->publish(false);
        update_audio_demand(s.audio);
        auto recording = audit(std::string(audit::kSessionAudioOff),
                               "The PC's sound is no longer shared with the technician", s.audit,
                               s.timeouts.audit_reply);
        const Status recorded = co_await std::move(recording);
        (void)recorded;
    }
    std::string successor_name(kSuccessorUnnamed);
    if (std::optional<NewPrimary> successor = s.participants.leave(viewer_id)) {
        if (auto controller = s.controller_id.lock_sound()) **controller = successor->id;
        successor_name = successor->name;
    }
    if (auto video = lock_video_state(s.video)) {
        VideoState& v = **video;
        // A pause or an empty screen choice was the Viewer's own and would otherwise carry over to
        // the colleagues. If no stream is left, screen 0 is opened for them.
        v.paused = false;
        v.no_screen_viewed = false;
        if (v.streams.empty()) {
            const std::uint8_t first_screen = 0;
            v.view_screens(std::span<const std::uint8_t>(&first_screen, 1), s.clock->steady_now());
        }
        // A fresh keyframe gives each stream a starting point that does not depend on earlier
        // frames.
        for (StreamState& stream : v.streams) stream.keyframe_needed = true;
    }
    auto recording = audit(std::string(audit::kSessionPrimaryLeft),
                           primary_left_detail(s.primary_name, result, successor_name), s.audit,
                           s.timeouts.audit_reply);
    const Status recorded = co_await std::move(recording);
    (void)recorded;
    co_await announce_participants(s);
}

// Drops whatever is produced for the gone Viewer until nobody is left.
asio::awaitable<void> drain(HostSession& s, PumpTimer& timer) {
    while (!s.participants.is_empty()) {
        std::vector<asio::awaitable<void>> waits;
        if (!s.viewer_queue_receiver.finished()) waits.push_back(s.viewer_queue_receiver.ready());
        if (!s.video_queue_receiver.finished()) waits.push_back(s.video_queue_receiver.ready());
        if (!s.sound_queue_receiver.finished()) waits.push_back(s.sound_queue_receiver.ready());
        // Somebody leaving wakes none of the queues, so the timer bounds how late an empty session
        // is noticed. It also keeps the wait list from being empty once all three queues have
        // finished.
        waits.push_back(timer.wait_until(s.clock->steady_now() + kDrainRecheck));
        co_await first_of(std::move(waits));
        while (s.viewer_queue_receiver.try_receive()) {
        }
        while (s.video_queue_receiver.try_receive()) {  // its capture permit goes back with it
        }
        while (s.sound_queue_receiver.try_receive()) {
        }
    }
}

}  // namespace

asio::awaitable<Status> run_primary_viewer_on(HostSession& s, PumpTimer& timer) {
    auto running = running_phase(s);
    Status result = co_await std::move(running);

    const std::string reason = s.primary_name + " left the session";
    {
        // The annotation ends whether or not the session is handed over, and its lock is held
        // until that is done.
        auto guard = co_await s.annotation.mutex.lock();
        co_await end_annotation(s.annotation.value, s, reason, s.audit);
    }
    if (!hands_over(s)) co_return result;
    co_await hand_over(s, result, reason);
    co_await drain(s, timer);
    co_return Status{};
}

asio::awaitable<Status> run_primary_viewer(HostSession& s) {
    // Owned by this coroutine, which waits for the inner one, so the reference passed on stays
    // valid.
    auto timer = steady_pump_timer(s.executor, *s.clock);
    co_return co_await run_primary_viewer_on(s, *timer);
}

}  // namespace velmora::session::host
