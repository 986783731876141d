// Whole sessions that meet faults: the relay cuts both ends, the Viewer dies
// with a key held down, the desktop's X server goes away, and a second Viewer
// with another key tries the same session. Each ends with the session's own
// text, no key left down on the display and nothing of the Host's left behind.

#include <X11/keysym.h>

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

class SessionFaults : public SessionE2E {
protected:
    // Joins, reads "ready", presses A and waits for the client window to see it.
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> join_holding_a_key(testing::ClientWindow& window) {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return joined;
        auto ready = co_await (*joined)->message("ready");
        if (!ready) co_return std::unexpected(ready.error());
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
        if (!joined) {
            error = joined.error().chain();
            co_return false;
        }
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
    // The receive loop meets the relay's Close, or the writer meets the cut first.
    ASSERT_FALSE(ended);
    const std::vector<std::string> losses = {std::string(session::kViewerDisconnected), "Broken pipe",
                                             "Connection reset by peer"};
    EXPECT_NE(std::find(losses.begin(), losses.end(), ended.error().message()), losses.end())
        << ended.error().chain();
    const auto released = window.take(1);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, KeyRelease);
    EXPECT_FALSE(key_down(display_, kKeycodeA));
    host_.reset();
    expect_nothing_held();
}

TEST_F(SessionFaults, AViewerThatDiesWithAKeyDownLeavesNoKeyDown) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host("e2e-killed");
    std::string error;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_holding_a_key(window);
        if (!joined) {
            error = joined.error().chain();
            co_return false;
        }
        (*joined)->drop();
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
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
    start_host("e2e-x-gone");
    std::string error;
    std::size_t after_loss = 0;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join(viewer_keys_);
        if (!joined) {
            error = joined.error().chain();
            co_return false;
        }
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
        if (!joined) {
            error = joined.error().chain();
            co_return false;
        }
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
