#pragma once
// A relay end on loopback that a test scripts: it accepts one TLS WebSocket
// (with the run's test CA), runs the script on it, then goes on reading (which
// answers a Close) until it is destroyed. Compiled once (scripted_relay_peer.cpp):
// its WebSocket server operations are among the heaviest code the tests build.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>
#include <thread>

#include "engine/transport/relay.hpp"

namespace velmora::testing {

class ScriptedRelayPeer {
public:
    using Script = std::function<boost::asio::awaitable<void>(transport::RelaySocket&)>;
    explicit ScriptedRelayPeer(Script script);
    ~ScriptedRelayPeer();
    ScriptedRelayPeer(const ScriptedRelayPeer&) = delete;
    ScriptedRelayPeer& operator=(const ScriptedRelayPeer&) = delete;

    // "https://127.0.0.1:" and the port it listens on.
    std::string origin() const;

private:
    boost::asio::awaitable<void> serve();

    Script script_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

}  // namespace velmora::testing
