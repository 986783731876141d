// Whole sessions that meet faults: the relay cuts both ends, the Viewer's
// process is killed with a key held down, the desktop's X server goes away,
// and a second Viewer with another key tries the same session. Each ends with
// the session's own text, no key left down on the display and nothing of the
// Host's left behind.

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_fixture.hpp"
#include "engine/session/session_errors.hpp"

namespace velmora::e2e::test {
namespace {

constexpr unsigned kKeycodeA = 38;  // evdev KEY_A + 8

// Whether the X server has `keycode` down, as any client would see it.
bool key_down(const std::string& display, unsigned keycode) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// The test Viewer in a process of its own (viewer_process.cpp), fed its session on
// its standard input, which stays open while it lives.
class ViewerProcess {
public:
    explicit ViewerProcess(const std::string& input) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Nothing of this process (the Host's sockets, X connections) goes with it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const std::string program = std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-viewer";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        for (std::size_t at = 0; pid_ > 0 && at < input.size();) {
            const ssize_t n = ::write(in_, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    }
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;
    ~ViewerProcess() { (void)kill(); }

    // The first line it writes (without its end), or what came before it closed or 10 seconds passed.
    std::string line() {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1 || c == '\n') break;
            got.push_back(c);
        }
        return got;
    }
    // Kills it with SIGKILL, waits for it and closes the pipes; whether the kill is what ended it.
    bool kill() {
        bool killed = false;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            killed = ::waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            pid_ = -1;
        }
        for (int* fd : {&in_, &out_})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        return killed;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

class SessionFaults : public SessionE2E {
protected:
    // Joins, reads "ready", presses A and waits for the client window to see it.
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join_holding_a_key(testing::ClientWindow& window) {
        auto joined = co_await join_ready();
        if (!joined) co_return joined;
        auto pressing = send(**joined, Command::Key{0x41, true, 0x1E, false});
        auto pressed = co_await std::move(pressing);
        if (!pressed) co_return std::unexpected(pressed.error());
        const auto events = window.take(1);
        if (events.size() != 1 || events[0].type != KeyPress) co_return fail(std::string("A never went down"));
        co_return joined;
    }
};

TEST_F(SessionFaults, TheRelayCuttingBothEndsEndsTheSessionAndLetsTheKeyGo) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host("e2e-cut");
    std::string error;
    bool viewer_saw_the_end = false;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_holding_a_key(window);
        if (!joined) co_return noted(error, joined.error());
        // Both ends cut at once; the relay may have closed the Host's end already when the second cut comes.
        EXPECT_TRUE(server_->drop(session_, devserver::Side::viewer));
        (void)server_->drop(session_, devserver::Side::host);
        co_await read_to_end(**joined);
        viewer_saw_the_end = true;
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_TRUE(viewer_saw_the_end);
    // The receive loop meets the relay's Close, or the writer meets the cut first, in whichever state the
    // socket is in by then.
    ASSERT_FALSE(ended);
    const std::vector<std::string> losses = {std::string(session::kViewerDisconnected), "Broken pipe",
                                             "Connection reset by peer", "Transport endpoint is not connected"};
    EXPECT_NE(std::find(losses.begin(), losses.end(), ended.error().message()), losses.end())
        << ended.error().chain();
    const auto released = window.take(1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, KeyRelease);
    EXPECT_FALSE(key_down(display_, kKeycodeA));
    host_.reset();
    expect_nothing_held();
}

TEST_F(SessionFaults, AViewerProcessKilledWithAKeyDownLeavesNoKeyDown) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host("e2e-killed");
    const auto& secret = viewer_keys_.private_key;
    ViewerProcess viewer(server_->origin() + "\n" + session_ + "\n" + std::string(testing::kViewerToken) + "\n" +
                         base64::encode(std::span(secret.data(), secret.size())) + "\n" + viewer_keys_.public_key +
                         "\n" + host_keys_.public_key + "\n");
    ASSERT_EQ(viewer.line(), "pressed");
    const auto pressed = window.take(1);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].type, KeyPress);
    EXPECT_TRUE(key_down(display_, kKeycodeA));
    EXPECT_TRUE(viewer.kill());
    const Status ended = host_end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), session::kViewerDisconnected);
    const auto released = window.take(1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, KeyRelease);
    EXPECT_EQ(released[0].keysym, XK_a);
    EXPECT_FALSE(key_down(display_, kKeycodeA));
    host_.reset();
    expect_nothing_held();
}

TEST_F(SessionFaults, ADesktopThatLosesItsXServerEndsTheSessionWithoutTakingTheProcess) {
    // The Host follows its display by name and may reach a new server there before the session
    // ends: on a number of this test's own, as another test's server could take a freed low
    // number and receive this Host's input.
    xvfb_.reset();
    auto x = testing::start_xvfb(dir_.path(), display_, {"-br", testing::private_display()}, "640x480x24");
    ASSERT_TRUE(x) << x.error().chain();
    xvfb_.emplace(std::move(*x));
    start_host("e2e-x-gone");
    std::string error;
    std::size_t after_loss = 0;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return noted(error, joined.error());
        auto ready = co_await (*joined)->message("ready");
        if (!ready) error = ready.error().chain();
        xvfb_.reset();  // the X server goes while the session captures from it
        // The Viewer keeps driving the PC that has lost its display.
        auto moving = send(**joined, Command::Pointer{10, 10, 0, false});
        co_await std::move(moving);
        after_loss = co_await read_to_end(**joined);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    // The capture's own failure ends the session; the process and the test's other X server live on.
    ASSERT_FALSE(ended) << after_loss;
    EXPECT_EQ(ended.error().message(), "Cannot create capture context") << ended.error().chain();
    host_.reset();
    expect_nothing_held();
}

TEST_F(SessionFaults, ASecondViewerWithAnotherKeyIsRefusedAndTheFirstSessionGoesOn) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host("e2e-intruder");
    std::string error, intruder;
    std::vector<testing::ClientWindow::Event> after;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        auto ready = co_await v.message("ready");
        if (!ready) error = ready.error().chain();
        const transport::StaticKeyPair other = new_keys();
        auto second = co_await join(other);
        intruder = second ? "joined" : second.error().message();
        if (second) {
            auto pressing = send(**second, Command::Key{0x41, true, 0x1E, false});
            co_await std::move(pressing);
        }
        // The first Viewer still drives the PC and ends its session as usual.
        auto moving = send(v, Command::Pointer{to_input(30, kWidth), to_input(40, kHeight), 0, false});
        auto moved = co_await std::move(moving);
        if (moved) after = window.take(1);
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_NE(intruder, "joined");
    EXPECT_TRUE(ended) << ended.error().chain();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, MotionNotify);
    EXPECT_EQ(std::pair(after[0].x, after[0].y), std::pair(30, 40));
    EXPECT_FALSE(key_down(display_, kKeycodeA));
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
