// The relay's share of a session's cost: 60000-byte session packets streamed
// Viewer -> relay -> Host over loopback (TLS WebSockets through the development
// server's relay), raw and through the Noise channel on the same connections;
// the Noise handshake through the relay; and the rate at which the relay's one
// thread forwards when several sessions share it: the ceiling every session
// shares.
//
// Each end runs on a runtime thread of its own, as the two programs would.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/loop.hpp"
#include "bench/support/ratios.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "support/devserver.hpp"

namespace {

namespace asio = boost::asio;
using velmora::Status;
using velmora::transport::NoiseChannel;
using velmora::transport::Packet;
using velmora::transport::RelayConnection;
using velmora::transport::StaticKeyPair;

constexpr int kBatch = 64;  // packets per iteration, streamed back to back

using velmora::bench::Loop;

asio::awaitable<Status> open(std::optional<RelayConnection>& into, std::string origin, std::string session,
                             velmora::transport::Headers headers) {
    auto c = co_await velmora::transport::connect_websocket(std::move(origin), std::move(session), std::move(headers));
    if (!c) co_return std::unexpected(c.error());
    into.emplace(std::move(*c));
    co_return Status{};
}

asio::awaitable<Status> close(std::optional<RelayConnection>& connection) {
    connection.reset();
    co_return Status{};
}

asio::awaitable<Status> shake_hands(std::optional<NoiseChannel>& into, RelayConnection& connection, bool viewer,
                                    const StaticKeyPair& own, std::string expected, std::string session) {
    auto channel = co_await velmora::transport::noise_handshake(connection, viewer, own, std::move(expected),
                                                                velmora::transport::session_prologue(session));
    if (!channel) co_return std::unexpected(channel.error());
    into.emplace(std::move(*channel));
    co_return Status{};
}

// Without a channel the packet goes as it is; with one, each is encrypted just before it is sent.
asio::awaitable<Status> send_batch(RelayConnection& to, NoiseChannel* channel, const Packet& packet) {
    for (int i = 0; i < kBatch; ++i) {
        if (channel == nullptr) {
            if (auto s = co_await velmora::transport::write_packet(to, packet); !s) co_return s;
            continue;
        }
        auto message = channel->encrypt(packet);
        if (!message) co_return std::unexpected(message.error());
        if (auto s = co_await velmora::transport::write_packet(to, *message); !s) co_return s;
    }
    co_return Status{};
}

asio::awaitable<Status> receive_batch(RelayConnection& from, NoiseChannel* channel) {
    for (int i = 0; i < kBatch; ++i) {
        auto p = co_await velmora::transport::read_packet(from);
        if (!p) co_return std::unexpected(p.error());
        if (channel != nullptr) {
            p = channel->decrypt(std::move(*p));
            if (!p) co_return std::unexpected(p.error());
        }
        if (p->size() != velmora::transport::kMaxSessionPacket) co_return velmora::fail("a packet changed size");
    }
    co_return Status{};
}

void check(Status s) {
    if (!s) {
        std::fprintf(stderr, "relay_bench: %s\n", s.error().chain().c_str());
        std::exit(1);
    }
}

StaticKeyPair new_keys() {
    auto k = velmora::transport::generate_static_keypair();
    if (!k) check(std::unexpected(k.error()));
    return std::move(*k);
}

struct Keys {
    StaticKeyPair viewer = new_keys(), host = new_keys();
};

// A Viewer and a Host of one session, each on its own runtime, with their
// relay connections and (once shake_hands() has run) their Noise channels.
class Session {
public:
    Session(const std::string& origin, std::string id, const Keys& keys) : id_(std::move(id)), keys_(keys) {
        auto h = host_loop_.spawn(open(host_, origin, id_, velmora::testing::host_headers()));
        auto v = viewer_loop_.spawn(open(viewer_, origin, id_, velmora::testing::viewer_headers()));
        check(h.get());
        check(v.get());
    }
    ~Session() {
        viewer_loop_.spawn(close(viewer_)).get();
        host_loop_.spawn(close(host_)).get();
    }
    // Both ends at once, as they run in a session.
    void shake_hands() {
        auto h = host_loop_.spawn(::shake_hands(host_channel_, *host_, false, keys_.host, keys_.viewer.public_key, id_));
        auto v = viewer_loop_.spawn(
            ::shake_hands(viewer_channel_, *viewer_, true, keys_.viewer, keys_.host.public_key, id_));
        check(h.get());
        check(v.get());
    }
    bool has_channel() const { return viewer_channel_.has_value(); }
    // Starts one batch Viewer -> Host, through the channel or raw; wait() ends it.
    void start(const Packet& packet, bool noise = false) {
        sent_ = viewer_loop_.spawn(send_batch(*viewer_, noise ? &*viewer_channel_ : nullptr, packet));
        received_ = host_loop_.spawn(receive_batch(*host_, noise ? &*host_channel_ : nullptr));
    }
    void wait() {
        check(sent_.get());
        check(received_.get());
    }

private:
    std::string id_;
    const Keys& keys_;
    Loop viewer_loop_, host_loop_;
    std::optional<RelayConnection> viewer_, host_;
    std::optional<NoiseChannel> viewer_channel_, host_channel_;
    std::future<Status> sent_, received_;
};

struct World {
    std::unique_ptr<velmora::devserver::DevServer> server = velmora::testing::start_devserver();
    Keys keys;
    std::vector<std::unique_ptr<Session>> sessions;
    Packet packet = Packet(velmora::transport::kMaxSessionPacket, 0xa5);
    std::size_t fresh = 0;  // sessions opened for one handshake each

    Session& session(std::size_t i) {
        while (sessions.size() <= i)
            sessions.push_back(
                std::make_unique<Session>(server->origin(), "bench-" + std::to_string(sessions.size()), keys));
        return *sessions[i];
    }
    // The first session, with its channels: raw and Noise packets go over the same connections.
    Session& session_with_channel() {
        Session& s = session(0);
        if (!s.has_channel()) s.shake_hands();
        return s;
    }
    std::unique_ptr<Session> fresh_session() {
        return std::make_unique<Session>(server->origin(), "handshake-" + std::to_string(fresh++), keys);
    }
};
World* world = nullptr;

constexpr double kBytesPerIteration = double(kBatch) * double(velmora::transport::kMaxSessionPacket);

// Raw session packets through the relay, as the channel's reference, and the
// same packets on the same connections encrypted by the Viewer's channel and
// decrypted by the Host's. The relay's rate moves from run to run by more than
// the channel costs, so each iteration streams one batch of each kind, each
// benchmark times its own kind, and "relative_to_raw" is its time over the raw
// batches' of the same run (1 for the raw benchmark itself): the ratio printed.
void relay_packets(benchmark::State& state, bool noise) {
    Session& s = world->session_with_channel();
    double seconds[2] = {0, 0};  // raw, Noise
    for (auto _ : state) {
        for (bool kind : {false, true}) {
            const auto started = std::chrono::steady_clock::now();
            s.start(world->packet, kind);
            s.wait();
            const double batch = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            seconds[kind] += batch;
            if (kind == noise) state.SetIterationTime(batch);
        }
    }
    state.counters["relative_to_raw"] = seconds[0] > 0 ? seconds[noise] / seconds[0] : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
void BM_RelayRawPackets(benchmark::State& state) { relay_packets(state, false); }
void BM_RelayNoisePackets(benchmark::State& state) { relay_packets(state, true); }
BENCHMARK(BM_RelayRawPackets)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayNoisePackets)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// The three handshake messages through the relay, both ends on their own
// runtimes (the connections are opened beforehand and not timed).
void BM_NoiseHandshakeThroughRelay(benchmark::State& state) {
    for (auto _ : state) {
        auto s = world->fresh_session();
        const auto started = std::chrono::steady_clock::now();
        s->shake_hands();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}
BENCHMARK(BM_NoiseHandshakeThroughRelay)->UseManualTime()->Unit(benchmark::kMillisecond);

// Several sessions at once: with enough of them the relay's single thread is
// the limit. Also reported per second of the relay thread's processor time.
void BM_RelayForwarding(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < count; ++i) world->session(i);
    const auto cpu_before = world->server->cpu_time();
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) world->session(i).start(world->packet);
        for (std::size_t i = 0; i < count; ++i) world->session(i).wait();
    }
    const double bytes = double(state.iterations()) * double(count) * kBytesPerIteration;
    const double relay_seconds = std::chrono::duration<double>(world->server->cpu_time() - cpu_before).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["relay_cpu"] = benchmark::Counter(relay_seconds, benchmark::Counter::kIsRate);
    state.counters["MB_per_relay_cpu_s"] = relay_seconds > 0 ? bytes / relay_seconds / 1e6 : 0;
}
BENCHMARK(BM_RelayForwarding)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::start(argc, argv,
                          "Session packets Viewer -> relay -> Host over loopback through the development server's\n"
                          "relay, raw and through the Noise channel; the handshake; the relay's forwarding rate.");
    World w;
    world = &w;
    const velmora::bench::EndsWithProgram ca_ends(velmora::testing::test_ca().dir);
    const int status = velmora::bench::run_with_ratios(
        argc, argv, {},
        {{"Noise channel against raw packets through the relay, batch for batch",
          "BM_RelayNoisePackets/min_time:2.000/manual_time", "BM_RelayRawPackets/min_time:2.000/manual_time",
          "relative_to_raw", 1.15}});
    std::printf(
        "Relay forwarding: bytes_per_second of BM_RelayForwarding/8 is the relay's ceiling on one thread\n"
        "(relay_cpu near 1 means its thread was saturated); MB_per_relay_cpu_s is its cost per byte.\n");
    w.sessions.clear();
    world = nullptr;
    return status;
}
