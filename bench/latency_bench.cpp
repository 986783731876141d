// What a user feels of a session, side by side with x11vnc on the same Xvfb:
//   - glass to glass: a square drawn in a window on the X display, to the first decoded
//     Viewer frame that shows it (ours through the development server's
//     relay, and after the session moved onto the direct path), against the
//     RFB framebuffer update that carries the same square to a minimal RFB
//     client written here (Zlib encoding, decoded);
//   - input round trip: a pointer move from the Viewer, injected, a client
//     window that draws a mark beside the pointer, to the frame that shows it
//     (against x11vnc's RFB pointer event);
//   - a full-screen change (a page scrolling in a full-screen window, 60 steps a second): bytes and
//     Host CPU time per frame (ours: the Host's threads; x11vnc: its process).
// Ours is measured twice: with the test Viewer made of the engine's parts, and with the desktop
// program's own Viewer (its runtime, dispatcher and session task; frames pulled with next_video
// as its page pulls them and decoded with libavcodec, pointer moves sent with send_command).
// Latencies are the median and 95th percentile of kChanges changes each. A
// change that does not show within kMissAfter ends that benchmark with the
// figures so far (the test Viewer's timed-out wait has ended its connection,
// so the relay benchmarks after it fail too).
//
// The Host is the real desktop side and session engine (HostOnThread). As root the latency
// figures have a third column: the installed Host, Velmora-Service as a systemd unit whose session
// worker captures and injects on the same display, granted its session by the development server
// and allowed at the PC, with the test Viewer through the same kind of relay
// (latency_installed.hpp); without root it is skipped with that reason.
//
// The direct path refuses loopback addresses, so as root the whole run is in
// a private network (a namespace with a veth pair, entered before anything
// starts): the direct session's server goes by its certificate's name and the
// QUIC path uses the namespace's own addresses, while the relay and x11vnc
// work as on any machine. Without root the direct benchmarks are skipped.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bench/latency_installed.hpp"
#include "bench/latency_viewer.hpp"
#include "bench/support/cpu.hpp"
#include "bench/support/harness.hpp"
#include "bench/support/ratios.hpp"
#include "desktop/session/program_viewer.hpp"
#include "support/async.hpp"
#include "support/host_on_thread.hpp"
#include "support/private_network.hpp"
#include "support/test_viewer.hpp"
#include "tests/engine/encoder/test_picture.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/x11/painter.hpp"

#include <X11/Xlib.h>
#define Status int  // Xlib's, which the painter has taken away
#include <X11/Xutil.h>
#undef Status

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::testing::Picture;
using velmora::testing::Rgb;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kChanges = 200;
// A change not shown within this long ends the run.
constexpr auto kMissAfter = std::chrono::milliseconds(3000);
constexpr int kSquareX = 600, kSquareY = 120, kSquare = 64;  // the glass-to-glass square, on the root
constexpr int kTrackerTop = kHeight / 2;                     // the client window that follows the pointer
constexpr int kMark = 24, kMarkOffset = 40;                  // its mark: up and left of the pointer
const Rgb kColours[2] = {{255, 40, 40}, {40, 40, 255}};

unsigned long pixel(Rgb c) { return (unsigned long)c[0] << 16 | (unsigned long)c[1] << 8 | c[2]; }

std::string g_display;
std::filesystem::path g_dir;
bool g_private_network = false;  // the run is in a private network: the direct path can open

void report_latencies(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["p50_ms"] = velmora::bench::median(ms);
    state.counters["p95_ms"] = velmora::bench::percentile(ms, 0.95);
}

// CPU seconds of this process's threads whose names start with one of `prefixes`.
double thread_cpu_seconds(const std::vector<std::string>& prefixes) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return name.starts_with(p); }))
            total += velmora::bench::stat_cpu_seconds(task.path() / "stat");
    }
    return total;
}

double process_cpu_seconds(pid_t pid) { return velmora::bench::stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// ---- the display's own clients: the tracker window and the full-screen animation

// A window over the lower half that draws a mark up and left of the pointer at each move,
// as an application that follows the mouse does.
class Tracker {
public:
    Tracker() {
        thread_ = std::thread([this] { run(); });
    }
    ~Tracker() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        Display* d = XOpenDisplay(g_display.c_str());
        if (d == nullptr) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        a.event_mask = PointerMotionMask;
        const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, kTrackerTop, kWidth, kHeight - kTrackerTop, 0,
                                       CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapRaised(d, w);
        GC gc = XCreateGC(d, w, 0, nullptr);
        XSync(d, False);
        int last_x = -1000, last_y = -1000;
        while (!stop_) {
            if (XPending(d) == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != MotionNotify) continue;
            XSetForeground(d, gc, 0);
            XFillRectangle(d, w, gc, last_x - kMarkOffset, last_y - kMarkOffset, kMark, kMark);
            last_x = e.xmotion.x, last_y = e.xmotion.y;
            XSetForeground(d, gc, 0xFFFFFF);
            XFillRectangle(d, w, gc, last_x - kMarkOffset, last_y - kMarkOffset, kMark, kMark);
            XSync(d, False);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The page scrolling by 12 rows 60 times a second, over the whole screen, until destroyed.
class Scrolling {
public:
    Scrolling() {
        thread_ = std::thread([this] { run(); });
        ::pthread_setname_np(thread_.native_handle(), "bench-scroll");
    }
    ~Scrolling() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        Display* d = XOpenDisplay(g_display.c_str());
        if (d == nullptr) return;
        // A window over the whole screen, as a scrolling application has.
        XSetWindowAttributes a{};
        a.override_redirect = True;
        const Window root = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWOverrideRedirect, &a);
        XMapRaised(d, root);
        GC gc = XCreateGC(d, root, 0, nullptr);
        auto page = velmora::testing::screen_picture(kWidth, 2 * kHeight);
        for (int step = 0; !stop_; ++step) {
            const int first = (step * 12) % kHeight;
            XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                         reinterpret_cast<char*>(page.data() + std::size_t{kWidth} * 4 * first), kWidth,
                                         kHeight, 32, kWidth * 4);
            XPutImage(d, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
            image->data = nullptr;
            XDestroyImage(image);
            XSync(d, False);
            std::this_thread::sleep_for(16ms);
        }
        XFreeGC(d, gc);
        XDestroyWindow(d, root);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- ours: the Host and the Viewer, through the relay or on the direct path

struct Ours : velmora::bench::latency::JoinedViewer {
    bool direct;
    std::unique_ptr<velmora::devserver::DevServer> server = velmora::testing::start_devserver();
    velmora::transport::StaticKeyPair viewer_keys = velmora::transport::test::new_keys();
    velmora::transport::StaticKeyPair host_keys = velmora::transport::test::new_keys();
    velmora::transport::RelayOriginCache cache;
    std::unique_ptr<velmora::testing::HostOnThread> host;
    std::string error;

    explicit Ours(bool on_direct_path) : JoinedViewer(kWidth, kHeight), direct(on_direct_path) {
        const std::string session = direct ? "latency-direct" : "latency-bench";
        // The direct path wants a server that is not a loopback address: the named one.
        const std::string origin = direct ? velmora::testing::named_origin(*server) : server->origin();
        velmora::transport::Environment env;
        env.relay_cache = &cache;
        if (direct) env.resolver = velmora::testing::named_resolver(*server);
        auto grant = velmora::testing::signed_grant(*server, session, viewer_keys.public_key,
                                                    host_keys.public_key, 3, direct);
        if (!grant) {
            error = grant.error().chain();
            return;
        }
        host = std::make_unique<velmora::testing::HostOnThread>(velmora::testing::HostOnThread::Setup{
            origin, g_display, g_dir / "input-desktop", *grant, 3, host_keys, env.resolver});
        error = join(origin, session, viewer_keys, host_keys.public_key, env);
        if (error.empty() && direct)
            error = runtime.run([&]() -> asio::awaitable<std::string> {
                velmora::session::OfferOptions options;
                options.env = env;
                auto offering = viewer->go_direct(origin, options);
                auto offered = co_await std::move(offering);
                if (!offered) co_return "the direct path did not open: " + offered.error().chain();
                co_return std::string();
            }());
        // On the direct path this is the Viewer's first packet there; the Host follows with its next.
        if (error.empty()) error = ask_for_h264();
    }
    ~Ours() {
        viewer.reset();
        if (host) {
            host->stop();
            host->wait();
        }
    }
};

// The desktop program's own Viewer, through the relay, and a Host started with the grant the
// server gave it.
struct Program {
    std::unique_ptr<velmora::devserver::DevServer> server = velmora::testing::start_devserver(velmora::testing::with_hooks());
    velmora::transport::StaticKeyPair host_keys = velmora::transport::test::new_keys();
    velmora::transport::RelayOriginCache cache;
    std::unique_ptr<velmora::testing::ProgramViewer> viewer;
    std::unique_ptr<velmora::testing::HostOnThread> host;
    std::string error;

    Program() {
        velmora::transport::Environment env;
        env.relay_cache = &cache;
        viewer = std::make_unique<velmora::testing::ProgramViewer>(*server, server->origin(), env, host_keys.public_key);
        auto grant = viewer->ask();
        if (!grant) {
            error = grant.error().chain();
            return;
        }
        host = std::make_unique<velmora::testing::HostOnThread>(velmora::testing::HostOnThread::Setup{
            server->origin(), g_display, g_dir / "input-desktop-program", *grant, 3, host_keys});
        if (auto connected = viewer->connect(); !connected) error = connected.error().chain();
    }
    ~Program() {
        if (error.empty()) (void)viewer->end();
        viewer.reset();
        if (host) {
            host->stop();
            host->wait();
        }
    }

    bool wait_for(int x, int y, Rgb colour, std::chrono::milliseconds limit) {
        return viewer->picture(
            [&](velmora::testing::DecodedPicture d) {
                Picture p;
                p.width = d.width, p.height = d.height, p.nv12 = std::move(d.nv12);
                return p.width > x && p.height > y && velmora::testing::near(p.at(x, y), colour);
            },
            limit);
    }
    bool move_pointer(int x, int y) {
        const velmora::json::Value move = velmora::json::Object{{"button", 0},
                                                                {"down", false},
                                                                {"type", "pointer"},
                                                                {"x", (x * 65535 + kWidth - 2) / (kWidth - 1)},
                                                                {"y", (y * 65535 + kHeight - 2) / (kHeight - 1)}};
        return viewer->send(move).has_value();
    }
};

std::unique_ptr<Ours> g_ours;
std::unique_ptr<Program> g_program;
std::unique_ptr<velmora::bench::latency::InstalledHost> g_installed;
// The session on the path asked for; one at a time, so that two Hosts never share the display.
Ours* ours(benchmark::State& state, bool direct = false) {
    if (direct && !g_private_network) {
        state.SkipWithError("the direct path needs a private network, which needs root");
        return nullptr;
    }
    g_program.reset();
    g_installed.reset();
    if (g_ours && g_ours->direct != direct) g_ours.reset();
    if (!g_ours) g_ours = std::make_unique<Ours>(direct);
    if (!g_ours->error.empty()) {
        state.SkipWithError(("the session did not start: " + g_ours->error).c_str());
        return nullptr;
    }
    return g_ours.get();
}

Program* program(benchmark::State& state) {
    g_ours.reset();
    g_installed.reset();
    if (!g_program) g_program = std::make_unique<Program>();
    if (!g_program->error.empty()) {
        state.SkipWithError(("the program's session did not start: " + g_program->error).c_str());
        return nullptr;
    }
    return g_program.get();
}

// The installed Host's session, with the test Viewer through the relay as in `ours`.
velmora::bench::latency::JoinedViewer* installed(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the installed Host column was skipped: it needs root (a systemd of its own, and the "
                            "session worker runs as another user)");
        return nullptr;
    }
    g_ours.reset();
    g_program.reset();
    if (!g_installed) {
        std::string why;
        g_installed = velmora::bench::latency::InstalledHost::start(g_display, kWidth, kHeight, why);
        if (!g_installed) {
            state.SkipWithError(("the installed Host column was skipped: its session did not start: " + why).c_str());
            return nullptr;
        }
    }
    return &g_installed->viewer();
}

// ---- x11vnc and a minimal RFB client

class Rfb {
public:
    static std::unique_ptr<Rfb> connect(const std::string& path, std::string& error) {
        auto r = std::unique_ptr<Rfb>(new Rfb);
        r->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bool connected = false;
        for (int i = 0; i < 200 && !connected; ++i) {
            connected = ::connect(r->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (!connected) std::this_thread::sleep_for(50ms);
        }
        if (!connected) {
            error = "x11vnc's socket never answered";
            return nullptr;
        }
        if (!r->handshake(error)) return nullptr;
        return r;
    }
    ~Rfb() {
        ::close(fd_);
        inflateEnd(&zlib_);
    }

    Rgb at(int x, int y) const {
        const std::uint8_t* p = fb_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
        return {p[2], p[1], p[0]};
    }
    // Reads updates (asking for the next one after each) until (x, y) shows `colour`; false after `limit`.
    bool wait_for(int x, int y, Rgb colour, std::chrono::milliseconds limit = 2s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (!next_update(until)) break;
            if (velmora::testing::near(at(x, y), colour, 8)) return true;
        }
        return false;
    }
    // Reads updates for `span`; the updates counted.
    std::uint64_t read_for(Clock::duration span) {
        const auto until = Clock::now() + span;
        std::uint64_t n = 0;
        while (Clock::now() < until)
            if (next_update(until)) ++n;
        return n;
    }
    void pointer(int x, int y) {
        std::uint8_t m[6] = {5, 0, std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y)};
        send(m, sizeof m);
    }
    std::uint64_t bytes = 0;

private:
    Rfb() { inflateInit(&zlib_); }

    bool handshake(std::string& error) {
        char version[12];
        if (!read(version, 12)) return error = "no RFB version", false;
        send("RFB 003.008\n", 12);
        std::uint8_t count = 0;
        if (!read(&count, 1) || count == 0) return error = "no security types", false;
        std::vector<std::uint8_t> types(count);
        read(types.data(), count);
        if (std::find(types.begin(), types.end(), 1) == types.end()) return error = "x11vnc wants a password", false;
        const std::uint8_t none = 1;
        send(&none, 1);
        std::uint8_t result[4];
        if (!read(result, 4) || result[3] != 0) return error = "security refused", false;
        const std::uint8_t shared = 1;
        send(&shared, 1);
        std::uint8_t init[24];
        if (!read(init, 24)) return error = "no server init", false;
        width_ = init[0] << 8 | init[1];
        height_ = init[2] << 8 | init[3];
        const std::uint32_t name = std::uint32_t(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23];
        std::vector<char> skip(name);
        read(skip.data(), name);
        fb_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
        // 32 bits a pixel, depth 24, little-endian true colour: B, G, R, padding in memory.
        const std::uint8_t format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        send(format, sizeof format);
        // Zlib, then Raw.
        const std::uint8_t encodings[12] = {2, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 0};
        send(encodings, sizeof encodings);
        request(false);
        return true;
    }
    void request(bool incremental) {
        const std::uint8_t m[10] = {3, std::uint8_t(incremental), 0, 0, 0, 0,
                                    std::uint8_t(width_ >> 8), std::uint8_t(width_), std::uint8_t(height_ >> 8),
                                    std::uint8_t(height_)};
        send(m, sizeof m);
    }
    void send(const void* data, std::size_t n) { (void)!::write(fd_, data, n); }
    bool read(void* out, std::size_t n, Clock::time_point until = Clock::now() + 5s) {
        auto* p = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            pollfd pfd{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got, n -= static_cast<std::size_t>(got), bytes += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    // One whole framebuffer update decoded into the client's picture, then the next asked for.
    bool next_update(Clock::time_point until) {
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            std::uint8_t type = 0;
            if (!read(&type, 1)) return false;
            if (type == 0) break;
            if (type == 2) continue;  // bell
            if (type == 3) {          // cut text
                std::uint8_t h[7];
                read(h, 7);
                std::vector<char> text(std::uint32_t(h[3]) << 24 | h[4] << 16 | h[5] << 8 | h[6]);
                read(text.data(), text.size());
                continue;
            }
            return false;  // a colour map: never asked for
        }
        std::uint8_t h[3];
        if (!read(h, 3)) return false;
        const int rects = h[1] << 8 | h[2];
        for (int i = 0; i < rects; ++i) {
            std::uint8_t r[12];
            if (!read(r, 12)) return false;
            const int x = r[0] << 8 | r[1], y = r[2] << 8 | r[3], w = r[4] << 8 | r[5], hh = r[6] << 8 | r[7];
            const std::int32_t encoding = std::int32_t(std::uint32_t(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11]);
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * hh * 4);
            if (encoding == 0) {
                if (!read(pixels.data(), pixels.size())) return false;
            } else if (encoding == 6) {
                std::uint8_t l[4];
                if (!read(l, 4)) return false;
                std::vector<std::uint8_t> packed(std::uint32_t(l[0]) << 24 | l[1] << 16 | l[2] << 8 | l[3]);
                if (!read(packed.data(), packed.size())) return false;
                zlib_.next_in = packed.data();
                zlib_.avail_in = static_cast<uInt>(packed.size());
                zlib_.next_out = pixels.data();
                zlib_.avail_out = static_cast<uInt>(pixels.size());
                if (inflate(&zlib_, Z_SYNC_FLUSH) < 0) return false;
            } else {
                return false;
            }
            for (int row = 0; row < hh && y + row < height_; ++row)
                std::memcpy(fb_.data() + (static_cast<std::size_t>(y + row) * width_ + x) * 4,
                            pixels.data() + static_cast<std::size_t>(row) * w * 4,
                            static_cast<std::size_t>(std::min(w, width_ - x)) * 4);
        }
        request(true);
        return true;
    }

    int fd_ = -1;
    int width_ = 0, height_ = 0;
    std::vector<std::uint8_t> fb_;
    z_stream zlib_{};
};

struct Vnc {
    std::optional<velmora::testing::Daemon> server;
    std::unique_ptr<velmora::bench::EndsWithProgram> ends;
    std::unique_ptr<Rfb> client;
    std::string error;

    Vnc() {
        const std::string socket = (g_dir / "x11vnc.sock").string();
        auto started = velmora::testing::Daemon::start(
            {"/usr/bin/x11vnc", "-display", g_display, "-unixsock", socket, "-rfbport", "0", "-forever", "-shared",
             "-nopw", "-quiet"},
            {"PATH=/usr/bin:/bin"}, g_dir / "x11vnc.log");
        if (!started) {
            error = started.error().chain();
            return;
        }
        server.emplace(std::move(*started));
        ends = std::make_unique<velmora::bench::EndsWithProgram>(server->pid());
        client = Rfb::connect(socket, error);
    }
};

std::unique_ptr<Vnc> g_vnc;
Vnc* vnc(benchmark::State& state) {
    if (!g_vnc) g_vnc = std::make_unique<Vnc>();
    if (!g_vnc->client) {
        state.SkipWithError(("x11vnc did not start: " + g_vnc->error).c_str());
        return nullptr;
    }
    return g_vnc.get();
}

// ---- the measurements

// One change after another: the square in the other colour, and the time until `seen` shows it.
template <class Seen>
void glass_to_glass(benchmark::State& state, Seen seen) {
    // Drawn in an application's window: the Host's capture misses changes drawn on the root window itself.
    velmora::testing::Painter painter(g_display);
    painter.open_window(kSquareX - 10, kSquareY - 10, kSquare + 20, kSquare + 20);
    std::mt19937 rng(7);
    std::vector<double> ms;
    int which = 0;
    // The first change waits for the stream to start (the first keyframe, the server's first scan).
    painter.window_rectangle(10, 10, kSquare, kSquare, pixel(kColours[which]));
    if (!seen(kSquareX + kSquare / 2, kSquareY + kSquare / 2, kColours[which], 15s)) {
        state.SkipWithError("the first change never showed");
        return;
    }
    for (auto _ : state) {
        which ^= 1;
        painter.window_rectangle(10, 10, kSquare, kSquare, pixel(kColours[which]));
        const auto drawn = Clock::now();
        const bool shown = seen(kSquareX + kSquare / 2, kSquareY + kSquare / 2, kColours[which], kMissAfter);
        const std::chrono::duration<double> took = Clock::now() - drawn;
        state.SetIterationTime(took.count());
        if (!shown) {
            // A Viewer's wait that timed out has cancelled its read, which ends its connection.
            const std::string why = "change " + std::to_string(ms.size() + 1) + " never showed within " +
                                    std::to_string(kMissAfter.count()) + " ms; before it p50 " +
                                    std::to_string(velmora::bench::median(ms)) + " ms, p95 " +
                                    std::to_string(velmora::bench::percentile(ms, 0.95)) + " ms";
            state.SkipWithError(why.c_str());
            return;
        }
        ms.push_back(took.count() * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));  // off the capture's beat
    }
    report_latencies(state, ms);
}

template <class Move, class Seen>
void input_round_trip(benchmark::State& state, Move move, Seen seen) {
    Tracker tracker;
    std::this_thread::sleep_for(200ms);
    std::vector<double> ms;
    int which = 0;
    for (auto _ : state) {
        which ^= 1;
        const int x = 200 + which * 400, y = kTrackerTop + 200;
        const auto sent = Clock::now();
        move(x, y);
        if (!seen(x - kMarkOffset + kMark / 2, y - kMarkOffset + kMark / 2, Rgb{255, 255, 255}, 5s)) {
            state.SkipWithError("a pointer move never showed");
            return;
        }
        const std::chrono::duration<double> took = Clock::now() - sent;
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        std::this_thread::sleep_for(10ms);
    }
    report_latencies(state, ms);
}

void BM_GlassToGlass_Relay(benchmark::State& state) {
    Ours* o = ours(state);
    if (o == nullptr) return;
    glass_to_glass(state, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return o->wait_for(x, y, c, l); });
}
// The direct session's Viewer receives on the direct path once the Host has followed it there.
void expect_direct(benchmark::State& state, const Ours& o) {
    if (!o.viewer->sends_directly() || !o.viewer->receives_directly())
        state.SkipWithError("the session did not move onto the direct path in both directions");
}
void BM_GlassToGlass_Direct(benchmark::State& state) {
    Ours* o = ours(state, true);
    if (o == nullptr) return;
    glass_to_glass(state, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return o->wait_for(x, y, c, l); });
    expect_direct(state, *o);
}
// What the program's Viewer pulled during a run: a stream that keeps going shows few key frames
// and many deltas; mostly key frames mean the deltas between them were dropped.
void report_pulls(benchmark::State& state, const Program& p, std::uint64_t keys_before, std::uint64_t deltas_before) {
    state.counters["key_frames"] = static_cast<double>(p.viewer->key_frames - keys_before);
    state.counters["deltas"] = static_cast<double>(p.viewer->deltas - deltas_before);
}
void BM_GlassToGlass_Program(benchmark::State& state) {
    Program* p = program(state);
    if (p == nullptr) return;
    const std::uint64_t keys = p->viewer->key_frames, deltas = p->viewer->deltas;
    glass_to_glass(state, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return p->wait_for(x, y, c, l); });
    report_pulls(state, *p, keys, deltas);
}
void BM_GlassToGlass_Installed(benchmark::State& state) {
    velmora::bench::latency::JoinedViewer* i = installed(state);
    if (i == nullptr) return;
    glass_to_glass(state, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return i->wait_for(x, y, c, l); });
}
void BM_GlassToGlass_X11vnc(benchmark::State& state) {
    Vnc* v = vnc(state);
    if (v == nullptr) return;
    glass_to_glass(state, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return v->client->wait_for(x, y, c, l); });
}
void BM_InputRoundTrip_Relay(benchmark::State& state) {
    Ours* o = ours(state);
    if (o == nullptr) return;
    input_round_trip(
        state, [&](int x, int y) { o->move_pointer(x, y); }, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return o->wait_for(x, y, c, l); });
}
void BM_InputRoundTrip_Direct(benchmark::State& state) {
    Ours* o = ours(state, true);
    if (o == nullptr) return;
    input_round_trip(
        state, [&](int x, int y) { o->move_pointer(x, y); }, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return o->wait_for(x, y, c, l); });
    expect_direct(state, *o);
}
void BM_InputRoundTrip_Program(benchmark::State& state) {
    Program* p = program(state);
    if (p == nullptr) return;
    const std::uint64_t keys = p->viewer->key_frames, deltas = p->viewer->deltas;
    input_round_trip(
        state, [&](int x, int y) { p->move_pointer(x, y); }, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return p->wait_for(x, y, c, l); });
    report_pulls(state, *p, keys, deltas);
}
void BM_InputRoundTrip_Installed(benchmark::State& state) {
    velmora::bench::latency::JoinedViewer* i = installed(state);
    if (i == nullptr) return;
    input_round_trip(
        state, [&](int x, int y) { i->move_pointer(x, y); }, [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return i->wait_for(x, y, c, l); });
}
void BM_InputRoundTrip_X11vnc(benchmark::State& state) {
    Vnc* v = vnc(state);
    if (v == nullptr) return;
    input_round_trip(
        state, [&](int x, int y) { v->client->pointer(x, y); },
        [&](int x, int y, Rgb c, std::chrono::milliseconds l) { return v->client->wait_for(x, y, c, l); });
}

// Bytes and Host CPU per frame while the whole screen scrolls.
template <class Read>
void full_screen(benchmark::State& state, Read read) {
    Scrolling scrolling;
    read(1s);  // past the first keyframe
    for (auto _ : state) {
        const auto r = read(3s);
        state.SetIterationTime(3.0);
        state.counters["frames"] = static_cast<double>(r.frames);
        state.counters["fps"] = static_cast<double>(r.frames) / 3.0;
        state.counters["bytes_per_frame"] = r.frames ? static_cast<double>(r.bytes) / double(r.frames) : 0;
        state.counters["cpu_ms_per_frame"] = r.frames ? r.cpu * 1000 / double(r.frames) : 0;
    }
}
struct Span {
    std::uint64_t frames = 0, bytes = 0;
    double cpu = 0;
};

void BM_FullScreen_Relay(benchmark::State& state) {
    Ours* o = ours(state);
    if (o == nullptr) return;
    full_screen(state, [&](Clock::duration span) {
        const std::uint64_t bytes = o->viewer->wire_bytes;
        const double cpu = thread_cpu_seconds({"tarnis-", "velmora-"});
        Span s;
        s.frames = o->read_for(span);
        s.bytes = o->viewer->wire_bytes - bytes;
        s.cpu = thread_cpu_seconds({"tarnis-", "velmora-"}) - cpu;
        return s;
    });
}
void BM_FullScreen_X11vnc(benchmark::State& state) {
    Vnc* v = vnc(state);
    if (v == nullptr) return;
    full_screen(state, [&](Clock::duration span) {
        const std::uint64_t bytes = v->client->bytes;
        const double cpu = process_cpu_seconds(v->server->pid());
        Span s;
        s.frames = v->client->read_for(span);
        s.bytes = v->client->bytes - bytes;
        s.cpu = process_cpu_seconds(v->server->pid()) - cpu;
        return s;
    });
}


BENCHMARK(BM_InputRoundTrip_Relay)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputRoundTrip_Direct)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputRoundTrip_Program)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputRoundTrip_Installed)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputRoundTrip_X11vnc)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreen_Relay)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScreen_X11vnc)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass_Relay)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass_Direct)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass_Program)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass_Installed)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass_X11vnc)->Iterations(kChanges)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A benchmark's name as the reports give it.
std::string reported(const std::string& name, int iterations) {
    return name + "/iterations:" + std::to_string(iterations) + "/repeats:1/manual_time";
}

int main(int argc, char** argv) {
    // Before any thread starts, so that every one of them is in it.
    g_private_network = velmora::testing::enter_private_network();
    velmora::bench::start(argc, argv,
                          "Glass-to-glass latency, input round trip and full-screen cost of a session through the "
                          "relay and on the direct path, with the program's own Viewer, and through the installed Host "
                          "(as root), against x11vnc on the same Xvfb.");
    XInitThreads();
    velmora::testing::TempDir dir;
    g_dir = dir.path();
    auto x = velmora::testing::start_xvfb(g_dir, g_display, {"-br"},
                                          std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!x) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", x.error().chain().c_str());
        return 1;
    }
    velmora::bench::EndsWithProgram x_ends(x->pid());
    const int status = velmora::bench::run_with_ratios(
        argc, argv, {},
        {{"glass-to-glass median, the test Viewer through the relay vs x11vnc", reported("BM_GlassToGlass_Relay", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p50_ms", 1.0},
         {"glass-to-glass p95, the test Viewer through the relay vs x11vnc", reported("BM_GlassToGlass_Relay", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p95_ms", 1.0},
         {"input round trip median, the test Viewer through the relay vs x11vnc", reported("BM_InputRoundTrip_Relay", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p50_ms",
          1.0},
         {"input round trip p95, the test Viewer through the relay vs x11vnc", reported("BM_InputRoundTrip_Relay", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p95_ms",
          1.0},
         {"glass-to-glass median, the program's Viewer vs x11vnc", reported("BM_GlassToGlass_Program", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p50_ms", 1.0},
         {"glass-to-glass p95, the program's Viewer vs x11vnc", reported("BM_GlassToGlass_Program", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p95_ms", 1.0},
         {"input round trip median, the program's Viewer vs x11vnc", reported("BM_InputRoundTrip_Program", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p50_ms",
          1.0},
         {"input round trip p95, the program's Viewer vs x11vnc", reported("BM_InputRoundTrip_Program", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p95_ms",
          1.0},
         {"glass-to-glass median, direct vs x11vnc", reported("BM_GlassToGlass_Direct", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p50_ms", 1.0},
         {"glass-to-glass p95, direct vs x11vnc", reported("BM_GlassToGlass_Direct", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p95_ms", 1.0},
         {"input round trip median, direct vs x11vnc", reported("BM_InputRoundTrip_Direct", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p50_ms",
          1.0},
         // The installed Host (the service and its session worker) may cost a fifth more than the
         // in-process one, and must still beat x11vnc.
         {"glass-to-glass median, the installed Host vs the in-process Host, both through the relay", reported("BM_GlassToGlass_Installed", kChanges), reported("BM_GlassToGlass_Relay", kChanges), "p50_ms", 1.2},
         {"glass-to-glass median, the installed Host vs x11vnc", reported("BM_GlassToGlass_Installed", kChanges), reported("BM_GlassToGlass_X11vnc", kChanges), "p50_ms", 1.0},
         {"input round trip median, the installed Host vs the in-process Host, both through the relay", reported("BM_InputRoundTrip_Installed", kChanges), reported("BM_InputRoundTrip_Relay", kChanges), "p50_ms", 1.2},
         {"input round trip median, the installed Host vs x11vnc", reported("BM_InputRoundTrip_Installed", kChanges), reported("BM_InputRoundTrip_X11vnc", kChanges), "p50_ms", 1.0},
         {"full-screen bytes per frame, relay vs x11vnc", reported("BM_FullScreen_Relay", 1), reported("BM_FullScreen_X11vnc", 1),
          "bytes_per_frame", 1.0},
         {"full-screen Host CPU per frame, relay vs x11vnc", reported("BM_FullScreen_Relay", 1), reported("BM_FullScreen_X11vnc", 1),
          "cpu_ms_per_frame", 1.0}});
    g_vnc.reset();
    g_ours.reset();
    g_program.reset();
    g_installed.reset();
    return status;
}
