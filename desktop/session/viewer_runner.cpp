#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/session/viewer_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/runtime/host_requests.hpp"
#include "desktop/session/drop_report.hpp"
#include "desktop/session/host_events.hpp"
#include "desktop/session/ticker.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "engine/direct/channel.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/viewer_loop.hpp"
#include "engine/transport/path_segment.hpp"
#include "engine/virtual_clipboard/clipboard_thread.hpp"

namespace velmora::desktop::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kHostMessageCapacity = 32;
inline constexpr std::size_t kVideoCapacity = 64;
inline constexpr std::size_t kAudioCapacity = 16;

std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Everything a session's task starts from.
struct SessionStart {
    std::string id;
    PreparedConnection prepared;
    async::Receiver<session::Command> commands;
    std::shared_ptr<SessionControl> control;  // the instance this task put in
    std::shared_ptr<FrameQueue> video;        // names the session record this task put in
    std::shared_ptr<AudioQueue> audio;
    async::CancellationToken cancel;
    velmora::chat::Outgoing chat;  // the technician's texts for the Host
    // The link of the task this one replaced, if any, which must be let go first.
    std::optional<async::CancellationToken> replaced_link;
};

inline constexpr std::chrono::seconds kReplacedLinkWait{5};

// Waits until the replaced task has let go of its link, or for at most kReplacedLinkWait.
asio::awaitable<void> after_replaced_link(const async::CancellationToken& closed) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kReplacedLinkWait);
    boost::system::error_code ignored;
    auto closing = closed.wait();
    auto waiting = limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    (void)co_await (std::move(closing) || std::move(waiting));
}

// Whether a newer connection has put its own records in under this task's session id: the
// replaced task then leaves the conversation and the records alone. Records that are merely gone
// (end_session takes the control record first) leave the session this task's.
bool replaced(SessionServices& s, const SessionStart& start) {
    {
        auto controls = s.runtime->session_controls.lock();
        if (auto control = controls->find(start.id); control && control != start.control) return true;
    }
    auto sessions = s.runtime->viewer_sessions.lock();
    auto it = sessions->find(start.id);
    return it != sessions->end() && it->second.video != start.video;
}

// The Host's messages: each changes the session's records while they are still this task's,
// then goes to every window. A file answer goes to the request it answers alone.
asio::awaitable<void> handle_host_messages(SessionServices& s, const SessionStart& start,
                                           async::Receiver<json::Value>& messages) {
    for (;;) {
        auto message = co_await messages.receive();
        if (!message) co_return;
        const auto type = host_events::message_type(*message);
        if (type == std::optional<std::string_view>("fileResult")) {
            transfers::deliver_file_reply(*s.runtime, start.id, std::move(*message));
            continue;
        }
        {
            auto controls = s.runtime->session_controls.lock();
            auto control = controls->find(start.id);
            if (control == start.control) host_events::apply_to_control(*control, *message);
        }
        // Filed before the pages hear of it; the chat window opens, or stays, without the focus.
        if (type == std::optional<std::string_view>("chat") && !replaced(s, start)) {
            const json::Value* text = message->find("text");
            // A text the hub refuses (a closed conversation, say) opens no window.
            if (text != nullptr && text->as_string() != nullptr && s.hub->receive(start.id, *text->as_string()) &&
                s.show_chat)
                s.show_chat(start.id);
        }
        {
            auto sessions = s.runtime->viewer_sessions.lock();
            auto it = sessions->find(start.id);
            if (it != sessions->end() && it->second.video == start.video)
                host_events::apply_to_session(it->second, *message);
        }
        if (s.emit_all) s.emit_all(std::string(kSessionEvent), host_events::session_event(start.id, *message));
    }
}

asio::awaitable<void> pump_video(SessionServices& s, const SessionStart& start,
                                 async::Receiver<session::ReceivedFrame>& frames) {
    video::ScreenFrameOrder order;
    for (;;) {
        auto frame = co_await frames.receive();
        if (!frame) co_return;
        video::route_frame(*s.runtime, start.id, start.video, order,
                           QueuedFrame{std::move(frame->bytes), frame->arrival, frame->frame_number,
                                       frame->names_screen, frame->screen});
    }
}

asio::awaitable<void> pump_audio(const SessionStart& start, async::Receiver<session::ReceivedSound>& sounds) {
    for (;;) {
        auto sound = co_await sounds.receive();
        if (!sound) co_return;
        audio::queue_sound(*start.audio, QueuedSound{std::move(sound->bytes), sound->arrival});
    }
}

// The technician's chat texts to the Host, in order, each waiting for room in the command channel.
asio::awaitable<void> forward_chat(velmora::chat::Outgoing& texts, async::Sender<session::Command> commands) {
    for (;;) {
        auto taking = texts.receive();
        auto text = co_await std::move(taking);
        if (!text) co_return;
        auto sending = commands.send(session::Command{session::command::Chat{std::move(*text)}});
        if (!co_await std::move(sending)) co_return;
    }
}

// Lets go of a recording that the front-end did not stop by then.
asio::awaitable<void> release_recording_later(std::shared_ptr<recordings::Recordings> recordings, std::string id) {
    asio::steady_timer wait(co_await asio::this_coro::executor, kRecordingReleaseDelay);
    boost::system::error_code ignored;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    (void)recordings->release_session_recording(id);
}

inline constexpr std::chrono::seconds kEndReportWait{3};

asio::awaitable<void> report_and_tell(SessionServices& s, std::string id, bool dropped,
                                      std::chrono::steady_clock::time_point dropped_at,
                                      direct::OneShotSender<json::Value> told) {
    auto reporting = report_end(s, std::move(id), dropped, dropped_at);
    told.send(co_await std::move(reporting));
}

asio::awaitable<void> run_viewer_session(SessionServices& s, SessionStart start) {
    if (start.replaced_link) {
        auto letting_go = after_replaced_link(*start.replaced_link);
        co_await std::move(letting_go);
    }
    auto host_ends = async::channel<json::Value>(kHostMessageCapacity);
    auto video_ends = async::channel<session::ReceivedFrame>(kVideoCapacity);
    auto audio_ends = async::channel<session::ReceivedSound>(kAudioCapacity);
    async::Receiver<json::Value> host_messages = std::move(host_ends.second);
    async::Receiver<session::ReceivedFrame> frames = std::move(video_ends.second);
    async::Receiver<session::ReceivedSound> sounds = std::move(audio_ends.second);
    session::ViewerLinks links{std::move(start.commands), std::move(host_ends.first), std::move(video_ends.first),
                               std::move(audio_ends.first)};

    // The link's sending ends go with it, so the companions drain what it sent and then end:
    // every Host message reaches the front-end before "ended".
    auto linking = session::run_viewer(start.prepared.server, start.prepared.token, start.prepared.key,
                                       start.prepared.grant, std::move(links), start.cancel.child(), s.env,
                                       s.handshake_limit);
    auto handling = handle_host_messages(s, start, host_messages);
    auto showing = pump_video(s, start, frames);
    auto sounding = pump_audio(start, sounds);
    // The ticker and the chat forwarder stop when the link and the companions that drain its
    // channels are done, before the records go.
    const async::CancellationToken companions_stop = start.cancel.child();
    auto running = [&]() -> asio::awaitable<Status> {
        Status status =
            co_await (std::move(linking) && std::move(handling) && std::move(showing) && std::move(sounding));
        companions_stop.cancel();
        co_return status;
    };
    auto ticking = run_session_ticker(
        SessionTicker(*s.runtime, start.id, start.video, start.control->commands, std::chrono::steady_clock::now()),
        companions_stop);
    auto chatting = [&]() -> asio::awaitable<void> {
        auto forwarding = forward_chat(start.chat, start.control->commands);
        auto stopping = companions_stop.wait();
        (void)co_await (std::move(forwarding) || std::move(stopping));
    };
    Status ended = co_await (running() && std::move(ticking) && chatting());
    start.control->link_closed.cancel();
    const auto dropped_at = std::chrono::steady_clock::now();
    const bool dropped = !ended && !start.cancel.is_cancelled();

    // A newer connection under the same id owns the conversation, the windows, the recording
    // and the server's session.
    const bool superseded = replaced(s, start);
    if (!superseded) s.hub->close(start.id);
    (void)s.runtime->session_controls.lock()->erase_if_same(start.id, start.control.get());
    {
        auto sessions = s.runtime->viewer_sessions.lock();
        if (auto it = sessions->find(start.id); it != sessions->end() && it->second.video == start.video)
            sessions->erase(it);
    }
    // The session's remote files leave this PC's clipboard, so that no later paste asks the ended
    // session for them. Not waited for: the first use may start the clipboard thread, which
    // blocks, so it runs on the blocking pool.
    if (!superseded && s.blocking)
        s.blocking([id = start.id] { virtual_clipboard::post_to_clipboard_thread(id); });
    if (s.close_windows && !superseded) s.close_windows(start.id);
    if (!superseded) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, release_recording_later(s.recordings, start.id), asio::detached);
    }

    // An end report would end the server's session that the newer connection goes on with.
    // The page hears the end within kEndReportWait: a drop's report may have no server to reach
    // (the link went with it) and then finishes, or is retried, on its own.
    json::Value resume_until(nullptr);
    if (!superseded) {
        auto ex = co_await asio::this_coro::executor;
        auto [told, heard] = direct::one_shot<json::Value>(ex);
        asio::co_spawn(ex, report_and_tell(s, start.id, dropped, dropped_at, std::move(told)), asio::detached);
        auto waiting = heard.wait(kEndReportWait);
        if (auto until = co_await std::move(waiting)) resume_until = std::move(*until);
    }
    json::Value event = json::Object{
        {"message", ended ? std::string("Session ended") : ended.error().message()},
        {"recoverable", dropped},
        {"resumeUntil", std::move(resume_until)},
        {"type", "ended"},
    };
    if (s.emit_all)
        s.emit_all(std::string(kSessionEvent), json::Object{{"event", std::move(event)}, {"sessionId", start.id}});
}

}  // namespace

asio::awaitable<json::Value> report_end(SessionServices& s, std::string session_id, bool dropped,
                                        std::chrono::steady_clock::time_point dropped_at) {
    auto segment = transport::path_segment(session_id);
    if (!segment) co_return json::Value(nullptr);
    const std::string path = "/v1/remote/sessions/" + *segment + (dropped ? "/disconnected" : "/end");
    json::Value body =
        dropped ? drop_report_body(dropped_at, std::chrono::steady_clock::now()) : json::Value(json::Object{});
    Runtime& rt = *s.runtime;
    auto call = [&rt, api = s.api, path, body = std::move(body)] { return call_api(rt, api, "POST", path, body); };
    auto calling = async::run_blocking(s.blocking, std::move(call));
    auto reply = co_await std::move(calling);
    // The token was kept for this session's requests, the report the last of them; a retry of a
    // failed drop report keeps a copy of its own.
    std::optional<SecretBytes> own_token;
    {
        auto tokens = rt.session_tokens.lock();
        if (auto it = tokens->find(session_id); it != tokens->end()) {
            own_token = std::move(it->second);
            tokens->erase(it);
        }
    }
    if (dropped && !reply) {
        auto retry = retry_drop_report(rt, s.blocking, s.api, DropReport{path, std::move(own_token), dropped_at},
                                       steady_retry_clock());
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, std::move(retry), asio::detached);
    }
    if (reply) {
        if (const json::Value* until = reply->find("resumeUntil"); until != nullptr && until->as_string() != nullptr)
            co_return *until;
    }
    co_return json::Value(nullptr);
}

asio::awaitable<Result<std::string>> connect_with_ticket(SessionServices& s, ConnectRequest request) {
    Runtime& rt = *s.runtime;
    auto preparing = prepare_connection(rt, s.blocking, s.api, std::move(request), session::unix_now());
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    const std::string id = prepared->grant.session_id;

    auto command_ends = async::channel<session::Command>(kCommandCapacity);
    async::CancellationToken cancel;
    auto control = std::make_shared<SessionControl>();
    control->host_identity =
        prepared->grant.tenant_id + ":" + prepared->grant.host_id + ":" + prepared->grant.host_key;
    control->cancel = cancel;
    control->commands = command_ends.first;
    control->current_permissions = prepared->grant.permissions;
    control->permission_ceiling = prepared->grant.permissions | prepared->grant.control;
    ViewerSession record;
    record.started = unix_millis();
    auto video = record.video;
    auto audio = record.audio;

    // A task still running under this id would otherwise clean up the new session's records.
    std::optional<async::CancellationToken> replaced_link;
    if (auto replaced = rt.session_controls.lock()->insert(id, control)) {
        replaced->cancel.cancel();
        replaced_link = replaced->link_closed;
    }
    (*rt.viewer_sessions.lock())[id] = std::move(record);
    velmora::chat::Outgoing chat = s.hub->open(id, std::string(kChatPeer));

    SessionStart start{id,           std::move(*prepared), std::move(command_ends.second), std::move(control),
                       std::move(video), std::move(audio), std::move(cancel), std::move(chat),
                       std::move(replaced_link)};
    auto ex = co_await asio::this_coro::executor;
    auto task = run_viewer_session(s, std::move(start));
    asio::co_spawn(ex, std::move(task), asio::detached);
    co_return id;
}

asio::awaitable<Result<std::string>> connect_or_end_session(SessionServices& s, std::string session_id,
                                                           ConnectRequest request) {
    auto connecting = connect_with_ticket(s, std::move(request));
    auto connected = co_await std::move(connecting);
    if (connected) co_return connected;
    auto end = [&rt = *s.runtime, api = s.api, session_id] {
        end_server_session(rt, api, session_id);
        return true;
    };
    auto ending = async::run_blocking(s.blocking, std::move(end));
    co_await std::move(ending);
    co_return connected;
}

}  // namespace velmora::desktop::runtime
