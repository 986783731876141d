// Glass to glass as a user sees it: a change drawn on the PC's X display, until the pixels change in
// the viewer's window on another X display, both 1920 x 1080 Xvfbs of this program and both read
// with X. Measured for
//   - ours: the session as scripts/run.sh starts it (run.sh --connect --recording off on these two displays: the
//     development server, Velmora-Viewer --pellwin (run-once support) on the PC's display,
//     Velmora-Viewer signed in and joined with the PC's code through its page), read in the real
//     Velmora-Viewer window;
//   - x11vnc with TigerVNC's vncviewer (Tight), and TigerVNC's x0vncserver with the same viewer,
//     on the same displays in the same run.
// For each: the median and 95th percentile of the changes (200 by default), and over a full-screen
// animation (a page scrolling 60 frames a second) the bytes the PC's end sent and the CPU time of
// both ends per animation frame: the Host and the Viewer with its web processes, against the VNC
// server and vncviewer. The VNC pairs run first and are gone before ours starts, so no pair loads
// another's measurement.
//
// A change is a 200 x 200 square turning from one colour to the other in a full-screen window of
// the PC (the Host's capture misses changes drawn on the root window itself); the time runs from
// the server's acknowledgement of the drawing (XSync) to the first read of the viewer's display
// that shows the new colour in the middle of where the square appears there, found once by a
// calibration picture.
//
// Ours is also broken down stage by stage (a development build's video timeline, which the Host,
// the Viewer and its page record when VELMORA_VIDEO_TIMELINE names a folder): drawn → captured →
// encoded → sent by the Host → received by the Viewer → handed to the page by next_video → in
// the page → decoded → drawn by the page → on the Viewer's X display.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cpu.hpp"
#include "bench/support/harness.hpp"
#include "bench/support/processes.hpp"
#include "bench/support/scene.hpp"
#include "platform/webview/gl_devices.hpp"
#include "tests/engine/encoder/test_picture.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/support/loopback_ports.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::bench::kSceneHeight;
using velmora::bench::kSceneWidth;
using velmora::bench::arguments_of;
using velmora::bench::ended;
using velmora::bench::find_below;
using velmora::bench::median;
using velmora::bench::percentile;
using velmora::bench::program_of;
using velmora::bench::tail;
using velmora::bench::tree;

constexpr int kSquareX = 1240, kSquareY = 300, kSquare = 200;  // the change, on the PC's display
constexpr unsigned long kColours[2] = {0xE02828, 0x2848E0};
// On black, in the middle half of the PC's display: a colour no part of the Viewer's page uses.
constexpr unsigned long kCalibration = 0xF010F0;
constexpr int kCalX = kSceneWidth / 4, kCalY = kSceneHeight / 4, kCalW = kSceneWidth / 2, kCalH = kSceneHeight / 2;
constexpr int kTolerance = 60;  // per channel, for what lossy coding makes of a flat colour
constexpr auto kMissAfter = 3s;
constexpr int kAnimationRate = 60;
// Ours, through the real Viewer window.
constexpr double kMedianTargetMs = 18, kP95TargetMs = 25;
constexpr double kViewerCpuTargetMs = 14.2 / 2;  // half of the Viewer's CPU a frame before its drawing was cut
constexpr double kBytesShare = 0.3;

struct Options {
    int changes = 200;
    int animation_seconds = 10;
    bool anchors_only = false;  // the VNC pairs alone, judged only on being measured (the tests' smoke run)
    bool ours_only = false;     // ours alone, judged on nothing (a quick look at its figures and stages)
};

bool near(unsigned long pixel, unsigned long colour) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((pixel >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) > kTolerance) return false;
    return true;
}

// One X connection of this program to a display.
class X {
public:
    explicit X(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~X() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    X(const X&) = delete;
    X& operator=(const X&) = delete;
    Display* get() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }

    // Every pixel of the rectangle matches `colour`.
    bool shows(int x, int y, int w, int h, unsigned long colour) const {
        XImage* image = XGetImage(d_, root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        bool all = true;
        for (int j = 0; j < h && all; ++j)
            for (int i = 0; i < w && all; ++i) all = near(XGetPixel(image, i, j), colour);
        XDestroyImage(image);
        return all;
    }

    // The colour of one pixel.
    unsigned long pixel(int x, int y) const {
        XImage* image = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return p;
    }

    // The bounding box of the screen's pixels near `colour` (every second pixel), if any.
    std::optional<std::array<int, 4>> find(unsigned long colour) const {
        const int w = DisplayWidth(d_, DefaultScreen(d_)), h = DisplayHeight(d_, DefaultScreen(d_));
        XImage* image = XGetImage(d_, root(), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (int y = 0; y < h; y += 2)
            for (int x = 0; x < w; x += 2)
                if (near(XGetPixel(image, x, y), colour)) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        XDestroyImage(image);
        if (x1 < 0) return std::nullopt;
        return std::array<int, 4>{x0, y0, x1 - x0 + 2, y1 - y0 + 2};
    }

private:
    Display* d_;
};

// The PC's picture: a full-screen window of an application, black, which the changes are drawn in.
class Canvas {
public:
    explicit Canvas(const std::string& display) : x_(display) {
        if (x_.get() == nullptr) return;
        Display* d = x_.get();
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        window_ = XCreateWindow(d, x_.root(), 0, 0, kSceneWidth, kSceneHeight, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, window_);
        gc_ = XCreateGC(d, window_, 0, nullptr);
        // The pointers of both displays out of the way of what is read.
        XWarpPointer(d, None, x_.root(), 0, 0, 0, 0, kSceneWidth - 1, kSceneHeight - 1);
        XSync(d, False);
    }
    ~Canvas() {
        if (x_.get() == nullptr) return;
        XFreeGC(x_.get(), gc_);
        XDestroyWindow(x_.get(), window_);
        XSync(x_.get(), False);
    }
    bool ok() const { return x_.get() != nullptr; }
    void fill(int x, int y, int w, int h, unsigned long colour) {
        XSetForeground(x_.get(), gc_, colour);
        XFillRectangle(x_.get(), window_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(x_.get(), False);
    }
    void clear() { fill(0, 0, kSceneWidth, kSceneHeight, 0); }

private:
    X x_;
    Window window_ = 0;
    GC gc_{};
};

// ---- processes: their CPU time

// The CPU time of `root` and every process below it, by program.
using CpuByProgram = std::map<std::string, double>;
CpuByProgram tree_cpu_seconds(pid_t root) {
    CpuByProgram out;
    for (pid_t p : tree(root)) out[program_of(p)] += velmora::bench::stat_cpu_seconds("/proc/" + std::to_string(p) + "/stat");
    return out;
}

// Milliseconds a frame by program between two readings, and their sum.
double per_frame(const CpuByProgram& before, const CpuByProgram& after, int frames, CpuByProgram& out) {
    double total = 0;
    for (const auto& [program, seconds] : after) {
        const auto it = before.find(program);
        const double ms = 1000 * (seconds - (it == before.end() ? 0 : it->second)) / frames;
        out[program] = ms;
        total += ms;
    }
    return total;
}

// The bytes each TCP socket of these processes sent that its peer acknowledged (ss's tcp_info),
// by the socket's addresses.
using SentBytes = std::map<std::string, std::uint64_t>;
SentBytes sent_bytes(const std::vector<pid_t>& processes) {
    std::set<std::string> owners;
    for (pid_t p : processes) owners.insert("pid=" + std::to_string(p) + ",");
    SentBytes out;
    FILE* ss = ::popen("ss -tinpH state established 2>/dev/null", "r");
    if (ss == nullptr) return out;
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, ss)) > 0;) text.append(chunk, n);
    ::pclose(ss);
    // Each socket is a line of its addresses and owners, then an indented line of its figures.
    static const std::regex addresses(R"(^\s*\S+\s+\S+\s+(\S+)\s+(\S+))");
    static const std::regex acked("bytes_acked:([0-9]+)");
    std::string socket;  // the current socket's addresses when it is one of ours, else empty
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (!line.starts_with("\t") && !line.starts_with(" ")) {
            const bool ours = std::any_of(owners.begin(), owners.end(), [&](const auto& o) { return line.contains(o); });
            socket = ours && std::regex_search(line, m, addresses) ? m[1].str() + " " + m[2].str() : "";
        } else if (!socket.empty() && std::regex_search(line, m, acked)) {
            out[socket] = std::stoull(m[1]);
        }
    }
    return out;
}

// What the sockets sent between two readings: a connection that ended in between is left out.
std::uint64_t sent_between(const SentBytes& before, const SentBytes& after) {
    std::uint64_t total = 0;
    for (const auto& [socket, bytes] : after) {
        const auto it = before.find(socket);
        const std::uint64_t earlier = it == before.end() ? 0 : it->second;
        if (bytes > earlier) total += bytes - earlier;
    }
    return total;
}

// ---- the measurement, the same for every pair

// One change's moments on the wall clock (µs), as the timeline's files have them.
using Moments = std::map<std::string, long long>;

struct Figures {
    std::string name;
    std::string note;   // how the pair ran (ours: the decoding the page took)
    std::string error;  // why it was not measured, or stopped early
    std::vector<double> ms;
    double bytes_per_frame = 0;
    double pc_cpu_ms_per_frame = 0, viewer_cpu_ms_per_frame = 0;
    CpuByProgram pc_programs, viewer_programs;  // the two ends' CPU a frame, by program
    int frames = 0;
    std::vector<std::pair<long long, long long>> wall;  // each change drawn and seen, µs of the wall clock
    std::vector<Moments> stages;                         // each change's frame through the timeline
    std::string timeline_note;                           // why there is no breakdown, if there is none
    double cpu_ms_per_frame() const { return pc_cpu_ms_per_frame + viewer_cpu_ms_per_frame; }
};

long long wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where the PC's pixel (x, y) shows on the viewer's display, from the calibration picture's box there.
struct Mapping {
    std::array<int, 4> box;
    int x(int pc_x) const { return box[0] + (pc_x - kCalX) * box[2] / kCalW; }
    int y(int pc_y) const { return box[1] + (pc_y - kCalY) * box[3] / kCalH; }
};

// The full-screen animation: the page scrolling by 12 rows a frame in a window over the PC's
// display, kAnimationRate frames a second, for `seconds`; answers the frames drawn.
int animate(const std::string& display, int seconds) {
    X x(display);
    if (x.get() == nullptr) return 0;
    Display* d = x.get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const Window w = XCreateWindow(d, x.root(), 0, 0, kSceneWidth, kSceneHeight, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    auto page = velmora::testing::screen_picture(kSceneWidth, 2 * kSceneHeight);
    const auto start = Clock::now();
    int frame = 0;
    for (; frame < seconds * kAnimationRate; ++frame) {
        std::this_thread::sleep_until(start + frame * std::chrono::microseconds(1'000'000 / kAnimationRate));
        velmora::bench::put_picture(d, w, gc, page, (frame * 12) % kSceneHeight);
        XSync(d, False);
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XSync(d, False);
    return frame;
}

// Measures a pair whose viewer shows the PC's display on `viewer_display`; `pc_end` and
// `viewer_end` are the roots of the two ends' processes.
void measure(Figures& f, const Options& o, const std::string& pc_display, const std::string& viewer_display,
             pid_t pc_end, pid_t viewer_end, const std::function<void(Figures&)>& on_changes = nullptr) {
    Canvas canvas(pc_display);
    X viewer(viewer_display);
    if (!canvas.ok() || viewer.get() == nullptr) {
        f.error = "cannot open the X displays";
        return;
    }
    XWarpPointer(viewer.get(), None, viewer.root(), 0, 0, 0, 0, kSceneWidth - 1, kSceneHeight - 1);
    XSync(viewer.get(), False);
    canvas.clear();
    canvas.fill(kCalX, kCalY, kCalW, kCalH, kCalibration);
    // The calibration picture, once it has settled in the viewer's window.
    std::optional<std::array<int, 4>> box;
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
        auto now = viewer.find(kCalibration);
        if (now && box && *now == *box) break;
        box = now;
    }
    // The box keeps the picture's shape, or something else on the viewer's display has its colour.
    if (!box || (*box)[2] < 64 || std::abs((*box)[3] * kCalW - (*box)[2] * kCalH) > (*box)[2] * kCalH / 20) {
        f.error = "the calibration picture did not show in the viewer's window in its shape";
        if (box) f.error += " (found " + std::to_string((*box)[2]) + "x" + std::to_string((*box)[3]) + ")";
        return;
    }
    const Mapping map{*box};
    canvas.clear();
    // The middle of the square as the viewer shows it, 6 x 6 pixels.
    const int probe_x = map.x(kSquareX + kSquare / 2) - 3, probe_y = map.y(kSquareY + kSquare / 2) - 3;
    std::mt19937 random(50);
    std::uniform_int_distribution<int> pause_ms(40, 140);
    int colour = 0;
    canvas.fill(kSquareX, kSquareY, kSquare, kSquare, kColours[colour]);
    for (auto end = Clock::now() + 10s; !viewer.shows(probe_x, probe_y, 6, 6, kColours[colour]);) {
        if (Clock::now() > end) {
            char seen[200];
            std::snprintf(seen, sizeof seen,
                          "the first square did not show in the viewer's window (the calibration box there at %d,%d "
                          "%dx%d; at %d,%d it shows #%06lx)",
                          map.box[0], map.box[1], map.box[2], map.box[3], probe_x + 3, probe_y + 3,
                          viewer.pixel(probe_x + 3, probe_y + 3));
            f.error = seen;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < o.changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));  // off any frame cadence
        colour ^= 1;
        canvas.fill(kSquareX, kSquareY, kSquare, kSquare, kColours[colour]);
        const auto drawn = Clock::now();
        const long long drawn_wall = wall_us();
        // Read every half millisecond: a busier loop would hold up the viewer's own drawing on its X server.
        while (!viewer.shows(probe_x, probe_y, 6, 6, kColours[colour])) {
            std::this_thread::sleep_for(500us);
            if (Clock::now() - drawn > kMissAfter) {
                f.error = "change " + std::to_string(i + 1) + " did not show within 3 s";
                return;
            }
        }
        const auto seen = Clock::now();
        f.ms.push_back(std::chrono::duration<double, std::milli>(seen - drawn).count());
        f.wall.emplace_back(drawn_wall, drawn_wall + std::chrono::duration_cast<std::chrono::microseconds>(seen - drawn).count());
    }
    if (on_changes) on_changes(f);

    const auto pc_processes = tree(pc_end);
    const SentBytes bytes_before = sent_bytes(pc_processes);
    const CpuByProgram pc_before = tree_cpu_seconds(pc_end), viewer_before = tree_cpu_seconds(viewer_end);
    f.frames = animate(pc_display, o.animation_seconds);
    std::this_thread::sleep_for(500ms);  // the last frames on their way
    const std::uint64_t bytes = sent_between(bytes_before, sent_bytes(pc_processes));
    const CpuByProgram pc_after = tree_cpu_seconds(pc_end), viewer_after = tree_cpu_seconds(viewer_end);
    if (f.frames > 0) {
        f.bytes_per_frame = static_cast<double>(bytes) / f.frames;
        f.pc_cpu_ms_per_frame = per_frame(pc_before, pc_after, f.frames, f.pc_programs);
        f.viewer_cpu_ms_per_frame = per_frame(viewer_before, viewer_after, f.frames, f.viewer_programs);
    }
}

// ---- the pairs

// A process of the run, ended with it however the program ends.
struct Started {
    velmora::testing::Daemon process;
    std::unique_ptr<velmora::bench::EndsWithProgram> ends;
};

std::optional<Started> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const fs::path& log, std::string& error) {
    auto p = velmora::testing::Daemon::start(argv, env, log);
    if (!p) {
        error = p.error().chain();
        return std::nullopt;
    }
    auto ends = std::make_unique<velmora::bench::EndsWithProgram>(p->pid());
    return Started{std::move(*p), std::move(ends)};
}

// A VNC server on the PC's display and vncviewer (Tight) full screen on the viewer's.
Figures vnc_pair(const std::string& name, const std::vector<std::string>& server, int port, const Options& o,
                 const std::string& pc_display, const std::string& viewer_display, const fs::path& dir) {
    Figures f;
    f.name = name;
    f.note = "vncviewer -PreferredEncoding=Tight -AutoSelect=0, full screen";
    const fs::path server_log = dir / (fs::path(server[0]).filename().string() + ".log");
    auto s = start(server, {"PATH=/usr/bin:/bin", "HOME=" + dir.string()}, server_log, f.error);
    if (!s) return f;
    for (auto end = Clock::now() + 20s; !velmora::test::loopback_port_listens(port); std::this_thread::sleep_for(100ms)) {
        if (Clock::now() > end) {
            f.error = "the server did not listen on port " + std::to_string(port) + ":\n" + tail(server_log);
            return f;
        }
    }
    const fs::path viewer_log = dir / "vncviewer.log";
    auto v = start({"/usr/bin/vncviewer", "-FullScreen", "-AutoSelect=0", "-PreferredEncoding=Tight",
                    "-SecurityTypes=None", "-Shared", "127.0.0.1::" + std::to_string(port)},
                   {"PATH=/usr/bin:/bin", "DISPLAY=" + viewer_display, "HOME=" + dir.string()}, viewer_log, f.error);
    if (!v) return f;
    measure(f, o, pc_display, viewer_display, s->process.pid(), v->process.pid());
    if (!f.error.empty()) f.error += "; vncviewer's log:\n" + tail(viewer_log);
    return f;
}

// ---- ours, stage by stage

// The stages in their order: the timeline's names, and what the report calls them.
const std::pair<const char*, const char*> kStages[] = {
    {"change", "the change drawn on the PC's display"},
    {"captured", "captured by the Host"},
    {"encoded", "encoded"},
    {"sent", "sent by the Host (its last packet written)"},
    {"received", "received by the Viewer's session task"},
    {"handed", "handed to the page by next_video"},
    {"pulled", "in the page (next_video's answer)"},
    {"decoded", "decoded by the page's VideoDecoder"},
    {"drawn", "drawn by the page"},
    {"seen", "on the Viewer's X display"},
};

// Each frame's moments by its key (the header's sample time), from every file of the folder:
// lines of stage, key and µs of the wall clock.
std::map<std::uint64_t, Moments> read_timeline(const fs::path& folder) {
    std::map<std::uint64_t, Moments> frames;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".tsv") continue;
        std::ifstream in(entry.path());
        std::string stage;
        std::uint64_t key = 0;
        long long at = 0;
        while (in >> stage >> key >> at) frames[key].try_emplace(stage, at);
    }
    return frames;
}

// The frame that carried each change: of the frames captured after the change was drawn and drawn
// by the page before the change showed, the first captured. A change with no such frame has no
// moments.
void match_changes(Figures& f, const std::map<std::uint64_t, Moments>& frames) {
    for (const auto& [drawn, seen] : f.wall) {
        const Moments* best = nullptr;
        for (const auto& [key, m] : frames) {
            const auto captured = m.find("captured"), page_drawn = m.find("drawn");
            if (captured == m.end() || page_drawn == m.end()) continue;
            if (captured->second < drawn || page_drawn->second > seen) continue;
            if (best == nullptr || captured->second < best->at("captured")) best = &m;
        }
        Moments out;
        if (best != nullptr) {
            out = *best;
            out["change"] = drawn;
            out["seen"] = seen;
        }
        f.stages.push_back(std::move(out));
    }
}

// The first process below `root` running the script `name`.
std::optional<pid_t> find_script(pid_t root, const std::string& name) {
    for (pid_t p : tree(root))
        for (const auto& arg : arguments_of(p))
            if (arg.ends_with("/" + name)) return p;
    return std::nullopt;
}

// Reads the timeline once the changes are measured: the native programs wrote theirs as they went,
// the page's is written by drive_viewer.py on SIGUSR1.
void take_timeline(Figures& f, pid_t run, const fs::path& folder) {
    const auto driver = find_script(run, "drive_viewer.py");
    if (!driver) {
        f.timeline_note = "drive_viewer.py was not found below run.sh";
        return;
    }
    const fs::path page = folder / "page.tsv";
    std::error_code ec;
    fs::remove(page, ec);
    ::kill(*driver, SIGUSR1);
    for (auto end = Clock::now() + 20s; !fs::exists(page, ec) && Clock::now() < end;) std::this_thread::sleep_for(100ms);
    if (!fs::exists(page, ec)) {
        f.timeline_note = "the page's timeline was not written";
        return;
    }
    match_changes(f, read_timeline(folder));
    if (std::none_of(f.stages.begin(), f.stages.end(), [](const Moments& m) { return !m.empty(); }))
        f.timeline_note = "no change was matched to a frame (a development build records the timeline)";
}

// The stages of the median change (by its total, of the changes matched to a frame) beside each
// stage's own median and 95th percentile over the matched changes.
void print_stages(const Figures& f) {
    if (!f.timeline_note.empty()) {
        std::printf("  stage by stage: none (%s)\n", f.timeline_note.c_str());
        return;
    }
    std::vector<const Moments*> matched;
    for (const auto& m : f.stages)
        if (std::all_of(std::begin(kStages), std::end(kStages), [&](const auto& stage) { return m.contains(stage.first); }))
            matched.push_back(&m);
    if (matched.empty()) {
        std::printf("  stage by stage: no change has every stage in the timeline\n");
        return;
    }
    auto total = [](const Moments* m) { return m->at("seen") - m->at("change"); };
    std::sort(matched.begin(), matched.end(), [&](const Moments* a, const Moments* b) { return total(a) < total(b); });
    const Moments& middle = *matched[matched.size() / 2];
    std::printf("  stage by stage (%zu of %zu changes matched to their frame; ms)   median change   stage's median   p95\n",
                matched.size(), f.stages.size());
    for (std::size_t i = 1; i < std::size(kStages); ++i) {
        std::vector<double> each;
        for (const Moments* m : matched) each.push_back((m->at(kStages[i].first) - m->at(kStages[i - 1].first)) / 1000.0);
        std::printf("    %-52s %8.2f %16.2f %7.2f\n", (std::string("→ ") + kStages[i].second).c_str(),
                    (middle.at(kStages[i].first) - middle.at(kStages[i - 1].first)) / 1000.0, median(each),
                    percentile(each, 0.95));
    }
    std::printf("    %-50s %8.2f\n", "total", total(&middle) / 1000.0);
    const auto put = std::count_if(matched.begin(), matched.end(), [](const Moments* m) { return m->contains("put"); });
    std::printf("    the page put %zu of these %zu changes through its picture module (the changed part only), the rest "
                "with drawImage\n", static_cast<std::size_t>(put), matched.size());
}

// Ours: scripts/run.sh --connect on the two displays, measured once it says it is connected.
Figures velmora_pair(const Options& o, const std::string& pc_display, const std::string& viewer_display,
                     const fs::path& dir) {
    Figures f;
    f.name = "Velmora (run.sh's session)";
    const fs::path log = dir / "run.log";
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/scripts/run.sh";
    // The user's environment (its build and package caches), less the display run.sh is told;
    // the programs and the page record their video timeline in a folder of this run.
    const fs::path timeline = dir / "timeline";
    fs::create_directories(timeline);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("DISPLAY=") && !var.starts_with("VELMORA_VIDEO_TIMELINE=")) env.emplace_back(var);
    }
    env.push_back("VELMORA_VIDEO_TIMELINE=" + timeline.string());
    // Without the recorder: the pairs beside it record nothing, and its encoder is no part of the
    // picture's way to the window.
    auto run = start({"/bin/bash", script, "--connect", "--recording", "off", "--pc-display", pc_display, "--viewer-display",
                      viewer_display},
                     env, log, f.error);
    if (!run) return f;
    // run.sh builds what it runs first: give it time.
    static const std::regex connected("run\\.sh: connected; (.*)");
    std::string decoding;  // what run.sh says the page decodes with (a copy: the log's text goes)
    for (auto end = Clock::now() + 30min;; std::this_thread::sleep_for(500ms)) {
        const std::string text = tail(log);
        if (std::smatch m; std::regex_search(text, m, connected)) {
            decoding = m[1];
            break;
        }
        if (::waitpid(run->process.pid(), nullptr, WNOHANG) != 0 || Clock::now() > end) {
            f.error = "run.sh --connect did not connect; its output:\n" + text;
            return f;
        }
    }
    // The Viewer's shell draws without GL when told to or when this machine's GL has no hardware device.
    const char* rendering = std::getenv("VELMORA_SOFTWARE_RENDERING") != nullptr
                                ? "; the webview's drawing without GL (VELMORA_SOFTWARE_RENDERING is set)"
                            : velmora::platform::webview::hardware_gl_available()
                                ? "; the webview's GL compositing (a hardware GL device)"
                                : "; the webview's drawing without GL (no hardware GL device)";
    f.note = decoding + rendering;
    // The PC's end is the desktop program in run-once support mode; the Viewer is the other one.
    const auto host = find_below(run->process.pid(), "Velmora-Viewer", "--pellwin");
    const auto viewer = find_below(run->process.pid(), "Velmora-Viewer", "--pellwin", false);
    if (!host || !viewer) {
        f.error = "the Host's or the Viewer's process was not found below run.sh";
        return f;
    }
    const pid_t run_pid = run->process.pid();
    measure(f, o, pc_display, viewer_display, *host, *viewer, [&](Figures& g) { take_timeline(g, run_pid, timeline); });
    // run.sh ends everything it started on SIGTERM; it is reaped once it has.
    ::kill(run->process.pid(), SIGTERM);
    for (auto end = Clock::now() + 30s; Clock::now() < end && !ended(run->process.pid());)
        std::this_thread::sleep_for(100ms);
    return f;
}

// ---- the report

void print(const Figures& f) {
    std::printf("%s\n  %s\n", f.name.c_str(), f.note.c_str());
    if (!f.ms.empty())
        std::printf("  glass to glass: median %.1f ms, p95 %.1f ms over %zu changes\n", median(f.ms),
                    percentile(f.ms, 0.95), f.ms.size());
    if (f.frames > 0)
        std::printf("  full-screen animation, %d frames: %.0f bytes a frame; CPU %.2f ms a frame (PC's end %.2f, viewer %.2f)\n",
                    f.frames, f.bytes_per_frame, f.cpu_ms_per_frame(), f.pc_cpu_ms_per_frame, f.viewer_cpu_ms_per_frame);
    for (const auto* programs : {&f.pc_programs, &f.viewer_programs}) {
        if (programs->empty()) continue;
        std::printf("    %s:", programs == &f.pc_programs ? "PC's end" : "viewer");
        for (const auto& [program, ms] : *programs) std::printf(" %s %.2f", program.c_str(), ms);
        std::printf(" (ms a frame)\n");
    }
    if (!f.stages.empty() || !f.timeline_note.empty()) print_stages(f);
    if (!f.error.empty()) std::printf("  NOT MEASURED: %s\n", f.error.c_str());
}

// Every figure measured: the changes, and the animation's bytes and CPU time (none of which is 0
// when the counting works).
bool complete(const Figures& f, const Options& o) {
    return f.error.empty() && static_cast<int>(f.ms.size()) == o.changes && f.frames > 0 && f.bytes_per_frame > 0 &&
           f.pc_cpu_ms_per_frame > 0 && f.viewer_cpu_ms_per_frame > 0;
}

// The machine's load average: the figures of a loaded machine are read with it.
std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

int usage(const char* self, int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--changes N] [--animation-seconds S] [--anchors-only | --ours-only]\n\n"
                 "Glass to glass against VNC on the same displays: ours through scripts/run.sh --connect\n"
                 "--recording off (which builds what it runs) in the real Velmora-Viewer window, against x11vnc and\n"
                 "x0vncserver with\n"
                 "TigerVNC's vncviewer (Tight). Prints each pair's median and 95th percentile of N changes (200),\n"
                 "the bytes and the CPU time of both ends per frame of a full-screen animation of S seconds (10),\n"
                 "then the targets, met or MISSED. Exit status: 0 when every target is met, 1 when one is missed or\n"
                 "a pair could not be measured, 2 for a wrong option. The Viewer draws without GL where the machine\n"
                 "has no hardware GL device, or with VELMORA_SOFTWARE_RENDERING=1 in the environment. --anchors-only measures the VNC\n"
                 "pairs alone and exits 0 when both were measured in full; --ours-only measures ours alone and judges\n"
                 "nothing (exit status 0 when it was measured in full).\n",
                 self);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& out, int low, int high) { return velmora::bench::option_number(argc, argv, i, out, low, high); };
        if (arg == "--help" || arg == "-h") return usage(argv[0], 0);
        if (arg == "--changes") {
            if (!number(o.changes, 1, 10000)) return usage(argv[0], 2);
        } else if (arg == "--animation-seconds") {
            if (!number(o.animation_seconds, 1, 600)) return usage(argv[0], 2);
        } else if (arg == "--anchors-only") {
            o.anchors_only = true;
        } else if (arg == "--ours-only") {
            o.ours_only = true;
        } else if (!velmora::bench::table_option(arg)) {
            return usage(argv[0], 2);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto pc = velmora::bench::start_scene_display("glass_bench");
    auto viewer = velmora::bench::start_scene_display("glass_bench");
    if (!pc || !viewer) return 1;
    const fs::path dir = pc->dir.path();
    std::printf("glass_bench: the PC on X display %s, the viewers on %s, both %dx%d; load average %s\n",
                pc->display.c_str(), viewer->display.c_str(), kSceneWidth, kSceneHeight, load().c_str());
    std::fflush(stdout);

    if (o.anchors_only && o.ours_only) return usage(argv[0], 2);
    if (o.ours_only) {
        const Figures ours = velmora_pair(o, pc->display, viewer->display, dir);
        print(ours);
        std::printf("load average at the end: %s\n--ours-only: no target judged\n", load().c_str());
        return complete(ours, o) ? 0 : 1;
    }
    std::vector<Figures> vnc;
    const int x11vnc_port = velmora::test::bound_loopback_port();
    vnc.push_back(vnc_pair("x11vnc + vncviewer", {"/usr/bin/x11vnc", "-display", pc->display, "-rfbport",
                                                  std::to_string(x11vnc_port), "-localhost", "-forever", "-shared",
                                                  "-nopw", "-quiet"},
                           x11vnc_port, o, pc->display, viewer->display, dir));
    print(vnc.back());
    const int x0_port = velmora::test::bound_loopback_port();
    // x0vncserver is a wrapper that starts X0tigervnc in the background: the server itself runs here.
    vnc.push_back(vnc_pair("x0vncserver + vncviewer", {"/usr/bin/X0tigervnc", "-display", pc->display, "-rfbport",
                                                       std::to_string(x0_port), "-localhost=1", "-SecurityTypes=None"},
                           x0_port, o, pc->display, viewer->display, dir));
    print(vnc.back());
    std::fflush(stdout);
    if (o.anchors_only) {
        const bool measured = std::all_of(vnc.begin(), vnc.end(), [&](const Figures& f) { return complete(f, o); });
        std::printf("\n--anchors-only: the VNC pairs were %s; no target judged\n", measured ? "measured" : "NOT measured");
        return measured ? 0 : 1;
    }
    const Figures ours = velmora_pair(o, pc->display, viewer->display, dir);
    print(ours);
    std::printf("load average at the end: %s\n", load().c_str());

    // The anchor: x0vncserver's pair, the one whose CPU and bytes a frame ours is held to.
    const Figures& x0 = vnc.back();
    bool met = complete(ours, o);
    std::printf("\ntargets (in this run, against %s)\n", x0.name.c_str());
    auto target = [&](const char* what, double value, double limit, const char* unit) {
        const bool ok = value <= limit;
        met = met && ok;
        std::printf("  %s: %.2f%s (target <= %.2f%s) %s\n", what, value, unit, limit, unit, ok ? "met" : "MISSED");
    };
    if (complete(x0, o) && complete(ours, o)) {
        target("glass-to-glass median", median(ours.ms), kMedianTargetMs, " ms");
        target("glass-to-glass p95", percentile(ours.ms, 0.95), kP95TargetMs, " ms");
        target("CPU per frame, Host + Viewer (at most the x0vncserver pair's)", ours.cpu_ms_per_frame(),
               x0.cpu_ms_per_frame(), " ms");
        target("Viewer CPU per frame (at most half of 14.2 ms)", ours.viewer_cpu_ms_per_frame, kViewerCpuTargetMs, " ms");
        target("bytes per frame (at most 0.3x the x0vncserver pair's)", ours.bytes_per_frame,
               kBytesShare * x0.bytes_per_frame, "");
    } else {
        met = false;
        std::printf("  not judged: a pair was not measured in full\n");
    }
    return met ? 0 : 1;
}
