// The session harness's bodies, compiled once for every test that uses it: its coroutines
// are costly to instantiate in each source.

#include "session_harness.hpp"

namespace velmora::session::host::test {

// Always succeeds at once and keeps a copy, so a test can look at the Host's messages in the order
// they were sent.
asio::awaitable<Status> MemoryRelay::send(const direct::RelayMessage& message) {
    sent.push_back(message);
    co_return Status{};
}

asio::awaitable<std::optional<Result<direct::RelayMessage>>> MemoryRelay::receive() {
    co_return co_await from_viewer.receive();
}

// Sets up both ends of one session. `viewer`, `relay` and `s` are empty until this has run, so a
// test changes `grant` before it and sends only after it. The session gets the sending ends of the
// event and audit channels, and the harness keeps the receiving ends.
void SessionHarness::build(std::uint32_t permissions, std::shared_ptr<HostDesktop> pc) {
    if (!pc) pc = desktop;
    auto ex = runtime.io().get_executor();
    auto [events_tx, events_rx] = async::channel<json::Value>(32);
    auto [audit_tx, audit_rx] = async::channel<AuditRequest>(16);
    events = std::move(events_rx);
    audits = std::move(audit_rx);
    HostSessionArgs args;
    args.desktop = pc;
    args.server = "https://velmora.test";
    args.tenant_id = grant.tenant_id;
    args.host_id = grant.host_id;
    args.host_secret = SecretBytes(std::string_view("secret"));
    args.grant = &grant;
    args.permissions = permissions;
    args.pause = std::make_shared<PauseState>(ex, false);
    args.events = std::move(events_tx);
    args.audit = std::move(audit_tx);
    args.cancel.emplace(ex);
    cancel.emplace(*args.cancel);
    HostRunOptions options;
    options.clock = &clock;
    options.timeouts.audit_reply = std::chrono::milliseconds(200);
    options.timeouts.annotation_off_audit = std::chrono::milliseconds(100);

    namespace nt = velmora::noise::test;
    // The handshake runs to its end right here, the Viewer as initiator and the Host as responder.
    // Each side's split() then yields the transport that its channel takes over.
    auto i = nt::make(nt::xx_config(noise::Role::initiator, nt::new_key_pair()));
    auto r = nt::make(nt::xx_config(noise::Role::responder, nt::new_key_pair()));
    if (!nt::run_handshake(i, r)) throw std::runtime_error("handshake failed");
    viewer.emplace(std::make_unique<Guarded<noise::Transport>>(std::move(*i.split())));
    transport::NoiseChannel host(std::make_unique<Guarded<noise::Transport>>(std::move(*r.split())));

    SessionAccess access{1'700'000'000 + kAccessLifetime, nullptr, permissions, true, false};
    const HostCapabilities caps = session_capabilities(*pc, permissions, false);
    s = make_host_session(ex, args, options, pc->screens(), access, std::make_shared<std::atomic<bool>>(false),
                          caps, std::move(host));
    relay = std::make_shared<MemoryRelay>();
    auto path = direct::switchable_path(relay, direct::PathSide::Host, ex);
    s->sink = std::move(path.sink);
    s->stream = std::move(path.stream);
    s->path_switch.emplace(std::move(path.path_switch));
}

// Plays the caller that stores audit entries, answering each as `audit_answer` says at that
// moment.
asio::awaitable<Status> SessionHarness::answer_audits() {
    for (;;) {
        auto request = co_await audits.receive();
        if (!request) {
            // run() races this coroutine against the operation under test, so returning on a
            // closed channel would end that operation early. A timer that never expires keeps it
            // waiting until it is cancelled.
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(transport::use_tuple);
            co_return Status{};
        }
        // Noted before the answer is chosen, so refused and unanswered requests are in `audited`
        // too.
        audited.push_back({request->name, request->detail});
        // `drop` lets the reply's sender be destroyed with the request, while `never` keeps it
        // alive in `unanswered`, so the asker sees no closed reply and is left waiting.
        switch (audit_answer) {
            case AuditAnswer::yes: request->reply.send(true); break;
            case AuditAnswer::no: request->reply.send(false); break;
            case AuditAnswer::drop: break;
            case AuditAnswer::never: unanswered.push_back(std::move(request->reply)); break;
        }
    }
}

Status SessionHarness::run(asio::awaitable<Status> op) {
    // `||` cancels whichever side is still running once the other has ended. As the audit side
    // does not end by itself, the status is that of `op`.
    return runtime.run([&]() -> asio::awaitable<Status> {
        auto answering = answer_audits();
        auto first = co_await (std::move(op) || std::move(answering));
        co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    }());
}

Status SessionHarness::run_loop() {
    auto op = primary_receive_loop(*s);
    return run(std::move(op));
}

Status SessionHarness::dispatch(Command command, RequestContext context) {
    // The coroutine reaches `command` and `context` through this temporary lambda, which is sound
    // because run() returns only when it has finished. `memory` is new for each dispatch, so
    // nothing it holds carries over to the next request.
    return run([&]() -> asio::awaitable<Status> {
        FileAuditMemories memory;
        auto dispatching = dispatch_request(std::move(command), context, *s, memory);
        Status done = co_await std::move(dispatching);
        co_return done;
    }());
}

}  // namespace velmora::session::host::test
