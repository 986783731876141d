// The relay's share of a session's cost: 60000-byte session packets streamed
// Viewer -> relay -> Host over loopback (TLS WebSockets through the development
// server's relay), and the rate at which the relay's one thread forwards when
// several sessions share it: the ceiling every session shares.
//
// Each end runs on a runtime thread of its own, as the two programs would.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/transport/relay.hpp"
#include "support/devserver.hpp"

namespace {

namespace asio = boost::asio;
using velmora::Status;
using velmora::transport::Packet;
using velmora::transport::RelayConnection;

constexpr int kBatch = 64;  // packets per iteration, streamed back to back

// One program's runtime: an io_context on a thread of its own.
class Loop {
public:
    Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Loop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> op) {
        return asio::co_spawn(io_, std::move(op), asio::use_future);
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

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

asio::awaitable<Status> send_batch(RelayConnection& to, const Packet& packet) {
    for (int i = 0; i < kBatch; ++i)
        if (auto s = co_await velmora::transport::write_packet(to, packet); !s) co_return s;
    co_return Status{};
}

asio::awaitable<Status> receive_batch(RelayConnection& from) {
    for (int i = 0; i < kBatch; ++i) {
        auto p = co_await velmora::transport::read_packet(from);
        if (!p) co_return std::unexpected(p.error());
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

// A Viewer and a Host of one session, each on its own runtime.
class Session {
public:
    Session(const std::string& origin, const std::string& id) {
        auto h = host_loop_.spawn(open(host_, origin, id, velmora::testing::host_headers()));
        auto v = viewer_loop_.spawn(open(viewer_, origin, id, velmora::testing::viewer_headers()));
        check(h.get());
        check(v.get());
    }
    ~Session() {
        viewer_loop_.spawn(close(viewer_)).get();
        host_loop_.spawn(close(host_)).get();
    }
    // Starts one batch Viewer -> Host; wait() ends it.
    void start(const Packet& packet) {
        sent_ = viewer_loop_.spawn(send_batch(*viewer_, packet));
        received_ = host_loop_.spawn(receive_batch(*host_));
    }
    void wait() {
        check(sent_.get());
        check(received_.get());
    }

private:
    Loop viewer_loop_, host_loop_;
    std::optional<RelayConnection> viewer_, host_;
    std::future<Status> sent_, received_;
};

struct World {
    std::unique_ptr<velmora::devserver::DevServer> server = velmora::testing::start_devserver();
    std::vector<std::unique_ptr<Session>> sessions;
    Packet packet = Packet(velmora::transport::kMaxSessionPacket, 0xa5);

    Session& session(std::size_t i) {
        while (sessions.size() <= i)
            sessions.push_back(std::make_unique<Session>(server->origin(), "bench-" + std::to_string(sessions.size())));
        return *sessions[i];
    }
};
World* world = nullptr;

constexpr double kBytesPerIteration = double(kBatch) * double(velmora::transport::kMaxSessionPacket);

// Raw session packets through the relay, as the channel's reference.
void BM_RelayRawPackets(benchmark::State& state) {
    Session& s = world->session(0);
    for (auto _ : state) {
        s.start(world->packet);
        s.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_RelayRawPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    World w;
    world = &w;
    const int status = velmora::bench::run_with_ratios(argc, argv, {});
    std::printf(
        "Relay forwarding: bytes_per_second of BM_RelayForwarding/8 is the relay's ceiling on one thread\n"
        "(relay_cpu near 1 means its thread was saturated); MB_per_relay_cpu_s is its cost per byte.\n");
    w.sessions.clear();
    world = nullptr;
    return status;
}
