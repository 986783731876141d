#include "engine/session/host/start.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/session/clock.hpp"
#include "engine/session/host/ready.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"

namespace velmora::session::host {

using namespace asio::experimental::awaitable_operators;

transport::Headers relay_headers(std::string_view tenant_id, std::string_view host_id, const SecretBytes& secret) {
    transport::Headers headers;
    headers.push_back({"x-tenant-id", SecretBytes(tenant_id)});
    headers.push_back({"x-host-id", SecretBytes(host_id)});
    headers.push_back({"x-host-secret", secret});
    return headers;
}

std::unique_ptr<HostSession> make_host_session(const asio::any_io_executor& executor, HostSessionArgs& args,
                                               const HostRunOptions& options, std::vector<desktop::Screen> screens, SessionAccess access,
                                               RecordingGate recording_active, HostCapabilities capabilities,
                                               transport::NoiseChannel cipher) {
    const security::Grant& grant = *args.grant;
    auto s = std::make_unique<HostSession>(executor, std::move(screens), *options.clock);
    s->timeouts = options.timeouts;
    s->desktop = args.desktop;
    s->server = args.server;
    s->grant = args.grant;
    s->relay_headers = relay_headers(args.tenant_id, args.host_id, args.host_secret);
    s->relay_env = options.env;
    s->relay_env.timeouts.noise_handshake = options.timeouts.handshake;
    s->host_key = args.host_key;
    s->pause = args.pause;
    s->events = args.events;
    s->audit = args.audit;
    s->cancel = args.cancel;
    s->local_chat = std::move(args.local_chat);
    s->watcher_grants = std::move(args.watcher_grants);
    s->watcher_ends = std::move(args.watcher_ends);
    s->recording_active = std::move(recording_active);
    s->access = std::move(access);
    s->cipher.emplace(std::move(cipher));
    s->capabilities = capabilities;
    s->primary_name = clean_participant_name(grant.technician_name);
    s->participants.join(grant.session_id, grant.technician_name, true, true);
    s->primary_context = RequestContext{grant.session_id, s->primary_name, s->access, s->audit,
                                        s->viewer_queue, s->viewer_queue, s->controlling, false};
    s->management = ManagementContext{grant.tenant_id, args.script_key, capabilities.manage};
    return s;
}

asio::awaitable<Status> run_host_session(HostSessionArgs args, HostRunOptions options) {
    if (args.grant == nullptr || !args.cancel || !args.desktop || !args.host_key || !args.pause)
        co_return fail(std::string(kIncompleteArguments));
    const security::Grant& grant = *args.grant;
    const Clock& clock = *options.clock;
    const CancelToken cancel = *args.cancel;

    // The grant, once more.
    const std::uint64_t started = unix_now(clock);
    if (started >= grant.expires_at) co_return fail(std::string(kExpiredWaitingForConsent));
    RecordingGate recording_active = std::make_shared<std::atomic<bool>>(false);
    SessionAccess access{started + kAccessLifetime, grant.recording_required ? recording_active : nullptr,
                         args.permissions, true, false};

    std::vector<desktop::Screen> screens = args.desktop->screens();
    if (screens.empty()) co_return fail(std::string(kNoDisplays));

    // The relay.
    transport::Environment env = options.env;
    env.timeouts.noise_handshake = options.timeouts.handshake;
    std::optional<transport::RelayConnection> connection;
    {
        auto stopping = cancel.wait();
        auto connecting = transport::connect_relay(args.server, grant.session_id,
                                                   relay_headers(args.tenant_id, args.host_id, args.host_secret), env);
        auto first = co_await (std::move(stopping) || std::move(connecting));
        if (first.index() == 0) co_return Status{};
        auto& connected = std::get<1>(first);
        if (!connected) co_return fail(std::move(connected.error()));
        connection.emplace(std::move(*connected));
    }

    // The handshake, with the Viewer's key pinned; bounded by the environment's limit.
    std::optional<transport::NoiseChannel> channel;
    {
        auto stopping = cancel.wait();
        auto shaking = transport::noise_handshake(*connection, false, *args.host_key, grant.viewer_key,
                                                  transport::session_prologue(grant.session_id), env);
        auto first = co_await (std::move(stopping) || std::move(shaking));
        if (first.index() == 0) co_return Status{};
        auto& shaken = std::get<1>(first);
        if (!shaken) co_return fail(std::move(shaken.error()));
        channel.emplace(std::move(*shaken));
    }
    if (unix_now(clock) >= grant.expires_at) co_return fail(std::string(kExpiredDuringHandshake));

    // The caller records the start before it answers, so the start is on record before "ready".
    {
        json::Value active = host_message("active");
        active["sessionId"] = grant.session_id;
        auto sending = args.events.send(std::move(active));
        const bool sent = co_await std::move(sending);
        if (!sent) co_return fail(std::string(kEventsClosed));
    }
    {
        auto stopping = cancel.wait();
        auto acknowledging = args.start_ack.wait(options.timeouts.start_ack);
        auto first = co_await (std::move(stopping) || std::move(acknowledging));
        if (first.index() == 0) co_return Status{};
        if (!std::get<1>(first)) {
            if (args.start_ack.sender_gone()) co_return fail(std::string(kStartAckDropped));
            co_return fail(std::string(transport::kDeadlineElapsed));
        }
    }

    // "ready".
    const HostCapabilities capabilities = session_capabilities(*args.desktop, args.permissions, grant.direct);
    {
        auto packet = json_packet(ready_message(*args.desktop, screens, args.permissions, capabilities, args.server));
        if (!packet) co_return fail(std::move(packet.error()));
        auto message = channel->encrypt(*packet);
        if (!message) co_return fail(std::move(message.error()));
        auto writing = transport::write_packet(*connection, *message);
        auto written = co_await std::move(writing);
        if (!written) co_return written;
    }

    std::unique_ptr<HostSession> s = make_host_session(co_await asio::this_coro::executor, args, options, std::move(screens), std::move(access),
                                                       std::move(recording_active), capabilities, std::move(*channel));
    auto path = direct::switchable_path(direct::relay_port(std::move(*connection)), direct::PathSide::Host,
                                        s->executor);
    s->sink = std::move(path.sink);
    s->stream = std::move(path.stream);
    s->path_switch.emplace(std::move(path.path_switch));

    auto running = run_main_loop(*s, options.branches);
    Status ended = co_await std::move(running);
    auto releasing = args.desktop->release_input();
    Status released = co_await std::move(releasing);
    s.reset();
    if (!ended) co_return ended;
    co_return released;
}

}  // namespace velmora::session::host
