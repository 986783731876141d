// The Viewer's memory over many sessions: the real Velmora-Viewer (its WebKitGTK window on an Xvfb
// of this program's) signed in to the development server, and the desktop program in run-once
// support mode on a second Xvfb with openbox as the PC, both driven through their pages by
// bench/viewer_sessions.py, as in scripts/run.sh but in a loop: join with the PC's code, the live
// desktop, End session, the ended tab closed, a new code on the PC. After a warm-up, and then after
// every step of sessions, the Viewer is left idle until its memory settles and is read: for the
// program and each process below it (its web process, network process and helper), its heaps
// (/proc's Pss_Anon: what it allocated, which the kernel cannot drop), the buffers it shares
// (Pss_Shmem: with the X server for its window, between the processes for the page's pictures)
// and its resident size (which also counts the program's files, taken back by the kernel under
// memory pressure). The growth per session is the least-squares slope of all the heaps over the
// readings after the warm-up; the target holds it to 5 MB over 200 sessions. The shared buffers
// change in steps with the window's buffers, so they are shown, with their own slope, not judged.
// Last, as the reference of the same run, the web engine's own growth in a bare view that puts in
// and takes out plain elements (webview_churn_bench): what WebKitGTK keeps whatever the page does.
//
// Run as root: the two programs trust this run's server through /etc/velmora in a mount namespace
// of their own (tests/desktop/web/browser/trusted-pc.sh).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/harness.hpp"
#include "bench/support/processes.hpp"
#include "engine/trust/development_trust.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"
// Xlib last (the scene's displays too): its macros clash with names above.
#include "bench/support/scene.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMb = 5;  // growth over kTargetSessions sessions, at most
constexpr int kTargetSessions = 200;
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";
// Idle before a reading: the page's collector and WebKit's allocator give back what the last
// sessions freed within a few seconds, then readings are taken over a window.
constexpr auto kSettleFirst = 30s, kSettleWindow = 20s, kSettleEvery = 2s;

struct Options {
    int warm_up = 40;  // the page's code, WebKit's caches and the allocators' pools fill in these
    int sessions = 100;  // measured after the warm-up
    int step = 20;
    std::string program;  // the desktop program; the build tree's when empty
};

using velmora::bench::Holding;

// One reading of the Viewer's processes, by what each is.
struct Reading {
    int sessions = 0;
    std::map<std::string, Holding> by_kind;
    Holding total() const {
        Holding t;
        for (const auto& [kind, h] : by_kind) t += h;
        return t;
    }
};

// The program itself, its web and network processes, and its helper (the same program, below it).
std::string kind_of(pid_t pid, pid_t viewer) {
    const std::string program = velmora::bench::program_of(pid);
    if (pid == viewer) return "Viewer program";
    if (program == "WebKitWebProcess") return "web process";
    if (program == "WebKitNetworkProcess") return "network process";
    return program.empty() ? "" : "helper";
}

Reading read_viewer(pid_t viewer, int sessions) {
    Reading r;
    r.sessions = sessions;
    for (pid_t p : velmora::bench::tree(viewer)) {
        const std::string kind = kind_of(p, viewer);
        if (const auto h = velmora::bench::holding_of(p); h && !kind.empty()) r.by_kind[kind] += *h;
    }
    return r;
}

// The idle Viewer's reading: the smallest of a window of readings, once the collections and the
// allocators' returns that follow the last sessions had their time (the web process gives back
// most within half a minute). The page's polls allocate between collections, so one reading alone
// lands anywhere between two of them.
Reading settled_reading(pid_t viewer, int sessions) {
    std::this_thread::sleep_for(kSettleFirst);
    std::optional<Reading> least;
    for (const auto end = Clock::now() + kSettleWindow; !least || Clock::now() < end; std::this_thread::sleep_for(kSettleEvery)) {
        Reading now = read_viewer(viewer, sessions);
        if (!least || now.total().heap < least->total().heap) least = std::move(now);
    }
    return *least;
}

// kB per session: the least-squares slope of `value` over the readings.
template <class Value>
double slope(const std::vector<Reading>& readings, Value value) {
    std::vector<std::pair<double, double>> points;
    for (const auto& r : readings) points.emplace_back(r.sessions, static_cast<double>(value(r)));
    return velmora::bench::slope(points);
}

// Waits for the driver's line that `sessions` sessions ended and gives the Viewer's process
// number; nothing (with the reason in `error`) when the driver failed, ended or took too long.
std::optional<pid_t> wait_for_sessions(const fs::path& log, pid_t driver, int sessions, std::chrono::seconds limit,
                                       std::string& error) {
    const std::regex line("viewer_sessions: " + std::to_string(sessions) + " sessions ended; the Viewer is process ([0-9]+)");
    for (const auto end = Clock::now() + limit;; std::this_thread::sleep_for(250ms)) {
        const std::string text = velmora::test::read_text_file(log);
        if (std::smatch m; std::regex_search(text, m, line)) return static_cast<pid_t>(std::stol(m[1]));
        if (text.find("viewer_sessions: failed") != std::string::npos || velmora::bench::ended(driver)) {
            error = "the sessions' driver failed; its output ends:\n" + velmora::bench::tail(log, 6000);
            return std::nullopt;
        }
        if (Clock::now() > end) {
            error = "no " + std::to_string(sessions) + " sessions within " + std::to_string(limit.count()) +
                    " s; the driver's output ends:\n" + velmora::bench::tail(log, 6000);
            return std::nullopt;
        }
    }
}

// Whether a window manager took the display, within `limit`.
bool window_manager_on(const std::string& display, std::chrono::seconds limit) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    for (const auto end = Clock::now() + limit; !found && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        int count = 0;
        Atom* atoms = XListProperties(d, DefaultRootWindow(d), &count);
        found = atoms != nullptr && std::find(atoms, atoms + count, check) != atoms + count;
        if (atoms != nullptr) XFree(atoms);
    }
    XCloseDisplay(d);
    return found;
}

double mb(double kb) { return kb / 1024; }

void print_readings(const std::vector<Reading>& readings) {
    std::vector<std::string> kinds;
    for (const auto& r : readings)
        for (const auto& [kind, h] : r.by_kind)
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    auto of = [](const Reading& r, const std::string& kind) {
        const auto it = r.by_kind.find(kind);
        return it == r.by_kind.end() ? Holding{} : it->second;
    };
    std::printf("\nthe idle Viewer's memory, MB: the heaps of each process (Pss_Anon), then all the heaps, the shared\n"
                "buffers (Pss_Shmem) and the resident size (Rss) of them all\n  %8s", "sessions");
    for (const auto& k : kinds) std::printf(" %16s", k.c_str());
    std::printf(" %10s %10s %10s\n", "heaps", "shared", "resident");
    for (const auto& r : readings) {
        std::printf("  %8d", r.sessions);
        for (const auto& k : kinds) std::printf(" %16.1f", mb(static_cast<double>(of(r, k).heap)));
        const Holding t = r.total();
        std::printf(" %10.1f %10.1f %10.1f\n", mb(static_cast<double>(t.heap)), mb(static_cast<double>(t.shared)),
                    mb(static_cast<double>(t.resident)));
    }
    std::printf("  %8s", "kB/sess.");
    for (const auto& k : kinds) std::printf(" %16.1f", slope(readings, [&](const Reading& r) { return of(r, k).heap; }));
    std::printf(" %10.1f %10.1f %10.1f\n", slope(readings, [](const Reading& r) { return r.total().heap; }),
                slope(readings, [](const Reading& r) { return r.total().shared; }),
                slope(readings, [](const Reading& r) { return r.total().resident; }));
}

// The web engine's own growth in this run (webview_churn_bench, beside this program): a bare view
// that puts in and takes out a hundred elements per cycle, none of the program's code in it.
void print_engine_reference() {
    const auto got = velmora::test::run_process(
        {std::string(VELMORA_BINARY_DIR) + "/bench/webview_churn_bench", "--cycles", "300", "--step", "50"});
    const auto at = got.out.find("\nthe web engine's own growth");
    if (got.exit_code != 0 || at == std::string::npos) {
        std::printf("\nthe web engine's own growth: NOT MEASURED (webview_churn_bench exit %d): %s\n", got.exit_code,
                    got.out.empty() ? got.err.c_str() : got.out.c_str());
        return;
    }
    std::printf("%s", got.out.substr(at).c_str());
}

int usage(const char* self, int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--warm-up N] [--sessions N] [--step N] [--program PATH]\n\n"
                 "The Viewer's memory over repeated sessions: the real Velmora-Viewer window on an Xvfb, signed in\n"
                 "to the development server, joins a run-once support PC (the desktop program --pellwin on a second\n"
                 "Xvfb) with its code, shows the live desktop, ends the session and closes its tab, again and again\n"
                 "(bench/viewer_sessions.py drives both pages). After N warm-up sessions (40), and after every step\n"
                 "of sessions (20) until N more (100), the idle Viewer's memory is read once it settles: for the\n"
                 "program and each process below it, its heaps (Pss_Anon), shared buffers (Pss_Shmem) and resident\n"
                 "size. Prints the readings, the growth per session of the heaps (the slope over the readings after\n"
                 "the warm-up) and over %d sessions, then the target: at most %.0f MB over %d sessions, met or MISSED,\n"
                 "and as its reference the web engine's own growth in a bare view (webview_churn_bench, 2 minutes).\n"
                 "About 3 s a session and 50 s a reading on an idle machine: 15 minutes with the defaults. --program\n"
                 "runs another build of the desktop program (build/desktop/Velmora-Viewer by default), to compare two.\n"
                 "Run as root (the programs trust this run's server through /etc/velmora in a mount namespace of\n"
                 "their own). Exit status: 0 when the target is met, 1 when it is missed or the sessions could not\n"
                 "be run, 2 for a wrong option.\n",
                 self, kTargetSessions, kTargetMb, kTargetSessions);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& out, int low, int high) { return velmora::bench::option_number(argc, argv, i, out, low, high); };
        if (arg == "--help" || arg == "-h") return usage(argv[0], 0);
        if (arg == "--warm-up") {
            if (!number(o.warm_up, 1, 10000)) return usage(argv[0], 2);
        } else if (arg == "--sessions") {
            if (!number(o.sessions, 1, 10000)) return usage(argv[0], 2);
        } else if (arg == "--step") {
            if (!number(o.step, 1, 10000)) return usage(argv[0], 2);
        } else if (arg == "--program") {
            if (i + 1 >= argc || !fs::is_regular_file(argv[i + 1])) return usage(argv[0], 2);
            o.program = fs::absolute(argv[++i]).string();
        } else if (!velmora::bench::table_option(arg)) {
            return usage(argv[0], 2);
        }
    }
    if (o.warm_up % o.step != 0 || o.sessions % o.step != 0 || o.sessions / o.step < 2) {
        std::fprintf(stderr, "%s: --warm-up and --sessions are whole steps, and --sessions at least two of them\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("session_memory_bench: skipped: the programs trust this run's server through /etc/velmora in a "
                    "mount namespace of their own (root)\n");
        return 1;
    }
    for (const char* needed : {kOpenbox, kWebDriver})
        if (!fs::exists(needed)) {
            std::printf("session_memory_bench: skipped: %s is not installed (scripts/packages.txt)\n", needed);
            return 1;
        }
    ::signal(SIGPIPE, SIG_IGN);
    auto pc = velmora::bench::start_scene_display("session_memory_bench");
    auto viewer_display = velmora::bench::start_scene_display("session_memory_bench");
    if (!pc || !viewer_display) return 1;
    const fs::path dir = pc->dir.path();
    auto wm = velmora::testing::Daemon::start({kOpenbox}, {"DISPLAY=" + pc->display, "HOME=" + dir.string()},
                                              dir / "openbox.log");
    if (!wm || !window_manager_on(pc->display, 30s)) {
        std::printf("session_memory_bench: openbox did not take the PC's display %s\n", pc->display.c_str());
        return 1;
    }
    velmora::bench::EndsWithProgram wm_ends(wm->pid());

    velmora::devserver::Options options;
    options.approve_sign_ins = true;
    auto server = velmora::testing::start_devserver(options);
    // No recorder: its encoder is another subsystem's memory, and the sessions are the Viewer's own.
    (void)server->recording().set_mode("off");
    fs::create_directories(dir / "trust");
    if (auto written = velmora::trust::write_development_trust(
            dir / "trust", {server->origin(), server->signer().issuer_key(), std::nullopt, std::nullopt,
                            std::string("development"), std::string(32, '0')});
        !written) {
        std::printf("session_memory_bench: %s\n", written.error().chain().c_str());
        return 1;
    }

    const std::string source(VELMORA_SOURCE_DIR);
    const std::string program =
        o.program.empty() ? std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer" : o.program;
    const fs::path log = dir / "sessions.log";
    fs::create_directories(dir / "work");
    auto driver = velmora::testing::Daemon::start(
        {"/usr/bin/setsid", "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash",
         source + "/tests/desktop/web/browser/trusted-pc.sh", (dir / "trust/development-trust.json").string(),
         (dir / "namespace").string(), velmora::test::python(), source + "/bench/viewer_sessions.py", program,
         server->origin(), (dir / "work").string(), pc->display, viewer_display->display, std::to_string(o.step)},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SSL_CERT_FILE=" + velmora::testing::test_ca().ca_certificate.string(),
         "NO_AT_BRIDGE=1"},
        log);
    if (!driver) {
        std::printf("session_memory_bench: %s\n", driver.error().chain().c_str());
        return 1;
    }
    velmora::bench::EndsWithProgram driver_ends(driver->pid());
    std::printf("session_memory_bench: %s; the PC on X display %s, the Viewer on %s; %d warm-up sessions, then %d "
                "more, read every %d\n",
                program.c_str(), pc->display.c_str(), viewer_display->display.c_str(), o.warm_up, o.sessions, o.step);
    std::fflush(stdout);

    // The driver ends its programs on SIGTERM; what is left of its process group (its own, by
    // setsid) goes after it, while its number, not yet reaped, still names the group.
    auto stop_driver = [&] {
        ::kill(driver->pid(), SIGTERM);
        for (const auto end = Clock::now() + 60s; Clock::now() < end && !velmora::bench::ended(driver->pid());)
            std::this_thread::sleep_for(100ms);
        ::kill(-driver->pid(), SIGKILL);
    };

    const auto start = Clock::now();
    std::vector<Reading> readings;
    std::string error;
    for (int sessions = o.step; sessions <= o.warm_up + o.sessions; sessions += o.step) {
        const auto viewer = wait_for_sessions(log, driver->pid(), sessions, std::chrono::seconds(120 + 60 * o.step), error);
        if (!viewer) break;
        Reading r = settled_reading(*viewer, sessions);
        std::printf("  after %d sessions (%.0f s): the Viewer's heaps %.1f MB, shared %.1f MB, resident %.1f MB\n",
                    sessions, std::chrono::duration<double>(Clock::now() - start).count(),
                    mb(static_cast<double>(r.total().heap)), mb(static_cast<double>(r.total().shared)),
                    mb(static_cast<double>(r.total().resident)));
        std::fflush(stdout);
        if (sessions >= o.warm_up) readings.push_back(std::move(r));
        ::kill(driver->pid(), SIGUSR1);
    }
    stop_driver();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!error.empty()) {
        std::printf("session_memory_bench: NOT MEASURED: %s\n", error.c_str());
        return 1;
    }
    print_readings(readings);
    const double per_session = slope(readings, [](const Reading& r) { return r.total().heap; });
    const double measured = static_cast<double>(readings.back().total().heap - readings.front().total().heap);
    std::printf("\n%d sessions in %.0f s; from the reading after %d to the one after %d the heaps changed by %.1f MB\n",
                o.warm_up + o.sessions, seconds, readings.front().sessions, readings.back().sessions, mb(measured));
    const double over = mb(per_session * kTargetSessions);
    const bool met = over <= kTargetMb;
    std::printf("\ntargets (the Viewer's heaps, the slope of the readings after the warm-up)\n  growth per session: %.1f kB\n"
                "  growth over %d sessions: %.2f MB (target <= %.2f MB) %s\n",
                per_session, kTargetSessions, over, kTargetMb, met ? "met" : "MISSED");
    print_engine_reference();
    return met ? 0 : 1;
}
