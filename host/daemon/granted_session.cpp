#include "host/daemon/granted_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "engine/core/base64.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"
#include "host/daemon/prompts.hpp"
#include "host/daemon/status.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
namespace host = session::host;

Error error_of(const ApiError& e) { return e.error(); }

// The first consent case that applies: none when the session goes on, else how the run ends.
asio::awaitable<std::optional<Status>> settle_consent(const GrantedSession& s, const SessionRunGround& ground) {
    const security::Grant& grant = s.grant;
    const auto posted = [&](std::string detail) -> asio::awaitable<std::optional<Status>> {
        auto sent = co_await s.post("consent.accepted", std::move(detail));
        if (!sent) co_return Status(std::unexpected(error_of(sent.error())));
        co_return std::nullopt;
    };
    if (s.resume) {
        auto ended = co_await posted("Resumed after the connection dropped; the consent given for session " +
                                     clean_prompt_text(grant.resume_of.value_or(""), 40) + " carries over");
        // Starting the box's helper blocks: it goes to the pool, and nobody waits for it.
        if (!ended && ground.prompts)
            ground.pool([prompts = ground.prompts, session = s.target.id] {
                os::show_session_notice(*prompts, session, "Velmora", kReconnectedNotice, 10);
            });
        co_return ended;
    }
    if (s.handed_over_by)
        co_return co_await posted("Handed over by " + clean_prompt_text(*s.handed_over_by, 80) + " to " +
                                  clean_prompt_text(grant.technician_name, 80) +
                                  "; the consent given for that session carries over");
    if (s.password_session) co_return co_await posted(std::string(kPasswordGiven));
    if (!grant.consent_required || grant.code_consent) co_return std::nullopt;

    if (!ground.prompts) co_return fail(std::string(kNoPromptBroker));
    PromptHandle prompt = ask_support_request(ground.pool, ground.prompts, s.target.id, support_request_message(grant));
    std::optional<PromptAnswer> answer = co_await answer_unless_cancelled(std::move(prompt), s.control->cancel);
    if (answer && !*answer) co_return fail("The support request prompt failed: " + answer->error().text);
    if (answer && !**answer) co_return Status(std::unexpected(std::move((*answer)->error())));
    if (answer && ***answer) co_return std::nullopt;
    auto denied = co_await s.post("consent.denied", std::string(kDeclined));
    if (!denied) co_return Status(std::unexpected(error_of(denied.error())));
    co_return Status{};
}

// Cancels the engine's token once the session's is.
asio::awaitable<void> forward_cancel(async::CancellationToken from, host::CancelToken to) {
    co_await from.wait();
    to.cancel();
}

template <class T>
void close_queue(Guarded<std::optional<async::Sender<T>>>& queue) {
    std::optional<async::Sender<T>> taken = std::exchange(*queue.lock(), std::nullopt);
    taken.reset();
}

// Empties the slot, then stops the workers when nobody else holds their desktop; a holder that
// remains ends them by letting the desktop go.
asio::awaitable<void> take_down(DesktopSlot& slot, OpenedWorkers& opened) {
    std::shared_ptr<session::HostDesktop> published = std::exchange(*slot.lock(), nullptr);
    published.reset();
    if (opened.desktop.use_count() == 1 && opened.stop) co_await opened.stop();
    opened.desktop.reset();
}

}  // namespace

std::function<asio::awaitable<Result<OpenedWorkers>>(worker::SessionStart)> session_workers_opener(
    const worker::SessionGround& ground) {
    return [&ground](worker::SessionStart start) -> asio::awaitable<Result<OpenedWorkers>> {
        auto opening = worker::open_session_workers(ground, std::move(start));
        auto opened = co_await std::move(opening);
        if (!opened) co_return fail(std::move(opened.error()));
        worker::SessionWorkers* workers = opened->get();
        co_return OpenedWorkers{*opened, workers->describe_start(), [workers]() -> asio::awaitable<void> {
                                    auto stopping = workers->stop();
                                    co_await std::move(stopping);
                                }};
    };
}

asio::awaitable<Status> run_granted_session(GrantedSession s, const SessionRunGround& ground) {
    const security::Grant& grant = s.grant;
    SessionControl& control = *s.control;

    // 1: consent.
    if (auto ended = co_await settle_consent(s, ground)) co_return std::move(*ended);
    // 2: still wanted and still valid.
    if (control.cancel.is_cancelled() || session::unix_now(*ground.clock) >= grant.expires_at)
        co_return fail(std::string(kCancelledOrExpired));
    // 3: what was approved, unless consent carried over.
    if (!s.resume && !s.handed_over_by) {
        auto posted = co_await s.post("consent.accepted", "Approved permissions: " + std::to_string(grant.permissions));
        if (!posted) co_return std::unexpected(error_of(posted.error()));
    }
    // 4: consented.
    control.consented.exchange(true);
    if ((grant.permissions & session::kPermissionSignInScreen) != 0) {
        auto posted = co_await s.post("session.signin_screen.start", "Windows session " + std::to_string(s.target.id));
        if (!posted) co_return std::unexpected(error_of(posted.error()));
    }

    // 5: the workers.
    if (!ground.open_workers) co_return fail("No session workers can be started");
    worker::SessionStart start;
    start.target = s.target;
    start.session_id = grant.session_id;
    start.technician = grant.technician_name;
    start.permissions = grant.permissions;
    auto opening = ground.open_workers(std::move(start));
    Result<OpenedWorkers> started = co_await std::move(opening);
    if (!started) co_return std::unexpected(std::move(started.error()));
    OpenedWorkers opened = std::move(*started);

    // 6: published for the rest of the daemon (the main loop keeps the session bar).
    *s.desktop->lock() = opened.desktop;

    // 7: the session's key; from here on every end takes the workers down.
    auto private_key = base64::decode_secret(s.identity.private_key.view());
    if (!private_key) {
        co_await take_down(*s.desktop, opened);
        co_return std::unexpected(std::move(private_key.error()));
    }
    auto key = std::make_shared<const transport::StaticKeyPair>(
        transport::StaticKeyPair{std::move(*private_key), s.identity.public_key});

    // 8: chat, channels and relays.
    auto ex = co_await asio::this_coro::executor;
    std::optional<async::Receiver<std::string>> chat;
    if (control.chat) chat.emplace(control.chat->open(grant.session_id, grant.technician_name));
    // No structured bindings in this coroutine: g++ 12 destroys one of them twice.
    auto events = async::channel<json::Value>(kHostEventQueue);
    auto ack = direct::one_shot<host::StartAck>(ex);
    TaskHandle host_events = TaskHandle::spawn(
        ex, relay_host_events(s.post, grant.session_id, std::move(events.second), std::move(ack.first),
                              opened.description, s.control));
    auto audit = async::channel<host::AuditRequest>(kAuditQueue);
    TaskHandle audits =
        TaskHandle::spawn(ex, relay_audit_events(s.post, std::move(audit.second), s.control, *ground.clock));
    auto watchers = async::channel<security::Grant>(kWatcherQueue);
    *control.watcher_queue.lock() = std::move(watchers.first);
    auto ids = async::channel<std::string>(kServerIdQueue);
    *control.server_ids.lock() = std::move(ids.first);

    // 9: the engine, stopped through its own token when the session's is cancelled.
    host::CancelToken engine_cancel(ex);
    TaskHandle forwarding = TaskHandle::spawn(ex, forward_cancel(control.cancel, engine_cancel));
    Status result;
    {
        host::HostSessionArgs a;
        a.desktop = opened.desktop;
        a.server = s.identity.server;
        a.tenant_id = s.identity.tenant_id;
        a.host_id = s.identity.host_id;
        a.host_secret = s.identity.credential;
        a.host_key = key;
        a.grant = &grant;
        a.script_key = s.identity.issuer;
        a.permissions = grant.permissions;
        a.pause = s.input_hold;
        a.events = std::move(events.first);
        a.audit = std::move(audit.first);
        a.cancel = engine_cancel;
        a.local_chat = std::move(chat);
        a.start_ack = std::move(ack.second);
        a.watcher_grants.emplace(std::move(watchers.second));
        a.watcher_ends.emplace(std::move(ids.second));
        if (ground.engine) {
            auto running = ground.engine(std::move(a));
            result = co_await std::move(running);
        } else {
            auto running = host::run_host_session(std::move(a), ground.engine_options);
            result = co_await std::move(running);
        }
    }
    forwarding.abort();
    // Over for everyone who asks after the session, before the teardown's waits.
    control.over.store(true);
    if (control.wake) control.wake->notify_one();

    // 10: teardown, whatever the engine's end.
    close_queue(control.watcher_queue);
    close_queue(control.server_ids);
    co_await host_events.join();
    co_await audits.join();
    co_await take_down(*s.desktop, opened);
    (void)TaskHandle::spawn(ex, restore_wallpaper_task(ground.wallpaper, s.target.id));
    key.reset();
    co_return result;
}

}  // namespace velmora::daemon
