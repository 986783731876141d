#include <algorithm>

#include "engine/session/host/announce.hpp"
#include "engine/session/host/control.hpp"
#include "engine/session/host/loop_step.hpp"
#include "engine/session/host/release.hpp"
#include "engine/session/host/sound_switch.hpp"
#include "engine/session/host/watcher_connection.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/permissions.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::session::host {

namespace {

// Who may send which command: anybody watching, a joined watcher, one who
// also holds control, the session's controller, or nobody.
enum class Needs { anyone, joined, controlling, controller, audio, nobody };

Needs needs(const Command& command) {
    using C = Command;
    return std::visit(
        [](const auto& c) -> Needs {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::End> || std::is_same_v<T, C::Chat> ||
                          std::is_same_v<T, C::RequestKeyframe> || std::is_same_v<T, C::ScreenKeyframe>)
                return Needs::anyone;
            else if constexpr (std::is_same_v<T, C::Pointer> || std::is_same_v<T, C::Key> ||
                               std::is_same_v<T, C::Wheel> || std::is_same_v<T, C::Text> ||
                               std::is_same_v<T, C::SelectScreen>)
                return Needs::controlling;
            else if constexpr (std::is_same_v<T, C::VideoFormat> || std::is_same_v<T, C::VideoConfig> ||
                               std::is_same_v<T, C::Feedback>)
                return Needs::controller;
            else if constexpr (std::is_same_v<T, C::Audio>)
                return Needs::audio;
            else if constexpr (std::is_same_v<T, C::Control> || std::is_same_v<T, C::Manage> ||
                               std::is_same_v<T, C::ClipboardRead> || std::is_same_v<T, C::ClipboardWrite> ||
                               std::is_same_v<T, C::ClipboardImage> || std::is_same_v<T, C::ClipboardFiles> ||
                               std::is_same_v<T, C::ClipboardFormats> || std::is_same_v<T, C::ClipboardBundle> ||
                               std::is_same_v<T, C::RunTool> || std::is_same_v<T, C::Reboot> ||
                               std::is_same_v<T, C::RebootSafeMode> || std::is_same_v<T, C::UserRestart> ||
                               std::is_same_v<T, C::Privacy> || std::is_same_v<T, C::FileList> ||
                               std::is_same_v<T, C::FileOpen> || std::is_same_v<T, C::FileClose> ||
                               std::is_same_v<T, C::FileCancel> || std::is_same_v<T, C::FileMkdir> ||
                               std::is_same_v<T, C::FileBegin> || std::is_same_v<T, C::FileWrite> ||
                               std::is_same_v<T, C::FileFinish> || std::is_same_v<T, C::FileRead>)
                return Needs::joined;
            else
                return Needs::nobody;
        },
        command.variant());
}

struct LoopState {
    const WatcherSetup& setup;
    WatcherQueues& queues;
    RequestContext& context;
    HostSession& s;
    json::Value control_object;
    rate::Instant last_keyframe;
    AuditSink audit;  // the watcher's own
};

asio::awaitable<Step> put_reply(LoopState& l, Result<Packet> packet) {
    if (!packet) co_return fail(std::move(packet.error()));
    auto putting = put_message(l.queues, std::move(*packet));
    Status put = co_await std::move(putting);
    if (!put) co_return fail(std::move(put.error()));
    co_return go_on();
}

asio::awaitable<Step> input(LoopState& l, Command& command) {
    HostSession& s = l.s;
    bool paused = false;
    {
        auto guard = co_await s.pause->mutex.lock();
        paused = s.pause->value;
    }
    if (paused) co_return go_on();
    if (auto allowed = l.context.access.check(kPermissionInput, *s.clock); !allowed) co_return go_on();
    std::uint64_t screen = 0;
    {
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        if (!(*video)->streams.empty()) screen = (*video)->streams.front().screen;
    }
    if (auto held = l.setup.held->lock_sound()) (*held)->note(command, screen);
    auto injecting = s.desktop->request(std::move(command), screen);
    auto injected = co_await std::move(injecting);
    co_await async::throw_if_cancelled();
    if (injected && injected->is_object() && injected->find("privacyEnded") != nullptr) {
        auto reporting = report_privacy_ended(s, l.audit, l.context.reply);
        Status reported = co_await std::move(reporting);
        (void)reported;
    }
    co_return go_on();
}

asio::awaitable<Step> select_screen(LoopState& l, std::uint64_t index, bool controller) {
    HostSession& s = l.s;
    bool shown = false, changed = false;
    std::optional<std::uint32_t> layout;
    std::vector<desktop::Screen> screens;
    {
        auto video = lock_video_state(s.video);
        if (!video) co_return fail(std::move(video.error()));
        VideoState& v = **video;
        if (index < v.screens.size()) {
            if (!v.multi_screen) {
                layout = v.select_screen(index);
                changed = layout.has_value();
                shown = true;
            } else {
                auto it = std::find_if(v.streams.begin(), v.streams.end(),
                                       [&](const StreamState& st) { return st.screen == index; });
                if (it != v.streams.end()) {
                    std::rotate(v.streams.begin(), it, it + 1);
                    v.streams.front().keyframe_needed = true;
                    v.sent_cursor_shapes.clear();
                    shown = true;
                } else if (controller || s.participants.count() < 2) {
                    const std::uint8_t one[] = {static_cast<std::uint8_t>(index)};
                    v.view_screens(one, s.clock->steady_now());
                    shown = true;
                }
            }
        }
        screens = v.screens;
    }
    if (!shown) {
        auto answering = put_reply(l, error_message(kScreenNotShown));
        co_return co_await std::move(answering);
    }
    if (changed) co_await release_all_input(*s.desktop, s.held_input);
    json::Value notice = host_message("screens");
    notice["screens"] = screens_value(screens);
    notice["selected"] = index;
    auto packet = json_packet(notice);
    if (!packet) co_return fail(std::move(packet.error()));
    s.watchers.broadcast(*packet);
    if (layout) {
        notice["layout"] = *layout;
        auto with_layout = json_packet(notice);
        if (!with_layout) co_return fail(std::move(with_layout.error()));
        s.viewer_queue.try_send(std::move(*with_layout));
    } else {
        s.viewer_queue.try_send(std::move(*packet));
    }
    co_return go_on();
}

asio::awaitable<Step> control(LoopState& l, bool on) {
    HostSession& s = l.s;
    const WatcherRole& role = l.setup.role;
    const ControlTarget target{role.id, role.name, role.ceiling, on ? &l.control_object : nullptr,
                               l.setup.controlling, l.setup.held};
    auto switching = switch_control(on, target, s, s.audit, l.context.reply);
    Status switched = co_await std::move(switching);
    if (!switched) co_return fail(std::move(switched.error()));
    if (!on) co_await end_privacy_screen(s, role.id, role.name + " went view only");
    co_await announce_participants(s);
    co_return go_on();
}

asio::awaitable<Step> manage(LoopState& l, const Command::Manage& m) {
    ManageJob job{l.context, m.request_id, m.request};
    switch (l.s.manage_jobs.try_send(std::move(job))) {
        case async::Offer::queued:
        case async::Offer::closed: co_return go_on();
        case async::Offer::full: break;
    }
    auto answering = put_reply(l, manage_error_message(m.request_id, kBusyText));
    co_return co_await std::move(answering);
}

asio::awaitable<Step> audio(LoopState& l, bool on) {
    auto switching = set_audio(l.setup.role.name, *l.setup.sound, l.context.access, l.audit, l.s, on);
    Status switched = co_await std::move(switching);
    std::optional<Error> error;
    if (!switched) error = std::move(switched.error());
    auto answering = put_reply(l, audio_result_message(on, error));
    co_return co_await std::move(answering);
}

Step feedback(LoopState& l, const Command::Feedback& f) {
    HostSession& s = l.s;
    return with_video(s, [&](VideoState& v) {
        if (v.streams.empty()) return;
        const auto now = s.clock->steady_now();
        rate::FeedbackReport report{std::nullopt, f.frames, f.bytes, f.rendered, f.dropped, f.decode_queue,
                                    f.interval_ms};
        if (auto found = v.packet_delay(l.setup.link, f.frame, f.held_ms, now)) report.delay = found->delay;
        v.streams.front().rate.feedback().record(report, now);
    });
}

asio::awaitable<Step> handle(LoopState& l, Command& command) {
    using C = Command;
    HostSession& s = l.s;
    const bool joined = l.setup.role.joined;
    const bool controlling = l.setup.controlling->load();
    bool controller = false;
    if (auto id = s.controller_id.lock_sound()) controller = **id && ***id == l.setup.role.id;

    switch (needs(command)) {
        case Needs::anyone: break;
        case Needs::joined:
            if (!joined) co_return go_on();
            break;
        case Needs::controlling:
            if (!joined || !controlling) co_return go_on();
            break;
        case Needs::controller:
            if (!controller) co_return go_on();
            break;
        case Needs::audio:
            if (!l.setup.role.control.audio) co_return go_on();
            break;
        case Needs::nobody: co_return go_on();
    }

    auto& v = command.variant();
    if (std::holds_alternative<C::End>(v)) co_return Next::finished;
    if (std::holds_alternative<C::RequestKeyframe>(v) || std::holds_alternative<C::ScreenKeyframe>(v)) {
        const auto now = s.clock->steady_now();
        if (now - l.last_keyframe < kWatcherKeyframePause) co_return go_on();
        l.last_keyframe = now;
        co_return with_video(s, [](VideoState& video) {
            for (StreamState& stream : video.streams) stream.keyframe_needed = true;
        });
    }
    if (std::holds_alternative<C::Pointer>(v) || std::holds_alternative<C::Key>(v) ||
        std::holds_alternative<C::Wheel>(v) || std::holds_alternative<C::Text>(v))
        co_return co_await input(l, command);
    if (const auto* c = std::get_if<C::SelectScreen>(&v)) co_return co_await select_screen(l, c->index, controller);
    if (const auto* c = std::get_if<C::Control>(&v)) co_return co_await control(l, c->on);
    if (const auto* c = std::get_if<C::Manage>(&v)) co_return co_await manage(l, *c);
    if (const auto* c = std::get_if<C::Audio>(&v)) co_return co_await audio(l, c->on);
    if (const auto* c = std::get_if<C::VideoFormat>(&v))
        co_return with_video(s, [&](VideoState& video) { video.set_h264(c->h264); });
    if (const auto* c = std::get_if<C::VideoConfig>(&v))
        co_return with_video(
            s, [&](VideoState& video) { video.apply_video_config(c->quality, c->max_fps, c->cursor, false); });
    if (const auto* c = std::get_if<C::Feedback>(&v)) co_return feedback(l, *c);

    // Chat, clipboard, tools, restarts, privacy and files go to request handling.
    auto forwarding = forward_watcher_request(std::move(command), l.context, s);
    Status forwarded = co_await std::move(forwarding);
    if (!forwarded) co_return fail(std::move(forwarded.error()));
    co_return go_on();
}

}  // namespace

asio::awaitable<Status> watcher_loop(direct::RelayPort& socket, transport::NoiseChannel& cipher,
                                     const WatcherSetup& setup, WatcherQueues& queues, RequestContext& context,
                                     HostSession& s) {
    const std::vector<std::string> actions = s.desktop->host_actions();
    LoopState l{setup, queues, context, s, control_capability(setup.role.control, actions, s.desktop->file_browser()),
                s.clock->steady_now(), setup.audit};
    for (;;) {
        auto receiving = socket.receive();
        std::optional<Result<direct::RelayMessage>> next = co_await std::move(receiving);
        co_await async::throw_if_cancelled();
        if (!next) co_return Status{};
        if (!*next) co_return fail(std::move(next->error()));
        direct::RelayMessage& message = **next;
        if (message.kind == direct::RelayMessage::Kind::close) co_return fail(std::string(kWatcherDisconnected));
        if (message.kind != direct::RelayMessage::Kind::binary) continue;
        auto plaintext = cipher.decrypt(std::move(message.payload));
        if (!plaintext) co_return fail(std::move(plaintext.error()));
        Result<Command> command = setup.role.joined && !plaintext->empty() && plaintext->front() == kFileFramePacket
                                      ? parse_file_frame(*plaintext)
                                      : parse_command(plaintext->data(), plaintext->size());
        if (!command) continue;
        auto handling = handle(l, *command);
        Step handled = co_await std::move(handling);
        if (!handled) co_return fail(std::move(handled.error()));
        if (*handled == Next::finished) co_return Status{};
    }
}

}  // namespace velmora::session::host
