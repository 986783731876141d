#pragma once
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// A session's move off the relay, both ends on one runtime: each end's relay
// connection to the development server with the Noise channel on top and its
// switchable path; and the wiring of the Viewer's offer and the Host's accept,
// whose command and reply travel inside the channel as the sessions' own
// control packets. Needs a private network (the address rules refuse
// loopback) and the development server.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/direct/path.hpp"
#include "engine/json/json.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/devserver.hpp"

namespace velmora::testing {

namespace asio = boost::asio;

// Framing inside the Noise plaintext: the Viewer's command is 'C' and its
// JSON; Host messages are the Host's kind-2 packets; anything else is data.
inline constexpr std::uint8_t kDirectCommand = 'C';
inline constexpr std::uint8_t kHostMessage = 2;
inline const std::string kDirectServer = "https://velmora.test";

// One end of the session: its path and channel.
struct SessionEnd {
    std::unique_ptr<direct::PathSink> sink;
    std::unique_ptr<direct::PathStream> stream;
    std::optional<direct::PathSwitch> path_switch;
    std::optional<transport::NoiseChannel> channel;

    asio::awaitable<Status> send(const transport::Packet& plain) {
        auto message = channel->encrypt(plain);
        if (!message) co_return std::unexpected(message.error());
        co_return co_await sink->send(direct::RelayMessage::binary(std::move(*message)));
    }
    // The next plaintext, or why there is none.
    asio::awaitable<Result<transport::Packet>> receive() {
        auto item = co_await stream->next();
        if (!item) co_return velmora::fail("relay ended");
        if (!*item) co_return std::unexpected((*item).error());
        co_return channel->decrypt(std::move((*item)->payload));
    }
};

inline asio::awaitable<Status> open_session_end(SessionEnd& end, const std::string& origin, bool viewer,
                                                const transport::StaticKeyPair& own, const std::string& expected) {
    // Named, not a temporary in the awaited call: g++ 12 destroys such a temporary twice.
    transport::Headers headers = viewer ? viewer_headers() : host_headers();
    auto relay = co_await transport::connect_websocket(origin, "direct-session", std::move(headers));
    if (!relay) co_return std::unexpected(relay.error());
    auto channel = co_await transport::noise_handshake(*relay, viewer, own, expected,
                                                       transport::session_prologue("direct-session"));
    if (!channel) co_return std::unexpected(channel.error());
    end.channel.emplace(std::move(*channel));
    auto path = direct::switchable_path(direct::relay_port(std::move(*relay)),
                                        viewer ? direct::PathSide::Viewer : direct::PathSide::Host,
                                        co_await asio::this_coro::executor);
    end.sink = std::move(path.sink);
    end.stream = std::move(path.stream);
    end.path_switch.emplace(std::move(path.path_switch));
    co_return Status{};
}

// Both ends of a session through the development server at `origin`.
inline asio::awaitable<Status> open_session(SessionEnd& viewer, SessionEnd& host, std::string origin) {
    using namespace asio::experimental::awaitable_operators;
    auto viewer_keys = transport::generate_static_keypair();
    auto host_keys = transport::generate_static_keypair();
    if (!viewer_keys || !host_keys) co_return velmora::fail("no static keys");
    auto opening_viewer = open_session_end(viewer, origin, true, *viewer_keys, host_keys->public_key);
    auto opening_host = open_session_end(host, origin, false, *host_keys, viewer_keys->public_key);
    auto [v, h] = co_await (std::move(opening_viewer) && std::move(opening_host));
    if (!v) co_return v;
    co_return h;
}

// The session side of a switch-over: the queues and one-shot slots the offer
// and the accept use, and the routing of their control packets.
struct SwitchWiring {
    explicit SwitchWiring(const asio::any_io_executor& ex) {
        auto [c_tx, c_rx] = async::channel<session::Command>(16);
        auto [v_tx, v_rx] = async::channel<transport::Packet>(16);
        auto [h_tx, h_rx] = async::channel<transport::Packet>(16);
        auto [r_tx, r_rx] = direct::one_shot<json::Value>(ex);
        auto [o_tx, o_rx] = direct::one_shot<std::vector<std::string>>(ex);
        commands = std::move(c_tx);
        commands_rx = std::move(c_rx);
        viewer_control = std::move(v_tx);
        viewer_control_rx = std::move(v_rx);
        host_outgoing = std::move(h_tx);
        host_outgoing_rx = std::move(h_rx);
        reply_slot.emplace(std::move(r_tx));
        reply = std::move(r_rx);
        offer_slot.emplace(std::move(o_tx));
        offer = std::move(o_rx);
        // A relay-origin entry for the (non-loopback) server: no relay, no reflector.
        static transport::RelayOriginCache cache;
        cache.store(kDirectServer, {std::chrono::steady_clock::now() + std::chrono::hours(1), std::nullopt, std::nullopt});
        env.relay_cache = &cache;
    }

    // The Viewer's session loop turns its queued direct command into a control packet.
    asio::awaitable<void> pump_commands() {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000; ++i) {
            if (auto c = commands_rx.try_receive()) {
                const auto& d = std::get<session::command::Direct>(*c);
                json::Array texts(d.candidates.begin(), d.candidates.end());
                const std::string text = json::to_text(json::Value(json::object({{"candidates", texts}})));
                transport::Packet p{kDirectCommand};
                p.insert(p.end(), text.begin(), text.end());
                viewer_control.try_send(std::move(p));
                co_return;
            }
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(transport::use_tuple);
        }
    }
    // A control packet the Viewer received: the Host's reply goes to the offer.
    void on_viewer_control(transport::Packet p) {
        if (p.empty() || p[0] != kHostMessage || !reply_slot) return;
        auto v = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
        if (!v) return;
        if (edit_reply) edit_reply(*v);
        reply_slot->send(std::move(*v));
        reply_slot.reset();
    }
    // A control packet the Host received: the Viewer's candidates go to the accept.
    void on_host_control(transport::Packet p) {
        if (p.empty() || p[0] != kDirectCommand || !offer_slot) return;
        auto v = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
        if (!v) return;
        std::vector<std::string> texts;
        for (const auto& c : *v->find("candidates")->as_array()) texts.push_back(*c.as_string());
        offer_slot->send(std::move(texts));
        offer_slot.reset();
    }

    transport::Environment env;
    // Changes the Host's reply before the Viewer reads it.
    std::function<void(json::Value&)> edit_reply;
    async::Sender<session::Command> commands;
    async::Receiver<session::Command> commands_rx;
    async::Sender<transport::Packet> viewer_control;  // the Viewer's control packets to send
    async::Receiver<transport::Packet> viewer_control_rx;
    async::Sender<transport::Packet> host_outgoing;  // the Host's messages to send
    async::Receiver<transport::Packet> host_outgoing_rx;
    std::optional<direct::OneShotSender<json::Value>> reply_slot;
    direct::OneShotReceiver<json::Value> reply;
    std::optional<direct::OneShotSender<std::vector<std::string>>> offer_slot;
    direct::OneShotReceiver<std::vector<std::string>> offer;
};

}  // namespace velmora::testing
