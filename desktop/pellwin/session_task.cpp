#include "desktop/pellwin/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "engine/core/utf8.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

void emit(HostApp* app, json::Value payload) {
    if (app) app->emit_all(std::string(kHostEvent), payload);
}

// Whether the event was recorded with the server.
asio::awaitable<bool> recorded(SessionTaskServices& s, const security::HostConfig& config, const std::string& session_id,
                               std::string_view kind, std::string_view detail) {
    Status posted = co_await post_session_event(s.events, config, session_id, kind, detail);
    co_return posted.has_value();
}

// The engine's values for the page; a "chat" text is filed in the conversation, and the first
// "active" is recorded with the server before the engine may go on.
asio::awaitable<void> forward_engine_events(SessionTaskServices& s, const security::HostConfig& config,
                                            std::shared_ptr<HostApp> app, std::string session_id,
                                            async::Receiver<json::Value> events,
                                            std::optional<direct::OneShotSender<session::host::StartAck>> ack) {
    for (;;) {
        std::optional<json::Value> value = co_await events.receive();
        if (!value) co_return;
        const json::Value* type = value->is_object() ? value->find("type") : nullptr;
        const std::string kind = type != nullptr && type->is_string() ? *type->as_string() : std::string();
        if (kind == "chat") {
            const json::Value* text = value->find("text");
            if (text != nullptr && text->is_string() && s.hub && s.hub->receive(session_id, *text->as_string()) && app)
                app->open_chat_window(session_id);
        }
        // Without the record the engine finds its acknowledgement gone and ends the session.
        // (No co_await inside || or ?: here: g++ 12 destroys such temporaries twice.)
        if (kind == "active") {
            auto recording = recorded(s, config, session_id, "session.started", kPeerVerified);
            if (!co_await std::move(recording)) break;
        }
        if (kind == "active" && ack) std::exchange(ack, std::nullopt)->send(session::host::StartAck{});
        emit(app.get(), std::move(*value));
    }
}

asio::awaitable<void> post_audit_events(SessionTaskServices& s, const security::HostConfig& config,
                                        std::shared_ptr<HostApp> app, std::string session_id,
                                        async::Receiver<session::host::AuditRequest> audits) {
    for (;;) {
        std::optional<session::host::AuditRequest> request = co_await audits.receive();
        if (!request) co_return;
        const bool ok = co_await recorded(s, config, session_id, request->name, request->detail);
        if (ok && shown_activity(request->name))
            emit(app.get(), json::Object{{"type", "activity"},
                                         {"sessionId", session_id},
                                         {"kind", request->name},
                                         {"detail", request->detail}});
        request->reply.send(ok);
    }
}

// Starts `body` on its own and gives a token cancelled once it has ended, however it ended.
template <class Body>
async::CancellationToken spawn_watched(const asio::any_io_executor& ex, Body body) {
    async::CancellationToken done;
    asio::co_spawn(ex, std::move(body), [done](std::exception_ptr) { done.cancel(); });
    return done;
}

// The run-once restart of the PC, holding copies of what it needs; the configuration's JSON
// is wiped with its last holder.
std::optional<velmora::desktop::RestartHandler> restart_handler(SessionTaskServices& s, const SessionStart& start) {
    if (!s.restart || !s.program_path) return std::nullopt;
    auto program = s.program_path();
    if (!program) return std::nullopt;
    std::string path = program->string();
    if (std::size_t scalars = 0; !utf8::count(path, scalars)) return std::nullopt;
    auto json = security::serialize_host_config(start.config);
    if (!json) return std::nullopt;
    auto state = std::make_shared<const SecretBytes>(std::move(*json));
    return [restart = s.restart, host_id = start.config.host_id, session_id = start.grant.session_id,
            path = std::move(path), state]() -> velmora::desktop::Reply {
        if (auto done = restart(host_id, session_id, path, state->span()); !done) return std::unexpected(done.error());
        return json::Value(nullptr);
    };
}

}  // namespace

SessionEnding session_ending(const Status& result, bool own_cancelled, bool ended_by_host, bool host_stopped) {
    const bool interrupted = (own_cancelled || !result) && !(ended_by_host || host_stopped);
    return {interrupted, result ? std::string(kSessionEnded) : result.error().message()};
}

bool shown_activity(std::string_view kind) {
    static constexpr std::array<std::string_view, 6> kShown = {"file.",           "clipboard.",     "session.recording_",
                                                               "session.watcher_", "session.audio_", "session.annotation_"};
    for (std::string_view prefix : kShown)
        if (kind.starts_with(prefix)) return true;
    return kind == "tool.run";
}

asio::awaitable<std::optional<ConsentRecord>> run_session_task(SessionTaskServices& s, SessionStart start) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<HostApp> app = s.host->app;
    const std::string session_id = start.session_id;

    // 1 to 4: the channels and the two side tasks.
    auto [ack_tx, ack_rx] = direct::one_shot<session::host::StartAck>(ex);
    auto [events_tx, events_rx] = async::channel<json::Value>(32);
    const async::CancellationToken forwarded =
        spawn_watched(ex, forward_engine_events(s, start.config, app, session_id, std::move(events_rx), std::move(ack_tx)));
    auto [audit_tx, audit_rx] = async::channel<session::host::AuditRequest>(16);
    const async::CancellationToken posted =
        spawn_watched(ex, post_audit_events(s, start.config, app, session_id, std::move(audit_rx)));

    // 5: the desktop side.
    Status result = Status{};
    bool stopped_first = false;  // the session's stop had come when it ended
    const std::uint32_t mask = (start.permissions & session::kPermissionInput) != 0 ? kControlInputMask : 0;
    // 6: a run-once support session can restart the PC.
    std::optional<velmora::desktop::RestartHandler> restart;
    if (start.config.pellwin) restart = restart_handler(s, start);
    auto started = s.start_desktop ? s.start_desktop(start.permissions, mask, std::move(restart))
                                   : Result<std::shared_ptr<session::HostDesktop>>(fail("No desktop side"));
    if (!started) {
        result = fail(std::move(started.error()));
        stopped_first = start.session_stop.is_cancelled();
        events_tx = {};
        audit_tx = {};
    } else {
        // 7: the desktop in the slot.
        std::shared_ptr<session::HostDesktop> desktop = std::move(*started);
        *start.lock->desktop.lock() = desktop;
        // 8: the PC kept awake, when it can be.
        std::optional<session::SupportPowerRequest> awake;
        if (s.power != nullptr)
            if (auto made = session::SupportPowerRequest::create(*s.power)) awake.emplace(std::move(*made));

        // 9: the engine, stopped through its own token when the session's stop comes.
        session::host::CancelToken engine_stop(ex);
        const async::CancellationToken engine_done;
        asio::co_spawn(
            ex,
            [](async::CancellationToken session_stop, async::CancellationToken done,
               session::host::CancelToken stop) -> asio::awaitable<void> {
                co_await (session_stop.wait() || done.wait());
                stop.cancel();
            }(start.session_stop, engine_done, engine_stop),
            asio::detached);
        session::host::HostSessionArgs args;
        args.desktop = desktop;
        args.server = start.config.server;
        args.tenant_id = start.config.tenant_id;
        args.host_id = start.config.host_id;
        args.host_secret = start.config.credential;
        args.host_key = start.keys;
        args.grant = &start.grant;
        args.permissions = start.permissions;
        args.pause = start.lock->prompts->pause;
        args.events = std::move(events_tx);
        args.audit = std::move(audit_tx);
        args.cancel = engine_stop;
        args.local_chat.emplace(std::move(start.chat));
        args.start_ack = std::move(ack_rx);
        args.watcher_grants.emplace(std::move(start.watchers));
        try {
            auto running = s.run_engine ? s.run_engine(std::move(args)) : session::host::run_host_session(std::move(args));
            result = co_await std::move(running);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        // Read now: the server, told of the Viewer's end, soon lists the session no more, and
        // the support loop's stop that follows must not turn that end into a drop.
        stopped_first = start.session_stop.is_cancelled();
        engine_done.cancel();
        // The engine's inputs went with `args`; the keep-awake request and this reference follow.
        awake.reset();
        desktop.reset();
    }

    // The end: the slot emptied, the chat closed, both side tasks over. An open chat window
    // stays, with the conversation readable, until the person closes it.
    std::shared_ptr<session::HostDesktop> last = std::exchange(*start.lock->desktop.lock(), nullptr);
    last.reset();
    if (s.hub) s.hub->close(session_id);
    co_await forwarded.wait();
    co_await posted.wait();

    const bool by_host = start.ended_by_host && *start.ended_by_host;
    const SessionEnding ending =
        session_ending(result, stopped_first, by_host, !by_host && start.host_stop.is_cancelled());
    Status told;
    if (ending.interrupted)
        told = co_await post_session_event(s.events, start.config, session_id, "session.interrupted", ending.message,
                                           s.events.clock->steady_now());
    else
        told = co_await post_session_event(s.events, start.config, session_id, "session.ended", ending.message);
    if (told && start.end_heard) *start.end_heard = true;
    if (app) app->restore_main_window(start.window);
    emit(app.get(), json::Object{{"type", "ended"},
                                 {"sessionId", session_id},
                                 {"message", ending.message},
                                 {"interrupted", ending.interrupted}});
    if (!ending.interrupted) co_return std::nullopt;
    co_return ConsentRecord{start.grant.session_id, start.grant.technician_id, start.grant.viewer_key,
                            session::unix_now(*s.host->clock), start.permissions};
}

SessionTaskStart session_task_starter(SessionTaskServices& services) {
    return [&services](SessionStart start, CurrentSession session) {
        asio::co_spawn(
            services.host->executor,
            [](SessionTaskServices& s, SessionStart start, CurrentSession session) -> asio::awaitable<void> {
                std::optional<ConsentRecord> record;
                try {
                    record = co_await run_session_task(s, std::move(start));
                } catch (...) {
                    // A failed task leaves no record; the loop collects it all the same.
                }
                *session.result->lock() = std::move(record);
                session.ended.cancel();
            }(services, std::move(start), std::move(session)),
            asio::detached);
    };
}

}  // namespace velmora::desktop::pellwin
