// How a session between the real programs ends, and how it comes back: the run-once support
// program (Velmora-Viewer --pellwin) on an Xvfb of its own with openbox, its person played by
// scripts/drive_pc.py, and the technician in the real Viewer on another Xvfb, signed in and
// joined with the PC's code through its page (tests/desktop/pellwin/technician.py, with
// scripts/drive_viewer.py as scripts/run.sh --check drives it). Both trust the test's development
// server through /etc/velmora in mount namespaces of their own (trusted-pc.sh); all of it runs in a
// network namespace of the test's own, where nftables cuts the server's packets for the link tests.
//
// An end from either side is an end on both: End session in the Viewer brings "Support finished"
// on the PC; End support on the PC ends the Viewer's session with nothing offered to reconnect.
// A lost link is an interruption: with the packets dropped for 40 s both sides tell the drop,
// and once the link is whole the session resumes without a new code or question; with the PC's
// support ended meanwhile, the resume is refused and the Viewer says so. With the PC's link alone
// cut (its packets told apart by a cgroup of its own), the relay finds the PC silent and the
// Viewer shows the drop all the same. A PC that cannot write its audit turns the session away
// without a word to the server, so the Viewer, told nothing, goes on waiting at the relay for it
// (how that wait ends, at its 150 s limit, the run-once flow's tests show with the limit cut short).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/trust/development_trust.hpp"
#include "support/devserver.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kNft = "/usr/sbin/nft";
// How long the link is cut in the link tests: longer than either side's bound for telling the
// drop (the Viewer: 15 s without a word from the relay; the PC: a heartbeat every 5 s that gives up
// after 15 s), so both tell it while the link is still cut.
constexpr auto kCut = 40s;
constexpr std::string_view kPcDropped = "The connection to your technician dropped.";
// Where the Viewer tells a drop once the PC's link alone is cut: the relay's 15 s for a silent
// end, and time to show it.
constexpr auto kPcSideDropShown = 20s;

// The folder of the cgroup v2 hierarchy, or nothing without one.
std::optional<fs::path> cgroup2_root() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest))
        if (type == "cgroup2") return fs::path(point);
    return std::nullopt;
}

std::string seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0) + " s";
}

struct ViewState {
    bool live = false, reconnecting = false, ended = false, offer = false;
    std::string text;
};

class SessionEndProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the programs trust the test's server through /etc/velmora, in mount namespaces of their own, "
                            "and the link is cut in a network namespace of the test's own (root)";
        for (const char* needed : {kWebDriver, kOpenbox, kNft})
            if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (scripts/packages.txt)";
        network_ = std::make_unique<testing::PrivateNetworkScope>();
        ASSERT_TRUE(network_->enter());
        // Made in the test's network: the server's threads, and every program started below, are there.
        devserver::Options options = testing::with_hooks();
        options.approve_sign_ins = true;
        server_ = testing::start_devserver(std::move(options));
        ASSERT_TRUE(server_->recording().set_mode("off"));
        fs::create_directories(dir_.path() / "trust");
        ASSERT_TRUE(trust::write_development_trust(
            dir_.path() / "trust", {server_->origin(), server_->signer().issuer_key(), std::nullopt, std::nullopt,
                                    std::string("development"), std::string(32, '0')}));
        for (const char* side : {"pc", "viewer"}) fs::create_directories(dir_.path() / side / "home");
        auto pc_x = testing::start_xvfb(dir_.path() / "pc", pc_display_, {"-br"}, "1024x768x24");
        ASSERT_TRUE(pc_x) << pc_x.error().chain();
        pc_x_.emplace(std::move(*pc_x));
        auto wm = testing::Daemon::start({kOpenbox}, {"DISPLAY=" + pc_display_, "HOME=" + (dir_.path() / "pc/home").string()},
                                         dir_.path() / "openbox.log");
        ASSERT_TRUE(wm) << wm.error().chain();
        wm_.emplace(std::move(*wm));
        auto viewer_x = testing::start_xvfb(dir_.path() / "viewer", viewer_display_, {}, "1400x900x24");
        ASSERT_TRUE(viewer_x) << viewer_x.error().chain();
        viewer_x_.emplace(std::move(*viewer_x));
        fs::create_directories(dir_.path() / "steps");
    }
    void TearDown() override {
        // Their process groups: each program, the WebKitWebDriver it was driven through and a
        // journal of its own go with them.
        for (std::optional<testing::Daemon>* driver : {&technician_, &pc_})
            if (*driver) {
                ::kill(-(*driver)->pid(), SIGTERM);
                driver->reset();
            }
        wm_.reset();
        if (network_) (void)std::system("nft delete table inet cut 2> /dev/null");
        // Its processes leave it as they end.
        if (pc_cgroup_) (void)test::eventually(10s, [&] {
            std::error_code ignored;
            return fs::remove(*pc_cgroup_, ignored) || !fs::exists(*pc_cgroup_);
        });
    }

    // Everything the PC runs from its driver on, in a cgroup of its own, so that nftables can tell
    // its packets from the Viewer's; false without a cgroup v2 hierarchy nftables finds.
    bool pc_in_own_cgroup() {
        const auto root = cgroup2_root();
        // nftables names a cgroup by its path below /sys/fs/cgroup.
        const std::string base = "/sys/fs/cgroup";
        if (!root || root->string().rfind(base, 0) != 0) return false;
        const std::string name = "velmora-session-end-" + std::to_string(::getpid());
        std::error_code failed;
        fs::create_directory(*root / name, failed);
        if (failed) return false;
        pc_cgroup_ = *root / name;
        pc_cgroup_rule_ = (fs::relative(*root, base).string() == "." ? std::string() : fs::relative(*root, base).string() + "/") + name;
        pc_wrapper_ = {"/bin/sh", "-c", "echo $$ > " + (*pc_cgroup_ / "cgroup.procs").string() + " && exec \"$@\"", "sh"};
        return true;
    }

    // A program of the test, started by its driver in a mount namespace that trusts the server.
    // `wrapper` runs the driver, inside that namespace.
    testing::Daemon start(const std::string& side, const std::string& display, std::vector<std::string> driver,
                          const std::vector<std::string>& wrapper = {}) {
        const std::vector<std::string> env = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=" + display, "HOME=" + (dir_.path() / side / "home").string(),
            "SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string(), "NO_AT_BRIDGE=1", "VELMORA_SOFTWARE_RENDERING=1"};
        std::vector<std::string> argv = {"/usr/bin/setsid", "/usr/bin/unshare", "--mount", "--propagation", "private",
                                         "/bin/bash", source("tests/desktop/web/browser/trusted-pc.sh"),
                                         (dir_.path() / "trust/development-trust.json").string(),
                                         (dir_.path() / side / "ns").string()};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(velmora::test::python());
        argv.insert(argv.end(), driver.begin(), driver.end());
        auto started = testing::Daemon::start(argv, env, dir_.path() / (side + ".log"));
        if (!started) throw std::runtime_error(started.error().chain());
        return std::move(*started);
    }
    static std::string source(std::string_view path) { return std::string(VELMORA_SOURCE_DIR) + "/" + std::string(path); }
    static std::string program() { return std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer"; }

    // The PC shows its code, the technician joins with it, the person allows it: support runs and
    // the Viewer shows the PC's picture.
    void start_session() {
        start_pc();
        ASSERT_TRUE(pc_said("the support code is", 120s));
        technician_.emplace(start("viewer", viewer_display_,
                                  {source("tests/desktop/pellwin/technician.py"), program(), server_->origin(),
                                   (dir_.path() / "code").string(), (dir_.path() / "steps").string()}));
        ASSERT_TRUE(pc_said("support is running", 180s));
        ASSERT_TRUE(viewer_said("LIVE", 120s));
    }

    void start_pc() {
        pc_.emplace(start("pc", pc_display_, {source("scripts/drive_pc.py"), program(), (dir_.path() / "code").string()},
                          pc_wrapper_));
    }

    std::string log(const std::string& side) const { return velmora::test::read_text_file(dir_.path() / (side + ".log")); }
    std::string transcript() const { return "the PC's driver:\n" + log("pc") + "\nthe technician's driver:\n" + log("viewer"); }
    static std::size_t count(const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // Whether the PC's driver said a line starting with `words` (the `nth` such line) within
    // `limit`; false once it failed.
    bool pc_said(std::string_view words, std::chrono::milliseconds limit, std::size_t nth = 1) {
        const std::string line = "drive_pc: " + std::string(words);
        const bool ok = test::eventually(limit, [&] {
            const std::string l = log("pc");
            return count(l, line) >= nth || l.find("drive_pc: failed") != std::string::npos;
        }) && count(log("pc"), line) >= nth;
        EXPECT_TRUE(ok) << "the PC's driver never said \"" << words << "\" (" << nth << "):\n" << transcript();
        return ok;
    }
    bool viewer_said(std::string_view line, std::chrono::milliseconds limit) {
        const std::string wanted = "\n" + std::string(line);
        const bool ok = test::eventually(limit, [&] {
            const std::string l = "\n" + log("viewer");
            return l.find(wanted) != std::string::npos || l.find("\nFAILED") != std::string::npos;
        }) && ("\n" + log("viewer")).find(wanted) != std::string::npos;
        EXPECT_TRUE(ok) << "the technician's driver never said \"" << line << "\":\n" << transcript();
        return ok;
    }
    // The Viewer's view as the technician's driver last told it.
    std::optional<ViewState> view() const {
        const std::string l = log("viewer");
        const std::size_t at = l.rfind("\nSTATE ");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t end = l.find('\n', at + 1);
        auto value = json::from_text<json::Value>(l.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
        if (!value || !value->is_object()) return std::nullopt;
        ViewState v;
        auto flag = [&](const char* key) { return value->find(key) != nullptr && *value->find(key) == json::Value(true); };
        v.live = flag("live");
        v.reconnecting = flag("reconnecting");
        v.ended = flag("ended");
        v.offer = flag("offer");
        if (const json::Value* t = value->find("text"); t != nullptr && t->is_string()) v.text = *t->as_string();
        return v;
    }
    // How long it took until the Viewer's view met `wanted`, or none within `limit`.
    template <class Wanted>
    std::optional<Clock::duration> view_until(Wanted wanted, std::chrono::milliseconds limit) {
        const auto began = Clock::now();
        if (!test::eventually(limit, [&] {
                auto v = view();
                return v && wanted(*v);
            }))
            return std::nullopt;
        return Clock::now() - began;
    }

    // The server's packets dropped (TCP to and from its port, and all UDP), or let through again.
    void cut(bool on) {
        const std::string port = std::to_string(server_->endpoint().port());
        const std::string rules =
            on ? "nft add table inet cut && nft add chain inet cut out '{ type filter hook output priority 0 ; }' && "
                 "nft add rule inet cut out tcp dport " + port + " drop && nft add rule inet cut out tcp sport " + port +
                     " drop && nft add rule inet cut out meta l4proto udp drop"
               : "nft delete table inet cut";
        ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
    }
    // The same, for the PC's packets alone (pc_in_own_cgroup): the Viewer's link stays whole.
    void cut_pc(bool on) {
        const std::string port = std::to_string(server_->endpoint().port());
        const std::string pc = "socket cgroupv2 level 1 '\"" + pc_cgroup_rule_ + "\"' drop";
        const std::string rules =
            on ? "nft add table inet cut && nft add chain inet cut out '{ type filter hook output priority 0 ; }' && "
                 "nft add chain inet cut in '{ type filter hook input priority 0 ; }' && "
                 "nft add rule inet cut out tcp dport " + port + " " + pc + " && nft add rule inet cut in tcp sport " +
                     port + " " + pc + " && nft add rule inet cut out meta l4proto udp " + pc +
                     " && nft add rule inet cut in meta l4proto udp " + pc
               : "nft delete table inet cut";
        ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
    }

    // `cutter` cuts the link for 40 s: both sides tell the drop, the Viewer within `drop_shown`,
    // and once it is whole the same session goes on: its consent carries over, nobody is asked
    // and no new code is used.
    void drop_and_resume(const std::function<void(bool)>& cutter, std::chrono::milliseconds drop_shown,
                         std::string_view link) {
        cutter(true);
        const auto cut_at = Clock::now();
        const auto viewer_drop = view_until([](const ViewState& v) { return v.reconnecting && !v.live; }, drop_shown);
        EXPECT_TRUE(viewer_drop) << "no drop notice in the Viewer within " << drop_shown.count() / 1000 << " s of cutting "
                                 << link << ":\n" << transcript();
        EXPECT_TRUE(pc_said("support dropped: " + std::string(kPcDropped),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kCut - (Clock::now() - cut_at))));
        std::cout << "the Viewer told the drop " << (viewer_drop ? seconds(*viewer_drop) : std::string("never"))
                  << " after cutting " << link << ", the PC " << seconds(Clock::now() - cut_at) << " after it at most\n";
        std::this_thread::sleep_for(kCut - std::min<Clock::duration>(kCut, Clock::now() - cut_at));
        cutter(false);
        const auto whole_at = Clock::now();
        ASSERT_TRUE(pc_said("support is running", 180s, 2));
        const auto back = view_until([](const ViewState& v) { return v.live && !v.ended; }, 120s);
        ASSERT_TRUE(back) << transcript();
        std::cout << "resumed " << seconds(Clock::now() - whole_at) << " after " << link << " was whole again\n";
        const std::string pc = log("pc");
        EXPECT_EQ(count(pc, "drive_pc: allowed support"), 1u) << "the resume asked the person again:\n" << pc;
        EXPECT_EQ(count(pc, "drive_pc: the support code is"), 1u) << pc;
    }

    velmora::test::TempDir dir_;
    std::unique_ptr<testing::PrivateNetworkScope> network_;  // left last: everything below lives in it
    std::unique_ptr<devserver::DevServer> server_;
    std::string pc_display_, viewer_display_;
    std::vector<std::string> pc_wrapper_;  // what runs the PC's driver, when anything does
    std::optional<fs::path> pc_cgroup_;
    std::string pc_cgroup_rule_;
    std::optional<testing::Daemon> pc_x_, viewer_x_, wm_, pc_, technician_;
};

TEST_F(SessionEndProgram, EndSessionInTheViewerIsSupportFinishedOnThePc) {
    start_session();
    if (HasFatalFailure()) return;
    velmora::test::write_text_file(dir_.path() / "steps/end", "");
    ASSERT_TRUE(viewer_said("PRESSED END", 30s));
    const auto began = Clock::now();
    ASSERT_TRUE(pc_said("support finished: Support finished", 30s));
    std::cout << "the PC said support finished " << seconds(Clock::now() - began) << " after End session\n";
    const std::string pc = log("pc");
    // The spent code hidden again, and End offered for the Host that still runs.
    EXPECT_NE(pc.find("; the code is hidden; End is offered\n"), std::string::npos) << pc;
    EXPECT_EQ(pc.find("drive_pc: support dropped"), std::string::npos) << "the end reached the PC as a drop:\n" << pc;
    EXPECT_TRUE(view_until([](const ViewState& v) { return v.ended && !v.offer && !v.reconnecting; }, 30s)) << transcript();
}

TEST_F(SessionEndProgram, EndSupportOnThePcEndsTheViewersSessionWithNoReconnectOffered) {
    start_session();
    if (HasFatalFailure()) return;
    ::kill(pc_->pid(), SIGUSR1);
    ASSERT_TRUE(pc_said("support ended", 30s));
    // The PC's page after it: the spent code hidden (End goes once the Host has stopped).
    ASSERT_TRUE(pc_said("support finished: ", 30s));
    const std::string pc = log("pc");
    EXPECT_NE(pc.find("; the code is hidden; ", pc.find("drive_pc: support ended")), std::string::npos) << pc;
    const auto ended = view_until([](const ViewState& v) { return v.ended && !v.reconnecting; }, 90s);
    ASSERT_TRUE(ended) << transcript();
    // It stays so: nothing reconnects to a PC whose support ended, and the Viewer says why.
    std::this_thread::sleep_for(5s);
    const auto v = view();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->ended);
    EXPECT_FALSE(v->offer) << v->text;
    EXPECT_FALSE(v->reconnecting) << v->text;
    EXPECT_NE(v->text.find("new code"), std::string::npos) << v->text;
    std::cout << "the Viewer shows: " << v->text << "\n";
}

TEST_F(SessionEndProgram, ALinkCutFor40SecondsIsADropOnBothSidesAndTheSessionResumesWithoutANewCode) {
    start_session();
    if (HasFatalFailure()) return;
    drop_and_resume([this](bool on) { cut(on); }, kCut, "the link");
}

TEST_F(SessionEndProgram, ALinkCutWhileThePcEndsSupportIsARefusedResumeThatTheViewerTells) {
    start_session();
    if (HasFatalFailure()) return;
    cut(true);
    const auto cut_at = Clock::now();
    ASSERT_TRUE(pc_said("support dropped: " + std::string(kPcDropped), std::chrono::duration_cast<std::chrono::milliseconds>(kCut)));
    // The person ends support while the PC cannot reach the server.
    ::kill(pc_->pid(), SIGUSR1);
    ASSERT_TRUE(pc_said("support ended", 30s));
    std::this_thread::sleep_for(kCut - std::min<Clock::duration>(kCut, Clock::now() - cut_at));
    cut(false);
    const auto whole_at = Clock::now();
    const auto refused = view_until([](const ViewState& v) { return v.ended && !v.reconnecting && !v.offer; }, 150s);
    ASSERT_TRUE(refused) << transcript();
    std::cout << "the refusal was told " << seconds(Clock::now() - whole_at) << " after the link was whole again\n";
    std::this_thread::sleep_for(5s);
    const auto v = view();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->ended && !v->offer && !v->reconnecting) << v->text;
    EXPECT_NE(v->text.find("new code"), std::string::npos) << v->text;
    std::cout << "the Viewer shows: " << v->text << "\n";
    EXPECT_EQ(count(log("pc"), "drive_pc: support is running"), 1u) << transcript();
}

TEST_F(SessionEndProgram, APcSideCutIsADropTheViewerShowsAndTheSessionResumesWithoutANewCode) {
    if (!pc_in_own_cgroup()) GTEST_SKIP() << "no cgroup v2 hierarchy below /sys/fs/cgroup to tell the PC's packets by";
    start_session();
    if (HasFatalFailure()) return;
    // The Viewer's own link is whole: only the relay, finding the PC silent, can tell it.
    drop_and_resume([this](bool on) { cut_pc(on); }, kPcSideDropShown, "the PC's link");
}

TEST_F(SessionEndProgram, APcThatCannotRecordTheSessionRefusesItAndTheViewerIsNotToldWhy) {
    // The PC's system journal is gone from under it: its first audit event, the consent, fails.
    pc_wrapper_ = {"/bin/sh", "-c", "mount -t tmpfs tmpfs /run/systemd/journal && exec \"$@\"", "sh"};
    start_pc();
    ASSERT_TRUE(pc_said("the support code is", 120s));
    velmora::test::write_text_file(dir_.path() / "steps/no-wait", "");
    technician_.emplace(start("viewer", viewer_display_,
                              {source("tests/desktop/pellwin/technician.py"), program(), server_->origin(),
                               (dir_.path() / "code").string(), (dir_.path() / "steps").string()}));
    ASSERT_TRUE(pc_said("allowed support", 180s));
    const auto allowed_at = Clock::now();
    // The PC's driver gives up on the page's refusal.
    ASSERT_TRUE(test::eventually(60s, [&] { return log("pc").find("drive_pc: failed: the page says: ") != std::string::npos; }))
        << transcript();
    const std::string pc = log("pc");
    const std::size_t said = pc.find("drive_pc: failed: the page says: ");
    const std::string reason = pc.substr(said + 33, pc.find('\n', said) - said - 33);
    EXPECT_EQ(reason.rfind("Support could not start because the session could not be recorded: Could not write the audit "
                           "event to the system journal", 0), 0u) << pc;
    // Nothing was recorded, so nothing reached the server: the Viewer still waits for the PC, well
    // within its relay wait, and shows nothing of the PC's reason.
    EXPECT_FALSE(view_until([](const ViewState& v) { return v.ended || v.live; }, 15s)) << transcript();
    const auto v = view();
    ASSERT_TRUE(v) << transcript();
    EXPECT_FALSE(v->ended || v->live) << v->text;
    EXPECT_EQ(v->text.find("could not be recorded"), std::string::npos) << v->text;
    std::cout << "the Viewer shows, " << seconds(Clock::now() - allowed_at) << " after the person allowed support: "
              << v->text << "\n";
}

}  // namespace
}  // namespace velmora::desktop
