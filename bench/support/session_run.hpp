#pragma once
// One whole Host session of a benchmark: the Host's session over a desktop
// of the bench's (opened on the Host's loop and closed after it) into a test
// Viewer over the development server's relay on loopback. The Viewer asks
// for H.264 at 60 frames a second and marks two frame counts with the CPU
// of every thread of this process (and of whatever else the bench counts)
// at each, so that a bench can tell the Host's time per frame from the
// relay's and the Viewer's.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/support/cpu.hpp"
#include "bench/support/loop.hpp"
#include "engine/session/host/start.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/video/frame_header.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"

namespace velmora::bench {

namespace host = velmora::session::host;
namespace asio = boost::asio;
namespace async = velmora::async;

inline constexpr int kSessionFps = 60;

// CPU seconds of each thread of this process so far, by thread id.
inline std::map<long, double> thread_cpu() {
    std::map<long, double> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        out[std::atol(e->d_name)] =
            velmora::bench::stat_cpu_seconds(std::string("/proc/self/task/") + e->d_name + "/stat");
    }
    ::closedir(dir);
    return out;
}

// CPU seconds of the threads not in `others`, between two readings.
inline double cpu_without(const std::map<long, double>& before, const std::map<long, double>& after,
                   const std::set<long>& others) {
    double used = 0;
    for (const auto& [tid, cpu] : after) {
        if (others.contains(tid)) continue;
        auto it = before.find(tid);
        used += cpu - (it == before.end() ? 0.0 : it->second);
    }
    return used;
}

// One mark of the Viewer: when its frame count reached a point, with the CPU of every thread then.
struct Mark {
    std::chrono::steady_clock::time_point when;
    std::map<long, double> cpu;
    double counted_elsewhere = 0;  // the CPU seconds the bench counts outside this process
};

// The Viewer: asks for H.264 at 60 frames a second, puts the frames back
// together and marks the frames `first` and `first` + `count`, then ends the session.
inline asio::awaitable<velmora::Status> viewer(std::string origin, const velmora::security::Grant& grant,
                                               const velmora::transport::StaticKeyPair& keys,
                                               const std::string& host_key,
                                               velmora::transport::RelayOriginCache& cache, std::vector<Mark>& marks,
                                               std::atomic<long>& viewer_tid, int first, int count,
                                               const std::function<double()>& elsewhere) {
    viewer_tid = static_cast<long>(::gettid());
    velmora::transport::Environment env;
    env.relay_cache = &cache;
    auto connecting = velmora::transport::connect_relay(origin, grant.session_id, velmora::testing::viewer_headers(), env);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return velmora::fail(std::move(connected.error()));
    auto shaking = velmora::transport::noise_handshake(*connected, true, keys, host_key,
                                                      velmora::transport::session_prologue(grant.session_id), env);
    auto channel = co_await std::move(shaking);
    if (!channel) co_return velmora::fail(std::move(channel.error()));
    auto send = [&](const velmora::session::Command& command) -> asio::awaitable<velmora::Status> {
        auto text = velmora::session::serialize_command(command);
        if (!text) co_return velmora::fail(std::move(text.error()));
        auto message = channel->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        if (!message) co_return velmora::fail(std::move(message.error()));
        co_return co_await velmora::transport::write_packet(*connected, *message);
    };
    using C = velmora::session::Command;
    for (const C& command : {C{C::VideoFormat{true}}, C{C::VideoConfig{velmora::session::VideoQuality::Auto, kSessionFps,
                                                                      false, false}}}) {
        auto sent = co_await send(command);
        if (!sent) co_return sent;
    }
    velmora::session::VideoAssembler assembler;
    int frames = 0;
    while (marks.size() < 2) {
        auto message = co_await velmora::transport::read_packet(*connected);
        if (!message) co_return velmora::fail(std::move(message.error()));
        auto plain = channel->decrypt(std::move(*message));
        if (!plain) co_return velmora::fail(std::move(plain.error()));
        if (plain->empty() || (*plain)[0] != velmora::session::kVideoPacket) continue;
        auto frame = assembler.push(*plain);
        if (!frame) co_return velmora::fail(std::move(frame.error()));
        if (!*frame || velmora::video::classify_frame((*frame)->bytes) != velmora::video::FrameKind::h264) continue;
        ++frames;
        if (frames == first || frames == first + count)
            marks.push_back({std::chrono::steady_clock::now(), thread_cpu(), elsewhere ? elsewhere() : 0.0});
    }
    co_return co_await send(C{C::End{}});
}

// The caller's side: acknowledges the start, records every audit event.
inline asio::awaitable<void> caller(async::Receiver<velmora::json::Value>& events,
                             velmora::direct::OneShotSender<host::StartAck>& ack,
                             async::Receiver<host::AuditRequest>& audits) {
    auto answering = [&]() -> asio::awaitable<void> {
        while (auto request = co_await audits.receive()) request->reply.send(true);
    };
    auto acknowledging = [&]() -> asio::awaitable<void> {
        while (auto event = co_await events.receive()) {
            const velmora::json::Value* type = event->find("type");
            if (type != nullptr && *type->as_string() == "active") ack.send(host::StartAck{});
        }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (answering() && acknowledging());
}


// What a session's desktop is made of: opened on the Host's loop before the session, closed after it.
struct SessionDesktop {
    std::function<asio::awaitable<Result<std::shared_ptr<session::HostDesktop>>>()> open;
    std::function<asio::awaitable<void>()> close;
};

struct SessionRun {
    Status hosted, viewed;
    std::vector<Mark> marks;
    long viewer_tid = 0;
};

// One session of `desktop` with `permissions` into the Viewer, marking frames `first` and `first` + `count`.
inline SessionRun run_session(const devserver::DevServer& server, const SessionDesktop& desktop,
                              std::uint32_t permissions, int first, int count,
                              const std::function<double()>& elsewhere = {}) {
    // Each side keeps its own, as two programs would.
    transport::RelayOriginCache host_cache, viewer_cache;
    const auto viewer_keys = transport::test::new_keys(), host_keys = transport::test::new_keys();
    security::Grant grant;
    grant.tenant_id = std::string(testing::kTenantId);
    grant.host_id = std::string(testing::kHostId);
    grant.session_id = "bench-session";
    grant.technician_name = "Bench";
    grant.viewer_key = viewer_keys.public_key;
    grant.expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
    SessionRun run;
    std::atomic<long> viewer_tid{0};
    Loop host_loop, viewer_loop;
    auto host_side = [&]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto opening = desktop.open();
        auto opened = co_await std::move(opening);
        if (!opened) co_return fail(std::move(opened.error()));
        auto [events_tx, events_rx] = async::channel<json::Value>(32);
        auto [audit_tx, audit_rx] = async::channel<host::AuditRequest>(16);
        auto [ack_tx, ack_rx] = direct::one_shot<host::StartAck>(ex);
        host::HostSessionArgs args;
        args.desktop = std::move(*opened);
        args.server = server.origin();
        args.tenant_id = grant.tenant_id;
        args.host_id = grant.host_id;
        args.host_secret = SecretBytes(testing::kHostSecret);
        args.host_key = std::make_shared<const transport::StaticKeyPair>(host_keys);
        args.grant = &grant;
        args.permissions = permissions;
        args.pause = std::make_shared<host::PauseState>(ex, false);
        args.events = std::move(events_tx);
        args.audit = std::move(audit_tx);
        args.cancel.emplace(ex);
        args.start_ack = std::move(ack_rx);
        host::HostRunOptions options;
        options.env.relay_cache = &host_cache;
        using namespace asio::experimental::awaitable_operators;
        auto running = host::run_host_session(std::move(args), options);
        auto calling = caller(events_rx, ack_tx, audit_rx);
        auto ended = co_await (std::move(running) || std::move(calling));
        if (desktop.close) {
            auto closing = desktop.close();
            co_await std::move(closing);
        }
        co_return ended.index() == 0 ? std::move(std::get<0>(ended)) : Status{};
    };
    auto hosting = host_loop.spawn(host_side());
    auto viewing = viewer_loop.spawn(viewer(server.origin(), grant, viewer_keys, host_keys.public_key, viewer_cache,
                                            run.marks, viewer_tid, first, count, elsewhere));
    run.viewed = viewing.get();
    run.hosted = hosting.get();
    run.viewer_tid = viewer_tid.load();
    return run;
}

}  // namespace velmora::bench
