#include "engine/session/host/gate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "engine/session/host/announce.hpp"
#include "engine/session/host/control.hpp"
#include "engine/session/host/loop_step.hpp"
#include "engine/session/host/release.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/media_notices.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// A failed access check ends the loop as a refusal.
Step refused(HostSession& s, Error error) {
    s.access_refused = true;
    return fail(std::move(error));
}

Status check(HostSession& s, std::uint32_t bits) {
    auto checked_access = s.access.check(bits, *s.clock);
    if (!checked_access) return fail(std::move(checked_access.error()));
    return Status{};
}

// The view screen bit alone, without the recording rule (the rule only
// applies to more than viewing).
Status view_check(HostSession& s) { return check(s, kPermissionView); }

Error queue_closed() { return Error(std::string(kQueueClosed)); }

// Queues a notice on ViewerQueue; a closed queue loses it.
asio::awaitable<void> notify_viewer(HostSession& s, Packet& packet) {
    auto sending = s.viewer_queue.send(std::move(packet));
    const bool sent = co_await std::move(sending);
    (void)sent;
}

// A busy answer must reach the Viewer; a closed ViewerQueue ends the loop.
asio::awaitable<Step> answer_busy(HostSession& s, Packet& packet) {
    auto sending = s.viewer_queue.send(std::move(packet));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(viewer_disconnected_error());
    co_return go_on();
}

// The layout generation the Viewer knows for `screen`.
std::uint32_t known_layout(const VideoState& video, std::uint64_t screen) {
    std::uint32_t known = 0;
    if (screen <= 255) {
        auto it = video.layouts_seen.find(static_cast<std::uint8_t>(screen));
        if (it != video.layouts_seen.end()) known = it->second;
    }
    if (!video.multi_screen) known = std::max(known, video.primary_layout_seen);
    return known;
}

asio::awaitable<Step> input(HostSession& s, Command& command) {
    const bool layout_ack_required = s.desktop->requires_layout_ack();
    auto pause = co_await s.pause->mutex.lock();
    std::uint64_t screen = s.input_screen;
    bool stale = false;
    {
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        VideoState& v = **video;
        if (!v.multi_screen && !v.streams.empty()) screen = v.streams.front().screen;
        stale = known_layout(v, screen) != v.layout_generation && (layout_ack_required || v.layout_acks);
    }
    if (stale || s.pause->value || !s.controlling->load()) co_return go_on();
    if (auto allowed = check(s, kPermissionInput); !allowed) co_return refused(s, std::move(allowed.error()));
    if (auto held = s.primary_held->lock_sound()) (*held)->note(command, screen);
    auto injecting = s.desktop->request(std::move(command), screen);
    auto injected = co_await std::move(injecting);
    co_await async::throw_if_cancelled();
    if (!injected) co_return fail(std::move(injected.error()));
    const bool privacy_ended = injected->is_object() && injected->find("privacyEnded") != nullptr;
    pause.unlock();
    if (privacy_ended) {
        auto reported = co_await report_privacy_ended(s, s.audit, s.viewer_queue);
        if (!reported) co_return fail(std::move(reported.error()));
    }
    co_return go_on();
}

asio::awaitable<Step> select_screen(HostSession& s, std::uint64_t index) {
    std::optional<json::Value> notice;
    bool changed = false;
    {
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        VideoState& v = **video;
        if (index < v.screens.size() && !v.multi_screen) {
            s.input_screen = index;
            const std::optional<std::uint32_t> generation = v.select_screen(index);
            changed = generation.has_value();
            notice = send_screens_message(v, index, generation);
        }
    }
    if (changed) co_await release_all_input(*s.desktop, s.held_input);
    if (notice) {
        auto packet = json_packet(*notice);
        if (!packet) co_return fail(std::move(packet.error()));
        co_await notify_viewer(s, *packet);
    }
    co_return go_on();
}

Step feedback(HostSession& s, const Command::Feedback& f) {
    auto video = lock_video_state(s.video);
    if (!video) return fail(std::move(video.error()));
    VideoState& v = **video;
    const auto now = s.clock->steady_now();
    const std::optional<PacketDelay> found = v.packet_delay(kPrimaryLink, f.frame, f.held_ms, now);
    rate::FeedbackReport report{std::nullopt, f.frames, f.bytes, f.rendered, f.dropped, f.decode_queue, f.interval_ms};
    if (found) report.delay = found->delay;
    if (found && found->has_screen) {
        auto it = std::find_if(v.streams.begin(), v.streams.end(),
                               [&](const StreamState& st) { return st.screen == found->screen; });
        if (it != v.streams.end()) it->rate.feedback().record(report, now);
    } else if (!v.multi_screen && !v.streams.empty()) {
        v.streams.front().rate.feedback().record(report, now);
    }
    return go_on();
}

asio::awaitable<Step> control(HostSession& s, bool on) {
    const ControlTarget primary{s.primary_context.id, s.primary_name, s.access.permissions, nullptr, s.controlling,
                                s.primary_held};
    auto switched = co_await switch_control(on, primary, s, s.audit, s.viewer_queue);
    if (!switched) co_return fail(std::move(switched.error()));
    if (!on) {
        const std::string reason = s.primary_name + " went view only";
        co_await end_privacy_screen(s, s.primary_context.id, reason);
        if (!s.desktop->annotate_needs_view_only()) {
            auto guard = co_await s.annotation.mutex.lock();
            co_await end_annotation(s.annotation.value, s, reason, s.audit);
        }
    }
    co_await announce_participants(s);
    co_return go_on();
}

asio::awaitable<Step> annotate(HostSession& s, const Command& command) {
    if (auto allowed = check(s, kPermissionView); !allowed) co_return refused(s, std::move(allowed.error()));
    if (!s.capabilities.annotate) co_return fail(std::string(kCannotAnnotate));
    bool paused = false;
    {
        auto pause = co_await s.pause->mutex.lock();
        paused = s.pause->value;
    }
    const bool view_only_enough = s.desktop->annotate_needs_view_only();
    bool may_draw = false;
    if (!paused) {
        if (view_only_enough) {
            may_draw = true;
        } else if (s.controlling->load()) {
            if (auto allowed = check(s, kPermissionInput); !allowed) co_return refused(s, std::move(allowed.error()));
            may_draw = true;
        }
    }
    auto guard = co_await s.annotation.mutex.lock();
    auto handled = co_await handle_annotation(command, may_draw, s.annotation.value, s, s.audit, s.viewer_queue);
    if (!handled) co_return fail(std::move(handled.error()));
    co_return go_on();
}

asio::awaitable<Step> hand_off_manage(HostSession& s, const Command::Manage& m) {
    ManageJob job{s.primary_context, m.request_id, m.request};
    switch (s.manage_jobs.try_send(std::move(job))) {
        case async::Offer::queued: co_return go_on();
        case async::Offer::closed: co_return fail(queue_closed());
        case async::Offer::full: break;
    }
    auto busy = manage_error_message(m.request_id, kBusyText);
    if (!busy) co_return fail(std::move(busy.error()));
    co_return co_await answer_busy(s, *busy);
}

asio::awaitable<Step> hand_off_request(HostSession& s, Command& command) {
    // Built before the hand-off, as the command moves into the queue.
    auto busy = encode_reply(command);
    ViewerRequest request{std::move(command), s.primary_context};
    switch (s.requests.try_send(std::move(request))) {
        case async::Offer::queued: co_return go_on();
        case async::Offer::closed: co_return fail(queue_closed());
        case async::Offer::full: break;
    }
    if (!busy) co_return fail(std::move(busy.error()));
    co_return co_await answer_busy(s, *busy);
}

asio::awaitable<Step> gate(HostSession& s, Command& command) {
    using C = Command;
    auto& v = command.variant();
    if (std::holds_alternative<C::Pointer>(v) || std::holds_alternative<C::Key>(v) ||
        std::holds_alternative<C::Wheel>(v) || std::holds_alternative<C::Text>(v))
        co_return co_await input(s, command);
    if (const auto* c = std::get_if<C::SelectScreen>(&v)) {
        if (auto ok = view_check(s); !ok) co_return refused(s, std::move(ok.error()));
        co_return co_await select_screen(s, c->index);
    }
    if (const auto* c = std::get_if<C::VideoFormat>(&v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(s, [&](VideoState& video) { video.set_h264(c->h264); });
    }
    if (const auto* c = std::get_if<C::VideoConfig>(&v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(
            s, [&](VideoState& video) { video.apply_video_config(c->quality, c->max_fps, c->cursor, c->paused); });
    }
    if (const auto* c = std::get_if<C::Feedback>(&v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        co_return feedback(s, *c);
    }
    if (std::holds_alternative<C::RequestKeyframe>(v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(s, [](VideoState& video) {
            for (StreamState& stream : video.streams) stream.keyframe_needed = true;
        });
    }
    if (const auto* c = std::get_if<C::ViewScreens>(&v)) {
        if (auto ok = view_check(s); !ok) co_return refused(s, std::move(ok.error()));
        const auto now = s.clock->steady_now();
        co_return with_video(s, [&](VideoState& video) {
            video.view_screens(c->screens, now);
            if (video.streams.empty()) return;
            const bool shown = std::any_of(video.streams.begin(), video.streams.end(),
                                           [&](const StreamState& st) { return st.screen == s.input_screen; });
            if (!shown) s.input_screen = video.streams.front().screen;
        });
    }
    if (const auto* c = std::get_if<C::InputScreen>(&v)) {
        if (auto ok = view_check(s); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(s, [&](VideoState& video) {
            if (c->screen < video.screens.size()) s.input_screen = c->screen;
        });
    }
    if (const auto* c = std::get_if<C::ScreenKeyframe>(&v)) {
        if (auto ok = view_check(s); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(s, [&](VideoState& video) {
            auto it = std::find_if(video.streams.begin(), video.streams.end(),
                                   [&](const StreamState& st) { return st.screen == c->screen; });
            if (it != video.streams.end()) it->keyframe_needed = true;
        });
    }
    if (const auto* c = std::get_if<C::LayoutSeen>(&v)) {
        if (auto ok = view_check(s); !ok) co_return refused(s, std::move(ok.error()));
        co_return with_video(s, [&](VideoState& video) { video.note_layout_seen(c->layout, c->screen); });
    }
    if (const auto* c = std::get_if<C::ClipboardWatch>(&v)) {
        if (auto ok = check(s, kPermissionClipboardRead); !ok) co_return refused(s, std::move(ok.error()));
        if (!s.capabilities.clipboard_formats) co_return fail(std::string(kCannotWatchClipboard));
        s.clipboard_watch = c->on;
        co_return go_on();
    }
    if (std::holds_alternative<C::ClipboardSequence>(v)) co_return go_on();
    if (auto* c = std::get_if<C::Direct>(&v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        if (s.direct_offer) {
            std::exchange(s.direct_offer, std::nullopt)->send(std::move(c->candidates));
        }
        co_return go_on();
    }
    if (std::holds_alternative<C::Annotate>(v)) co_return co_await annotate(s, command);
    if (const auto* c = std::get_if<C::Control>(&v)) {
        if (auto ok = check(s, kPermissionView); !ok) co_return refused(s, std::move(ok.error()));
        if (!s.capabilities.control) co_return fail(std::string(kCanOnlyView));
        co_return co_await control(s, c->on);
    }
    if (const auto* c = std::get_if<C::Manage>(&v)) co_return co_await hand_off_manage(s, *c);
    if (std::holds_alternative<C::End>(v)) co_return Next::finished;
    co_return co_await hand_off_request(s, command);
}

// The next message of the packet path, or the cancellation (nothing).
asio::awaitable<std::optional<std::optional<Result<direct::RelayMessage>>>> next_message(HostSession& s) {
    auto cancelled = s.cancel->wait();
    auto reading = s.stream->next();
    auto first = co_await (std::move(cancelled) || std::move(reading));
    co_await async::throw_if_cancelled();
    if (first.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(first));
}

}  // namespace

asio::awaitable<Status> primary_receive_loop(HostSession& s) {
    for (;;) {
        auto next = co_await next_message(s);
        if (!next) co_return Status{};
        if (!*next) co_return fail(viewer_disconnected_error());
        Result<direct::RelayMessage>& message = **next;
        if (!message) co_return fail(std::move(message.error()));
        if (message->kind == direct::RelayMessage::Kind::close) co_return fail(viewer_disconnected_error());
        if (message->kind != direct::RelayMessage::Kind::binary) continue;
        auto plaintext = s.cipher->decrypt(std::move(message->payload));
        if (!plaintext) {
            s.access_refused = plaintext.error().message() != kCipherLockPoisoned;
            co_return fail(std::move(plaintext.error()));
        }
        Result<Command> command = !plaintext->empty() && plaintext->front() == kFileFramePacket
                                      ? parse_file_frame(*plaintext)
                                      : parse_command(plaintext->data(), plaintext->size());
        if (!command) co_return fail(std::move(command.error()));
        auto passing = gate(s, *command);
        auto passed = co_await std::move(passing);
        if (!passed) co_return fail(std::move(passed.error()));
        if (*passed == Next::finished) co_return Status{};
    }
}

}  // namespace velmora::session::host
