// What a Host session adds to each frame of an animated 1920 × 1080 screen:
// the whole session (the real desktop side, the media pump, the primary
// Viewer's writer, the Noise channel and the relay connection) into a test
// Viewer over the development server's relay on loopback, against the bare
// capture-and-encode path of the capture bench at 60 requests a second, in
// the same run on the same display. The session's figure counts only the
// Host's threads: the relay's and the Viewer's are measured and left out.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bench/support/cpu.hpp"
#include "bench/support/loop.hpp"
#include "bench/support/ratios.hpp"
#include "engine/capture/capturer.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/session/host/start.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/video/frame_header.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "platform/x11/screen_capture.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"
// Last: it brings in Xlib, whose macros would clash with the headers above.
#include "bench/support/scene.hpp"

namespace {

namespace host = velmora::session::host;
namespace asio = boost::asio;
namespace async = velmora::async;

constexpr int kFps = 60;
constexpr int kFrames = 300;  // measured frames of each repetition
constexpr int kWarmUp = 30;

std::string g_display;
std::filesystem::path g_dir;

struct Figures {
    double fps = 0, cpu_per_frame = 0;
};
std::optional<Figures> g_bare, g_session;

// CPU seconds of each thread of this process so far, by thread id.
std::map<long, double> thread_cpu() {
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
double cpu_without(const std::map<long, double>& before, const std::map<long, double>& after,
                   const std::set<long>& others) {
    double used = 0;
    for (const auto& [tid, cpu] : after) {
        if (others.contains(tid)) continue;
        auto it = before.find(tid);
        used += cpu - (it == before.end() ? 0.0 : it->second);
    }
    return used;
}

// The capture bench's own path: one capture call every 1/60 s on this thread.
void BareCapture(benchmark::State& state) {
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    auto backend = velmora::platform::x11::ScreenCapture::open(g_display);
    if (!backend) {
        state.SkipWithError(backend.error().chain().c_str());
        return;
    }
    velmora::capture::Capturer capturer(**backend, {"Screen 1", 0, 0, velmora::bench::kSceneWidth,
                                                    velmora::bench::kSceneHeight});
    velmora::capture::CaptureRequest request;
    request.codec = velmora::capture::Codec::h264;
    request.fps = kFps;
    request.bitrate = 8'000'000;
    request.wait_ms = 1000 / kFps;
    auto frames_of = [&](int count) {
        int frames = 0;
        for (auto next = std::chrono::steady_clock::now(); frames < count;) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / kFps);
            auto meta = capturer.capture(request);
            if (!meta) {
                state.SkipWithError(meta.error().chain().c_str());
                return false;
            }
            if (!meta->frames.empty()) ++frames;
        }
        return true;
    };
    for (auto _ : state) {
        if (!frames_of(kWarmUp)) return;
        const double cpu = velmora::bench::process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!frames_of(kFrames)) return;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_bare = Figures{kFrames / wall, (velmora::bench::process_cpu_seconds() - cpu) / kFrames};
        state.SetIterationTime(1 / g_bare->fps);
        state.counters["fps"] = g_bare->fps;
        state.counters["cpu_s_per_frame"] = g_bare->cpu_per_frame;
    }
}

// One mark of the Viewer: when its frame count reached a point, with the CPU of every thread then.
struct Mark {
    std::chrono::steady_clock::time_point when;
    std::map<long, double> cpu;
};

// The Viewer: asks for H.264 at 60 frames a second, puts the frames back
// together and marks the frames kWarmUp and kWarmUp + kFrames, then ends the session.
asio::awaitable<velmora::Status> viewer(std::string origin, const velmora::security::Grant& grant,
                                        const velmora::transport::StaticKeyPair& keys,
                                        const std::string& host_key,
                                        velmora::transport::RelayOriginCache& cache, std::vector<Mark>& marks,
                                        std::atomic<long>& viewer_tid) {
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
    for (const C& command : {C{C::VideoFormat{true}}, C{C::VideoConfig{velmora::session::VideoQuality::Auto, kFps,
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
        if (frames == kWarmUp || frames == kWarmUp + kFrames) marks.push_back({std::chrono::steady_clock::now(), thread_cpu()});
    }
    co_return co_await send(C{C::End{}});
}

// The caller's side: acknowledges the start, records every audit event.
asio::awaitable<void> caller(async::Receiver<velmora::json::Value>& events,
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

void SessionToViewer(benchmark::State& state) {
    auto scene = velmora::bench::start_scene(state, g_display, g_dir, "moving");
    if (!scene) return;
    // The relay and this thread are not the Host's: every thread there is now is left out.
    auto server = velmora::testing::start_devserver();
    std::set<long> others;
    for (const auto& [tid, cpu] : thread_cpu()) others.insert(tid);

    const auto switch_file = g_dir / "input-desktop";
    (void)velmora::platform::FileDesktopSwitch::write(switch_file, {"Default", g_display});
    auto desktops = std::make_shared<velmora::platform::FileDesktopSwitch>(
        switch_file, velmora::desktop::InputDesktop{"Default", g_display});
    // Each side keeps its own, as two programs would.
    velmora::transport::RelayOriginCache host_cache, viewer_cache;
    const auto viewer_keys = velmora::transport::test::new_keys(), host_keys = velmora::transport::test::new_keys();
    velmora::security::Grant grant;
    grant.tenant_id = std::string(velmora::testing::kTenantId);
    grant.host_id = std::string(velmora::testing::kHostId);
    grant.session_id = "bench-session";
    grant.technician_name = "Bench";
    grant.viewer_key = viewer_keys.public_key;
    grant.expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;

    std::vector<Mark> marks;
    std::atomic<long> viewer_tid{0};
    velmora::Status hosted, viewed;
    for (auto _ : state) {
        velmora::bench::Loop host_loop, viewer_loop;
        auto started = velmora::desktop::start(0x1, 0, {}, velmora::platform::x11::desktop_platform(desktops, {}));
        if (!started) {
            state.SkipWithError(started.error().chain().c_str());
            return;
        }
        auto host_side = [&]() -> asio::awaitable<velmora::Status> {
            auto ex = co_await asio::this_coro::executor;
            auto [events_tx, events_rx] = async::channel<velmora::json::Value>(32);
            auto [audit_tx, audit_rx] = async::channel<host::AuditRequest>(16);
            auto [ack_tx, ack_rx] = velmora::direct::one_shot<host::StartAck>(ex);
            host::HostSessionArgs args;
            args.desktop = std::shared_ptr<velmora::session::HostDesktop>(std::move(*started));
            args.server = server->origin();
            args.tenant_id = grant.tenant_id;
            args.host_id = grant.host_id;
            args.host_secret = velmora::SecretBytes(velmora::testing::kHostSecret);
            args.host_key = std::make_shared<const velmora::transport::StaticKeyPair>(host_keys);
            args.grant = &grant;
            args.permissions = 0x1;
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
            auto first = co_await (std::move(running) || std::move(calling));
            co_return first.index() == 0 ? std::move(std::get<0>(first)) : velmora::Status{};
        };
        auto hosting = host_loop.spawn(host_side());
        auto viewing = viewer_loop.spawn(viewer(server->origin(), grant, viewer_keys, host_keys.public_key, viewer_cache,
                                                marks, viewer_tid));
        viewed = viewing.get();
        hosted = hosting.get();
        if (!viewed || !hosted || marks.size() < 2) {
            state.SkipWithError(!viewed   ? viewed.error().chain().c_str()
                                : !hosted ? hosted.error().chain().c_str()
                                          : "no frames");
            return;
        }
        others.insert(viewer_tid.load());
        const double wall = std::chrono::duration<double>(marks[1].when - marks[0].when).count();
        g_session = Figures{kFrames / wall, cpu_without(marks[0].cpu, marks[1].cpu, others) / kFrames};
        state.SetIterationTime(1 / g_session->fps);
        state.counters["fps"] = g_session->fps;
        state.counters["cpu_s_per_frame"] = g_session->cpu_per_frame;
    }
}

}  // namespace

BENCHMARK(BareCapture)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(SessionToViewer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--animate") return velmora::bench::animate(argv[2], argv[3]);
    velmora::bench::start(argc, argv,
                          "A Host session's cost per frame on an animated 1920x1080 screen (its own Xvfb): the whole\n"
                          "session into a test Viewer over the development server's relay on loopback, against the\n"
                          "bare capture-and-encode path at 60 requests a second, counting the Host's threads only.");
    const auto screen = velmora::bench::start_scene_display("session_bench");
    if (!screen) return 1;
    g_dir = screen->dir.path();
    g_display = screen->display;
    const int status = velmora::bench::run_with_ratios(
        argc, argv,
        {{"Time per frame at 60 fps, session / bare capture (frame rate at least 0.98x the bare path's)",
          "SessionToViewer/iterations:1/manual_time", "BareCapture/iterations:1/manual_time",
          1.0 / velmora::bench::kPacedRateShare}},
        {{"CPU seconds per frame, session / bare capture (the session adds at most 10%)",
          "SessionToViewer/iterations:1/manual_time", "BareCapture/iterations:1/manual_time", "cpu_s_per_frame",
          1.10}});
    if (g_bare && g_session)
        std::printf("\nThe last repetition: bare capture %.1f fps, %.2f ms CPU per frame; "
                    "session %.1f fps, %.2f ms CPU per frame; ratio %.3f\n",
                    g_bare->fps, g_bare->cpu_per_frame * 1e3, g_session->fps, g_session->cpu_per_frame * 1e3,
                    g_session->cpu_per_frame / g_bare->cpu_per_frame);
    return status;
}
