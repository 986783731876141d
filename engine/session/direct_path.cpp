#include "engine/session/direct_path.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "engine/audit/event_names.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/transport/origin.hpp"
#include "engine/transport/relay_origin.hpp"

namespace velmora::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using direct::Connection;
using transport::use_tuple;

// Connection attempts that run side by side inside one offer or accept. The
// first to succeed wins; the rest are cancelled and close their connections.
struct Race {
    explicit Race(const asio::any_io_executor& ex) : signal(std::make_shared<direct::Readable>(ex)) {}
    std::shared_ptr<direct::Readable> signal;
    std::optional<Connection> winner;
    std::optional<Error> last_error;
    std::size_t running = 0;
    bool finished = false;  // attempts still running act no more
    bool claimed = false;   // an attempt is writing its acceptance byte
    std::vector<std::shared_ptr<asio::cancellation_signal>> cancels;

    void lose(Error e) {
        if (!finished) last_error = std::move(e);
    }
    void cancel_all() {
        finished = true;
        for (auto& c : cancels) c->emit(asio::cancellation_type::all);
    }
    // Starts `attempt`; its end is counted and wakes the owner.
    void spawn(const asio::any_io_executor& ex, asio::awaitable<void> attempt, const std::shared_ptr<Race>& self) {
        auto cancel = std::make_shared<asio::cancellation_signal>();
        cancels.push_back(cancel);
        ++running;
        asio::co_spawn(ex, std::move(attempt), asio::bind_cancellation_slot(cancel->slot(), [self](std::exception_ptr) {
                           --self->running;
                           self->signal->notify();
                       }));
    }
};

// Cancels the attempts however the owner ends, also when it is cancelled itself.
struct CancelOnExit {
    std::shared_ptr<Race> race;
    ~CancelOnExit() { race->cancel_all(); }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
}

asio::awaitable<void> viewer_attempt(std::shared_ptr<Race> race, direct::Endpoint* endpoint,
                                     const direct::ClientConfig* config, direct::SocketAddress to,
                                     std::chrono::milliseconds delay, direct::DirectToken token,
                                     std::chrono::milliseconds acceptance_wait) {
    co_await sleep_for(delay);
    if (race->finished) co_return;  // the endpoint and configuration may be gone
    auto connected = endpoint->connect(to, *config);
    if (!connected) co_return race->lose(std::move(connected.error()));
    Connection c = std::move(*connected);
    if (auto s = co_await c.handshake(); !s) co_return race->lose(std::move(s.error()));
    if (auto s = c.open_stream(); !s) co_return race->lose(std::move(s.error()));
    if (auto s = co_await c.write_all(token.span()); !s) co_return race->lose(std::move(s.error()));
    std::array<std::uint8_t, 1> byte{};
    auto read = co_await transport::with_timeout(c.read_exact(byte), acceptance_wait);
    if (!read) co_return race->lose(Error(std::string(kAcceptanceTimeout)));
    if (!*read || byte[0] != kAcceptanceByte) co_return race->lose(Error(std::string(kHostDidNotAccept)));
    if (race->finished || race->winner) co_return;
    race->winner.emplace(std::move(c));
    race->signal->notify();
}

// Same-network addresses first, each group in the Host's order (a stable sort
// written out: the library's stable sort draws on a deprecated buffer under clang).
std::vector<direct::SocketAddress> same_network_first(const std::vector<direct::SocketAddress>& in) {
    std::vector<direct::SocketAddress> out;
    out.reserve(in.size());
    for (const bool near : {true, false})
        for (const auto& a : in)
            if (direct::is_same_network(a) == near) out.push_back(a);
    return out;
}

// Queues a packet, waiting while the queue is full; false once it is closed.
asio::awaitable<bool> queue_packet(async::Sender<transport::Packet>& queue, transport::Packet packet) {
    for (;;) {
        switch (queue.try_send(packet)) {
            case async::Offer::queued:
                co_return true;
            case async::Offer::closed:
                co_return false;
            case async::Offer::full:
                co_await sleep_for(std::chrono::milliseconds(5));
        }
    }
}

asio::awaitable<void> host_attempt(std::shared_ptr<Race> race, Connection c, direct::DirectToken token,
                                   AcceptOptions options) {
    if (auto s = co_await c.handshake(); !s) co_return race->lose(std::move(s.error()));
    auto opened = co_await transport::with_timeout(c.accept_stream(), options.stream_wait);
    if (!opened || !*opened) co_return race->lose(Error("The Viewer did not open the direct stream in time"));
    std::array<std::uint8_t, direct::kKeySize> received{};
    auto read = co_await transport::with_timeout(c.read_exact(received), options.token_wait);
    if (!read || !*read) co_return race->lose(Error("The direct token did not come in time"));
    const direct::DirectToken got{std::span<const std::uint8_t, direct::kKeySize>(received)};
    secure_wipe(received.data(), received.size());
    if (!(got == token)) co_return race->lose(Error(std::string(kWrongDirectToken)));
    // The win is claimed before the byte goes out, so two connections that
    // reach this socket can never both have been accepted.
    if (race->finished || race->claimed) co_return;
    race->claimed = true;
    const std::uint8_t accepted = kAcceptanceByte;
    if (auto s = co_await c.write_all(std::span(&accepted, 1)); !s) {
        race->claimed = false;
        co_return race->lose(std::move(s.error()));
    }
    race->winner.emplace(std::move(c));
    race->signal->notify();
}

asio::awaitable<void> take_incoming(direct::Endpoint* endpoint, std::shared_ptr<direct::LocalChannel<Connection>> out) {
    for (;;) {
        auto c = co_await endpoint->accept();
        if (!c || !co_await out->send(std::move(*c))) break;
    }
    out->close_sender();
}

}  // namespace

std::string no_direct_path_within(std::chrono::milliseconds limit) {
    return "No direct path within " + std::to_string(limit.count() / 1000) + " s";
}

asio::awaitable<Result<std::string>> offer_direct_path(direct::PathSwitch path_switch, std::string server,
                                                       async::Sender<Command> commands,
                                                       direct::OneShotReceiver<json::Value> reply,
                                                       OfferOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const bool loopback = transport::is_loopback_server(server);
    std::optional<direct::udp::endpoint> reflector;
    if (!loopback) reflector = co_await transport::reflector_address(server, options.env);
    auto gathered = co_await direct::gather_candidates(reflector, loopback, options.probe);
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));

    switch (commands.try_send(Command(command::Direct{direct::address_texts(gathered->candidates)}))) {
        case async::Offer::queued:
            break;
        case async::Offer::closed:
            co_return fail(std::string(kCommandQueueClosed));
        case async::Offer::full:
            co_return fail(std::string(kCommandQueueFull));
    }
    auto answer = co_await reply.wait(options.reply_wait);
    if (!answer) co_return fail(std::string(reply.sender_gone() ? kReplySlotClosed : kNoDirectAnswer));
    auto offered = direct::read_reply(*answer);
    if (!offered) co_return std::unexpected(std::move(offered.error()));

    auto config = direct::ClientConfig::make(offered->certificate);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto endpoint = co_await direct::make_endpoint(std::move(gathered->socket), nullptr);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

    const std::vector<direct::SocketAddress> order = same_network_first(offered->candidates);
    auto race = std::make_shared<Race>(ex);
    CancelOnExit cancel_on_exit{race};
    for (std::size_t i = 0; i < order.size(); ++i)
        race->spawn(ex,
                    viewer_attempt(race, &*endpoint, &*config, order[i], options.stagger * static_cast<int>(i),
                                   offered->token, options.acceptance_wait),
                    race);
    asio::steady_timer limit(ex, options.attempts_limit);
    while (!race->winner && race->running > 0) {
        auto woke = co_await (race->signal->wait() || limit.async_wait(use_tuple));
        if (woke.index() == 1 && !race->winner) co_return fail(no_direct_path_within(options.attempts_limit));
    }
    if (!race->winner) co_return fail(race->last_error.value_or(Error(std::string(kNoDirectAddressKept))));
    Connection won = std::move(*race->winner);
    race->winner.reset();
    race->cancel_all();
    const std::string label(direct::path_label(won.remote()));
    std::move(path_switch).hand_over(direct::DirectLink::make(std::move(*endpoint), std::move(won), ex));
    co_return label;
}

asio::awaitable<void> accept_direct_path(direct::OneShotReceiver<std::vector<std::string>> offer, std::string server,
                                         bool direct_allowed, async::Sender<transport::Packet> outgoing, AuditSink audit,
                                         direct::PathSwitch path_switch, AcceptOptions options) {
    PacketOut out = [queue = std::move(outgoing)](transport::Packet packet) mutable {
        return queue_packet(queue, std::move(packet));
    };
    co_await accept_direct_path(std::move(offer), std::move(server), direct_allowed, std::move(out), std::move(audit),
                                std::move(path_switch), options);
}

asio::awaitable<void> accept_direct_path(direct::OneShotReceiver<std::vector<std::string>> offer, std::string server,
                                         bool direct_allowed, PacketOut outgoing, AuditSink audit,
                                         direct::PathSwitch path_switch, AcceptOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto texts = co_await offer.wait(std::chrono::hours(24 * 365));
    if (!texts) co_return;

    // Any failure before the answer is told to the Viewer only as a refusal.
    auto prepare = [&]() -> asio::awaitable<Result<std::pair<std::vector<direct::SocketAddress>, direct::HostEndpoint>>> {
        if (!direct_allowed) co_return fail(std::string(kRelayOnly));
        auto viewer = direct::parse_addresses(*texts);
        if (!viewer) co_return std::unexpected(std::move(viewer.error()));
        const bool loopback = transport::is_loopback_server(server);
        std::optional<direct::udp::endpoint> reflector;
        if (!loopback) reflector = co_await transport::reflector_address(server, options.env);
        auto gathered = co_await direct::gather_candidates(reflector, loopback, options.probe);
        if (!gathered) co_return std::unexpected(std::move(gathered.error()));
        auto endpoint = co_await direct::host_endpoint_config(std::move(*gathered));
        if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
        co_return std::pair(std::move(*viewer), std::move(*endpoint));
    };
    auto prepared = co_await prepare();
    if (!prepared) {
        if (auto packet = json_packet(direct::refusal_reply())) {
            auto refusing = outgoing(std::move(*packet));
            co_await std::move(refusing);
        }
        co_return;
    }
    auto& [viewer, host] = *prepared;

    direct::send_probes(host.probe_socket.get(), viewer);
    auto answer = json_packet(direct::write_reply(host));
    if (!answer) co_return;
    auto answering = outgoing(std::move(*answer));
    if (!co_await std::move(answering)) co_return;

    auto race = std::make_shared<Race>(ex);
    CancelOnExit cancel_on_exit{race};
    auto incoming = std::make_shared<direct::LocalChannel<Connection>>(ex, kMaxAcceptAttempts, race->signal);
    auto acceptor_cancel = std::make_shared<asio::cancellation_signal>();
    race->cancels.push_back(acceptor_cancel);
    asio::co_spawn(ex, take_incoming(&host.endpoint, incoming),
                   // The signal lives as long as the coroutine whose slot it fills.
                   asio::bind_cancellation_slot(acceptor_cancel->slot(), [acceptor_cancel](std::exception_ptr) {}));

    asio::steady_timer deadline(ex, options.accept_limit);
    asio::steady_timer tick(ex, std::chrono::steady_clock::now());
    while (!race->winner) {
        while (auto c = incoming->try_receive()) {
            if (race->running >= kMaxAcceptAttempts) {
                c->refuse();
                continue;
            }
            race->spawn(ex, host_attempt(race, std::move(*c), host.token, options), race);
        }
        if (race->winner) break;
        if (incoming->finished()) co_return;  // kDirectEndpointClosed: the session stays on the relay
        auto woke = co_await (race->signal->wait() || deadline.async_wait(use_tuple) || tick.async_wait(use_tuple));
        if (woke.index() == 1 && !race->winner) co_return;  // kViewerDidNotOpen
        if (woke.index() == 2) {
            direct::send_probes(host.probe_socket.get(), viewer);
            tick.expires_after(options.probe_interval);
        }
    }
    host.endpoint.stop_accepting();
    Connection won = std::move(*race->winner);
    race->winner.reset();
    race->cancel_all();
    incoming->close_receiver();
    host.probe_socket = direct::SocketHandle();
    const std::string label(direct::path_label(won.remote()));
    std::move(path_switch).hand_over(direct::DirectLink::make(std::move(host.endpoint), std::move(won), ex));
    std::string message = std::string(kDirectAuditPrefix) + label;
    if (audit) co_await audit(audit::kSessionDirect, std::move(message));
}

}  // namespace velmora::session
