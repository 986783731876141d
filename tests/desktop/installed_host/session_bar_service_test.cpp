// The session bar as the installed Host runs it, end to end with the real desktop program: the
// Host's status pipe server, served through its supervisor with a support code and its chat hub,
// runs as the Host's unit "VelmoraHost" of a systemd of the test's own (with the system bus, over
// which the desktop program asks systemd which process the installed Host is); it starts
// Velmora-Viewer, installed beside it as the status program, as the service starts the session
// bar: as the person's account, in their session of the session table, on an Xvfb of the test.
// The bar's status requests reach the server over the real socket only once its check of the
// server has passed; the person pauses remote access and answers the technician through the bar
// with XTest keys; its window's close button only minimises it while the session runs; it counts
// as running while it runs, and not once it has ended with the session.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/fd.hpp"
#include "platform/os/job.hpp"
#include "platform/os/known_folders.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"
// Last: Xlib's macros would hide names of the headers before them.
#include "tests/platform/x11/top_window.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The person's account, which only the namespaces' own copy of /etc knows.
constexpr uid_t kPerson = 61857;
// The bar's window while "Ann Tech" (the status host's technician) is connected, and the
// conversation's window.
constexpr std::string_view kBarTitle = "Ann Tech is connected";
constexpr std::string_view kChatTitle = "Velmora — Support chat";

// The status host's control channel: the test listens, the Host's unit connects.
class Control {
public:
    explicit Control(const fs::path& path) : listening_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
        bound_ = listening_ && ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listening_.get(), 1) == 0;
    }
    bool bound() const { return bound_; }

    // The Host's connection, within `limit`.
    bool accept(std::chrono::milliseconds limit) {
        pollfd p{listening_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        channel_ = Fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(channel_);
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(channel_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line that starts with `prefix`, the others kept in the transcript; none when the
    // channel ends or `limit` passes first.
    std::optional<std::string> next(std::string_view prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                // The bar asks every 2 s: a line repeated is kept once.
                if (line != last_) transcript_ += line + "\n";
                last_ = line;
                if (line.starts_with(prefix)) return line.substr(prefix.size());
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{channel_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buffer[512];
            const ssize_t n = ::read(channel_.get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& transcript() const { return transcript_; }

private:
    Fd listening_;
    Fd channel_;
    bool bound_ = false;
    std::string pending_;
    std::string transcript_;
    std::string last_;
};

// Presses and releases `key` where the input focus is.
void press(Display* d, KeySym key) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
    XSync(d, False);
}

// Types `text` (lower-case letters and blanks) where the input focus is.
void type_text(Display* d, std::string_view text) {
    for (const char c : text) press(d, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
}

class SessionBarOfTheInstalledHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a systemd of our own and the person's account need root";
        if (auto probe = os::create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        const fs::path built = std::string(VELMORA_BINARY_DIR) + "/desktop";
        const fs::path viewer = built / "Velmora-Viewer";
        const fs::path status_host = built / "velmora-test-status-host";
        ASSERT_TRUE(fs::is_regular_file(viewer)) << viewer;
        ASSERT_TRUE(fs::is_regular_file(status_host)) << status_host;

        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        auto xvfb = testing::start_xvfb(dir_.path(), display_);
        ASSERT_TRUE(xvfb) << xvfb.error().chain();
        xvfb_.emplace(std::move(*xvfb));
        auto started =
            test::NamespacedSystemd::start(test::NamespacedSystemd::private_folders(layers_.path(), {"/etc"}));
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd_ = std::move(*started);

        // The person: an account with a home of its own.
        const fs::path home = dir_ / "home";
        fs::create_directory(home);
        ASSERT_EQ(::chown(home.c_str(), kPerson, kPerson), 0);
        std::ofstream(systemd_->inside("/etc/passwd"), std::ios::app)
            << "velmora-person:x:" << kPerson << ":" << kPerson << "::" << home.string() << ":/usr/sbin/nologin\n";
        std::ofstream(systemd_->inside("/etc/group"), std::ios::app) << "velmora-person:x:" << kPerson << ":\n";
        const std::string person = std::to_string(kPerson);
        if (!systemd_
                 ->enter({"/usr/bin/setpriv", "--reuid=" + person, "--regid=" + person, "--clear-groups", "/usr/bin/test",
                          "-x", viewer.string()})
                 .ok())
            GTEST_SKIP() << "the build folder is closed to other accounts";

        // The system bus, where the desktop program asks which process the installed Host is.
        for (const char* unit : {"dbus.socket", "dbus.service"}) fs::remove(systemd_->unit_dir() / unit);
        ASSERT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
        const auto bus = systemd_->systemctl({"start", "dbus.socket", "dbus.service"});
        ASSERT_EQ(bus.exit_code, 0) << bus.out << bus.err;
        ASSERT_TRUE(test::NamespacedSystemd::eventually(20s, [&] {
            return systemd_
                ->enter({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.systemd1",
                         "/org/freedesktop/systemd1", "org.freedesktop.DBus.Peer.Ping"})
                .ok();
        })) << "systemd never joined the system bus";

        // The installation: the Host's program with the desktop program beside it as the status
        // program.
        const fs::path folder = dir_ / "host";
        fs::create_directory(folder);
        service_program_ = folder / status_host.filename();
        fs::copy_file(status_host, service_program_);
        ::chmod(service_program_.c_str(), 0755);
        fs::create_symlink(viewer, folder / std::string(os::kCurrentNames.status_program));
        control_.emplace(dir_ / "control.sock");
        ASSERT_TRUE(control_->bound());
    }
    void TearDown() override {
        if (systemd_) (void)systemd_->systemctl({"stop", "VelmoraHost.service"});
        systemd_.reset();
    }

    // The Host's unit started, serving, and the session bar it started: its pid.
    std::string start_host() {
        test::write_text_file(systemd_->unit_dir() / "VelmoraHost.service",
                              "[Unit]\nDefaultDependencies=no\n[Service]\nEnvironment=TMPDIR=" + dir_.path().string() +
                                  "\nExecStart=" + service_program_.string() +
                                  " --control " + (dir_ / "control.sock").string() + " --session-bar " +
                                  std::to_string(kPerson) + " " + display_ + "\nStandardOutput=append:" +
                                  (dir_ / "host.log").string() + "\nStandardError=append:" +
                                  (dir_ / "host.log").string() + "\n");
        EXPECT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
        const auto host = systemd_->systemctl({"start", "VelmoraHost.service"});
        EXPECT_EQ(host.exit_code, 0) << host.out << host.err;
        if (!control_->accept(20s)) {
            ADD_FAILURE() << "the Host's unit never connected: " << log();
            return {};
        }
        if (!control_->next("SERVING", 20s)) {
            ADD_FAILURE() << log();
            return {};
        }
        auto child = control_->next("CHILD ", 20s);
        if (!child) ADD_FAILURE() << log();
        return child.value_or("");
    }
    std::string log() const { return control_->transcript() + test::read_text_file(dir_ / "host.log"); }
    std::optional<std::string> running() {
        control_->send("running");
        return control_->next("RUNNING ", 20s);
    }

    test::TempDir dir_;
    test::TempDir layers_;
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    std::unique_ptr<test::NamespacedSystemd> systemd_;
    fs::path service_program_;
    std::optional<Control> control_;
};

TEST_F(SessionBarOfTheInstalledHost, ItRunsAsThePersonPausesAndChatsOverThePipeAndEndsWithTheSession) {
    const std::string bar = start_host();
    ASSERT_FALSE(bar.empty());
    // The bar's status client writes its request only once it has found the server to be the
    // installed Host's unit; the server then reads it and asks who sent it.
    const auto asked = control_->next("ASKED " + bar + " ", 60s);
    ASSERT_TRUE(asked) << log();
    EXPECT_EQ(*asked, std::to_string(kPerson)) << "the bar runs as the person";
    EXPECT_EQ(running(), std::optional<std::string>("1")) << log();

    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr) << display_;
    struct Closer {
        Display* d;
        ~Closer() { XCloseDisplay(d); }
    } closer{x};

    // The technician's session starts: the bar shows it, titled by who is connected.
    control_->send("session");
    const Window window = testing::wait_for_top_window(x, std::string(kBarTitle));
    ASSERT_NE(window, 0u) << "the bar never showed the session: " << log();
    // The technician writes; the bar opens the conversation, where the person answers.
    control_->send("say Please save your work");
    const Window chat = testing::wait_for_top_window(x, std::string(kChatTitle));
    ASSERT_NE(chat, 0u) << "the conversation never opened: " << log();
    std::optional<std::string> heard;
    // Keys typed before the conversation has put the focus in its text box are lost: typed again.
    for (int attempt = 0; attempt < 3 && heard != std::optional<std::string>("saving now"); ++attempt) {
        std::this_thread::sleep_for(1s);
        XSetInputFocus(x, chat, RevertToPointerRoot, CurrentTime);
        type_text(x, "saving now");
        press(x, XK_Return);
        heard = control_->next("HEARD ", 10s);
    }
    EXPECT_EQ(heard, std::optional<std::string>("saving now")) << log();

    // The person presses the bar's close button, which only minimises the bar while the session
    // runs; then pauses remote access (after which the Host takes no chat line). The bar handles
    // the close before the keys, so the pause shows that it outlived the close.
    testing::ask_to_close(x, window);
    // The bar's buttons in order: "Make this a small bar", "End support", "Pause remote access".
    XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
    for (int i = 0; i < 3; ++i) press(x, XK_Tab);
    press(x, XK_Return);
    EXPECT_TRUE(control_->next("PAUSED", 20s)) << "the bar's pause never reached the main loop: " << log();

    // The session ends: the bar says so for a while, then ends by itself, and its lock with it.
    EXPECT_EQ(running(), std::optional<std::string>("1")) << log();
    control_->send("end");
    EXPECT_EQ(control_->next("ENDED ", 60s), std::optional<std::string>("0")) << log();
    EXPECT_EQ(control_->next("RUNNING ", 20s), std::optional<std::string>("0")) << log();
}

}  // namespace
}  // namespace velmora
