// What the direct path buys a session: 60000-byte session packets Viewer ->
// Host through one Noise channel, over the direct QUIC path and over the
// development server's TLS relay in the same run, with a bare UDP socket pair
// as the ceiling; the round trip of one small packet on each path; and the
// switch-over, from the Viewer's offer to the first packet the Host receives
// on the direct path.
//
// The address rules refuse loopback for the direct path, so the whole run is
// in a private network (a namespace with a veth pair, as root): the QUIC
// endpoints use the addresses the path would offer, the relay its loopback.
// Each end runs on a runtime thread of its own, as the two programs would;
// the relay has its own thread.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "bench/support/loop.hpp"
#include "bench/support/ratios.hpp"
#include "engine/direct/link.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "support/devserver.hpp"
#include "support/direct_session.hpp"
#include "support/private_network.hpp"
#include "support/quic_pair.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
using velmora::Status;
using velmora::transport::NoiseChannel;
using velmora::transport::Packet;
using velmora::transport::RelayConnection;

constexpr int kBatch = 64;  // packets per iteration, streamed back to back
constexpr std::size_t kPacket = velmora::transport::kMaxSessionPacket;
constexpr std::size_t kSmallPacket = 64;  // the round trip's packet: an input event's size
constexpr double kBytesPerIteration = double(kBatch) * double(kPacket);

void check(Status s) {
    if (!s) {
        std::fprintf(stderr, "direct_bench: %s\n", s.error().chain().c_str());
        std::exit(1);
    }
}

using velmora::bench::Loop;

// One end of the session with both paths open and its Noise channel, as after
// a switch-over: the channel is the same whichever path carries it. Each end
// lives on its own runtime.
struct End {
    std::optional<RelayConnection> relay;
    std::optional<NoiseChannel> channel;
    std::optional<velmora::direct::DirectLink> link;
    std::shared_ptr<velmora::direct::DirectPacketChannel> incoming;
};

asio::awaitable<Status> open_relay(End& end, std::string origin, bool viewer) {
    velmora::transport::Headers headers = viewer ? velmora::testing::viewer_headers() : velmora::testing::host_headers();
    auto c = co_await velmora::transport::connect_websocket(std::move(origin), "direct-bench", std::move(headers));
    if (!c) co_return std::unexpected(c.error());
    end.relay.emplace(std::move(*c));
    co_return Status{};
}

asio::awaitable<Status> shake_hands(End& end, bool viewer, const velmora::transport::StaticKeyPair& own,
                                    std::string expected) {
    auto channel = co_await velmora::transport::noise_handshake(*end.relay, viewer, own, std::move(expected),
                                                                velmora::transport::session_prologue("direct-bench"));
    if (!channel) co_return std::unexpected(channel.error());
    end.channel.emplace(std::move(*channel));
    co_return Status{};
}

// The end's direct stream once its QUIC connection is open, with a reader of its own.
asio::awaitable<Status> start_link(End& end, velmora::direct::testing::QuicEnd quic) {
    auto ex = co_await asio::this_coro::executor;
    end.link.emplace(velmora::direct::DirectLink::make(std::move(quic.endpoint), std::move(quic.connection), ex));
    end.incoming = std::make_shared<velmora::direct::DirectPacketChannel>(ex, velmora::direct::kDirectChannelEntries);
    asio::co_spawn(ex, velmora::direct::read_direct_packets(std::move(end.link->receive), end.incoming), asio::detached);
    co_return Status{};
}

asio::awaitable<Status> send(End& end, bool direct, const Packet& plain) {
    auto message = end.channel->encrypt(plain);
    if (!message) co_return std::unexpected(message.error());
    if (direct) co_return co_await velmora::direct::write_direct_packet(end.link->send, std::move(*message));
    co_return co_await velmora::transport::write_packet(*end.relay, *message);
}

asio::awaitable<velmora::Result<Packet>> receive(End& end, bool direct) {
    velmora::Result<Packet> message = velmora::fail("nothing received");
    if (direct) {
        auto item = co_await end.incoming->receive();
        if (!item) co_return velmora::fail("the direct stream ended");
        message = std::move(*item);
    } else {
        message = co_await velmora::transport::read_packet(*end.relay);
    }
    if (!message) co_return message;
    co_return end.channel->decrypt(std::move(*message));
}

asio::awaitable<Status> send_batch(End& end, bool direct, const Packet& packet) {
    for (int i = 0; i < kBatch; ++i)
        if (auto sent = co_await send(end, direct, packet); !sent) co_return sent;
    co_return Status{};
}

asio::awaitable<Status> receive_batch(End& end, bool direct) {
    for (int i = 0; i < kBatch; ++i) {
        auto p = co_await receive(end, direct);
        if (!p) co_return std::unexpected(p.error());
        if (p->size() != kPacket) co_return velmora::fail("a packet changed size");
    }
    co_return Status{};
}

// The Viewer's half of a round trip: one packet out, the Host's answer back.
asio::awaitable<Status> ask(End& viewer, bool direct, const Packet& packet) {
    if (auto sent = co_await send(viewer, direct, packet); !sent) co_return sent;
    auto back = co_await receive(viewer, direct);
    if (!back) co_return std::unexpected(back.error());
    if (*back != packet) co_return velmora::fail("the answer differs");
    co_return Status{};
}

// The Host's half: answers the packet as it arrives.
asio::awaitable<Status> answer(End& host, bool direct) {
    auto packet = co_await receive(host, direct);
    if (!packet) co_return std::unexpected(packet.error());
    co_return co_await send(host, direct, *packet);
}

asio::awaitable<int> end_session(End& end) {
    end = End{};
    co_return 0;
}

struct World {
    std::unique_ptr<velmora::devserver::DevServer> server = velmora::testing::start_devserver();
    Loop viewer_loop, host_loop;
    End viewer, host;
    Packet packet = Packet(kPacket, 0xa5);
    Packet small = Packet(kSmallPacket, 0x5a);

    World() {
        auto viewer_keys = velmora::transport::generate_static_keypair();
        auto host_keys = velmora::transport::generate_static_keypair();
        if (!viewer_keys || !host_keys) check(velmora::fail("no static keys"));
        both(open_relay(viewer, server->origin(), true), open_relay(host, server->origin(), false));
        both(shake_hands(viewer, true, *viewer_keys, host_keys->public_key),
             shake_hands(host, false, *host_keys, viewer_keys->public_key));

        using velmora::direct::testing::make_quic_endpoint;
        using velmora::direct::testing::QuicEnd;
        const auto configs = velmora::direct::testing::QuicConfigs::make();
        auto [host_endpoint, address] = host_loop.run(make_quic_endpoint(false, configs.server));
        QuicEnd host_quic{std::move(host_endpoint), {}};
        QuicEnd viewer_quic{viewer_loop.run(make_quic_endpoint(false, nullptr)).first, {}};
        both(velmora::direct::testing::open_client_side(viewer_quic, address, configs.client),
             velmora::direct::testing::open_server_side(host_quic));
        both(start_link(viewer, std::move(viewer_quic)), start_link(host, std::move(host_quic)));
    }
    ~World() {
        // Each end's connections belong to its runtime's thread: end them there.
        viewer_loop.run(end_session(viewer));
        host_loop.run(end_session(host));
    }
    // The Viewer's part on its runtime and the Host's on its own, at once.
    void both(asio::awaitable<Status> on_viewer, asio::awaitable<Status> on_host) {
        auto v = viewer_loop.spawn(std::move(on_viewer));
        auto h = host_loop.spawn(std::move(on_host));
        check(v.get());
        check(h.get());
    }
};
World* world = nullptr;

void packets(benchmark::State& state, bool direct) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        world->both(send_batch(world->viewer, direct, world->packet), receive_batch(world->host, direct));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
void BM_DirectNoisePackets(benchmark::State& state) { packets(state, true); }
void BM_RelayNoisePackets(benchmark::State& state) { packets(state, false); }
BENCHMARK(BM_DirectNoisePackets)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayNoisePackets)->UseManualTime()->Unit(benchmark::kMillisecond);

void round_trips(benchmark::State& state, bool direct) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        world->both(ask(world->viewer, direct, world->small), answer(world->host, direct));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}
void BM_DirectRoundTrip(benchmark::State& state) { round_trips(state, true); }
void BM_RelayRoundTrip(benchmark::State& state) { round_trips(state, false); }
BENCHMARK(BM_DirectRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The ceiling: the same batch as bare datagrams between two sockets on the
// private network's address, one thread sending and one receiving. The
// receiver's buffer holds a whole batch, so none is dropped.
class UdpPair {
public:
    UdpPair() : from_(::socket(AF_INET, SOCK_DGRAM, 0)), to_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int buffer = 32 << 20;
        ::setsockopt(to_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        const timeval wait{2, 0};
        ::setsockopt(to_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, velmora::testing::kNetA, &address.sin_addr);
        socklen_t length = sizeof address;
        if (::bind(to_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(to_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(from_, reinterpret_cast<sockaddr*>(&address), length) != 0)
            check(velmora::fail("cannot open the UDP pair"));
    }
    ~UdpPair() {
        ::close(from_);
        ::close(to_);
    }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;
    // False when a datagram was lost.
    bool batch(const Packet& packet) {
        std::thread sender([&] {
            for (int i = 0; i < kBatch; ++i) (void)::send(from_, packet.data(), packet.size(), 0);
        });
        std::vector<std::uint8_t> buffer(packet.size());
        int received = 0;
        while (received < kBatch && ::recv(to_, buffer.data(), buffer.size(), 0) == ssize_t(packet.size())) ++received;
        sender.join();
        return received == kBatch;
    }

private:
    int from_, to_;
};

void BM_UdpCeiling(benchmark::State& state) {
    UdpPair pair;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (!pair.batch(world->packet)) {
            state.SkipWithError("a datagram was lost");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_UdpCeiling)->UseManualTime()->Unit(benchmark::kMillisecond);

// One session's switch-over, both ends on the calling runtime (the session's
// opening is not timed): the Viewer's offer and the Host's accept with their
// command and reply inside the channel on the relay, the QUIC handshake, the
// token and acceptance, the hand-over, and one packet to the Host on the new path.
asio::awaitable<Status> switch_over(std::string origin, std::chrono::steady_clock::duration& took) {
    using namespace velmora::testing;
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    SessionEnd viewer, host;
    if (auto opened = co_await open_session(viewer, host, std::move(origin)); !opened) co_return opened;
    SwitchWiring wiring(ex);
    velmora::session::OfferOptions offer_options{.env = wiring.env};
    velmora::session::AcceptOptions accept_options{.env = wiring.env};
    velmora::Result<std::string> offered = velmora::fail("the offer did not end");
    bool arrived = false;
    std::optional<velmora::Error> failure;
    const Packet first(kSmallPacket, 0xD0);
    auto pause = [ex]() -> asio::awaitable<void> {
        asio::steady_timer tick(ex, std::chrono::microseconds(100));
        co_await tick.async_wait(velmora::transport::use_tuple);
    };

    const auto started = std::chrono::steady_clock::now();
    auto offer = [&]() -> asio::awaitable<void> {
        offered = co_await velmora::session::offer_direct_path(std::move(*viewer.path_switch), kDirectServer,
                                                               wiring.commands, std::move(wiring.reply), offer_options);
        if (!offered) failure = offered.error();
    };
    // The Viewer sends its command, then (once the offer is through) the first packet.
    auto viewer_sends = [&]() -> asio::awaitable<void> {
        bool sent = false;
        while (!arrived && !failure) {
            if (auto c = wiring.viewer_control_rx.try_receive()) {
                if (auto s = co_await viewer.send(*c); !s) failure = s.error();
            } else if (offered && !sent) {
                sent = true;
                if (auto s = co_await viewer.send(first); !s) failure = s.error();
            }
            co_await pause();
        }
    };
    // The Viewer reads until the Host's reply came.
    auto viewer_reads = [&]() -> asio::awaitable<void> {
        while (wiring.reply_slot && !failure) {
            auto plain = co_await viewer.receive();
            if (!plain) co_return failure.emplace(plain.error()), void();
            wiring.on_viewer_control(std::move(*plain));
        }
    };
    auto host_sends = [&]() -> asio::awaitable<void> {
        while (!arrived && !failure) {
            if (auto c = wiring.host_outgoing_rx.try_receive())
                if (auto s = co_await host.send(*c); !s) failure = s.error();
            co_await pause();
        }
    };
    // The Host reads the command, then until the first packet came on the direct path.
    auto host_reads = [&]() -> asio::awaitable<void> {
        while (!arrived && !failure) {
            auto plain = co_await host.receive();
            if (!plain) co_return failure.emplace(plain.error()), void();
            if (*plain == first && host.stream->switched()) {
                took = std::chrono::steady_clock::now() - started;
                arrived = true;
            } else {
                wiring.on_host_control(std::move(*plain));
            }
        }
    };
    // Each operation made before the awaited expression (g++ 12 and temporaries in co_await).
    auto offering = offer();
    auto pumping = wiring.pump_commands();
    auto viewer_sending = viewer_sends();
    auto viewer_reading = viewer_reads();
    auto host_sending = host_sends();
    auto host_reading = host_reads();
    auto accepting = velmora::session::accept_direct_path(std::move(wiring.offer), kDirectServer, true,
                                                          wiring.host_outgoing, nullptr, std::move(*host.path_switch),
                                                          accept_options);
    co_await (std::move(offering) && std::move(pumping) && std::move(viewer_sending) && std::move(viewer_reading) &&
              std::move(host_sending) && std::move(host_reading) && std::move(accepting));
    if (failure) co_return std::unexpected(*failure);
    co_return Status{};
}

void BM_DirectSwitchOver(benchmark::State& state) {
    velmora::bench::Loop loop;
    for (auto _ : state) {
        std::chrono::steady_clock::duration took{};
        auto done = loop.spawn(switch_over(world->server->origin(), took));
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "direct_bench: the switch-over did not finish\n");
            std::exit(1);
        }
        check(done.get());
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
// A fresh session per switch-over; what a few take is enough.
BENCHMARK(BM_DirectSwitchOver)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::start(argc, argv,
                          "60000-byte session packets through the Noise channel over the direct QUIC path against\n"
                          "the development server's TLS relay and a bare UDP socket pair (the ceiling), and one\n"
                          "small packet's round trip on each path; in a private network namespace (needs root).");
    const velmora::bench::EndsWithProgram ca_ends(velmora::testing::test_ca().dir);
    int status = 1;
    const bool entered = velmora::testing::run_in_private_network([&] {
        World w;
        world = &w;
        // Time ratios: at least 1.5x the relay's throughput is at most 1/1.5 of its time per batch.
        status = velmora::bench::run_with_ratios(
            argc, argv,
            {{"Direct path against the relay, time per batch of 60000-byte packets (1.5x throughput)",
              "BM_DirectNoisePackets/manual_time", "BM_RelayNoisePackets/manual_time", 1.0 / 1.5},
             {"Direct path against the relay, round trip of one packet", "BM_DirectRoundTrip/manual_time",
              "BM_RelayRoundTrip/manual_time", 1.0}});
        std::printf("Ceiling: bytes_per_second of BM_UdpCeiling is a bare UDP socket pair's on the same network.\n");
        world = nullptr;
    });
    if (!entered) {
        std::fprintf(stderr, "direct_bench: needs root to make a private network namespace\n");
        return 1;
    }
    return status;
}
