#pragma once
// One admitted watcher of a session record, its receive loop on an
// in-memory relay with the watcher's end of a real Noise channel, and the
// caller's side of the audit. Tests script the watcher's commands, let the
// loop work and look at what reached the desktop, the queues and the audit.

#include "engine/session/host/watcher_connection.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {

class WatcherHarness : public SessionHarness {
protected:
    // A session with `session_bits` and a watcher whose grant asks `control`.
    void admit(std::uint32_t session_bits, std::uint32_t control) {
        build(session_bits);
        auto ex = runtime.io().get_executor();
        security::Grant g;
        g.session_id = "watcher-1";
        g.technician_name = "Bea";
        g.control = control;
        setup.role = watcher_role(g, *s);
        setup.relay_session = g.session_id;
        setup.link = LinkId{5};
        setup.controlling = std::make_shared<std::atomic<bool>>(false);
        setup.held = HeldInput::register_in(s->held_input);
        setup.sound = std::make_shared<Signal<bool>>(false);
        auto [audit_tx, audit_rx] = async::channel<AuditRequest>(kWatcherAuditQueue);
        setup.audit = std::move(audit_tx);
        start_watcher_audit_forwarder(ex, setup.role.name, std::move(audit_rx), s->audit);
        queues.emplace();
        SessionAccess access = s->access;
        access.permissions = setup.role.ceiling;
        context = RequestContext{setup.role.id, setup.role.name, access, setup.audit, queues->replies,
                                 queues->replies, setup.controlling, true, setup.link};
        s->participants.join(setup.role.id, setup.role.name, false, false);

        namespace nt = velmora::noise::test;
        auto i = nt::make(nt::xx_config(noise::Role::initiator, nt::new_key_pair()));
        auto r = nt::make(nt::xx_config(noise::Role::responder, nt::new_key_pair()));
        if (!nt::run_handshake(i, r)) throw std::runtime_error("handshake failed");
        peer.emplace(std::make_unique<Guarded<noise::Transport>>(std::move(*i.split())));
        cipher.emplace(std::make_unique<Guarded<noise::Transport>>(std::move(*r.split())));
        port = std::make_shared<MemoryRelay>();
    }

    void watcher_sends(std::string_view text) {
        auto message = peer->encrypt(Packet(text.begin(), text.end()));
        ASSERT_TRUE(message);
        port->to_host.try_send(direct::RelayMessage::binary(std::move(*message)));
    }

    void watcher_sends(const Command& command) {
        auto text = serialize_command(command);
        ASSERT_TRUE(text);
        watcher_sends(std::string_view(*text));
    }

    // Lets everything that is ready on the runtime run.
    static asio::awaitable<void> settle() {
        for (int i = 0; i < 300; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    // Runs the loop while `script` sends commands; the script's end sends "end".
    Status drive(std::function<asio::awaitable<void>()> script) {
        auto loop = watcher_loop(*port, *cipher, setup, *queues, *context, *s);
        auto scripted = [this, script]() -> asio::awaitable<Status> {
            co_await script();
            co_await settle();
            watcher_sends(R"({"type":"end"})");
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(transport::use_tuple);
            co_return Status{};
        };
        return run([&]() -> asio::awaitable<Status> {
            auto scripting = scripted();
            auto first = co_await (std::move(loop) || std::move(scripting));
            co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        }());
    }
    // Sends the commands, then "end".
    Status drive(std::vector<Command> commands) {
        return drive([this, commands]() -> asio::awaitable<void> {
            for (const Command& c : commands) watcher_sends(c);
            co_return;
        });
    }

    // What the loop put in the watcher's own queues, as JSON texts.
    std::vector<std::string> watcher_texts() {
        std::vector<std::string> out;
        while (auto p = queues->messages_receiver.try_receive()) out.push_back(text_of(*p));
        while (auto p = queues->replies_receiver.try_receive()) out.push_back(text_of(*p));
        return out;
    }
    std::vector<std::string> queued_requests() {
        std::vector<std::string> out;
        while (auto r = s->requests_receiver.try_receive()) out.emplace_back(wire_name(r->command));
        return out;
    }
    std::vector<std::string> audit_names() const {
        std::vector<std::string> out;
        for (const Audited& a : audited) out.push_back(a.name);
        return out;
    }

    WatcherSetup setup;
    std::optional<WatcherQueues> queues;
    std::optional<RequestContext> context;
    std::optional<transport::NoiseChannel> peer, cipher;
    std::shared_ptr<MemoryRelay> port;
};

}  // namespace velmora::session::host::test
