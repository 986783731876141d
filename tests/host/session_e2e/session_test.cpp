// A whole session on Xvfb: the Viewer receives "ready", moves the pointer and
// types text that a client window receives, holds a key and ends; the Host
// lets the key go, ends with success and gives back everything it held.

#include <X11/keysym.h>

#include "e2e_fixture.hpp"

namespace velmora::e2e::test {
namespace {

TEST_F(SessionE2E, TheViewersInputReachesAClientWindowAndAKeyHeldAtTheEndIsLetGo) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host("e2e-input");
    struct Seen {
        std::vector<testing::ClientWindow::Event> pointer, key;
        std::vector<KeySym> typed;
        std::string error;
    } seen;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return noted(seen.error, joined.error());
        TestViewer& v = **joined;
        auto ready = co_await v.message("ready");
        if (!ready) seen.error = ready.error().chain();
        auto input = co_await point_and_type(v, window);
        seen.pointer = std::move(input.pointer);
        seen.typed = std::move(input.typed);
        auto held_op = send(v, Command::Key{0x41, true, 0x1E, false});
        auto held = co_await std::move(held_op);
        if (held) seen.key = window.take(1);
        auto ended_op = send(v, Command::End{});
        auto ended = co_await std::move(ended_op);
        if (ended) co_await read_to_end(v);
        for (const auto& e : window.take(1)) seen.key.push_back(e);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(seen.error, "");
    ASSERT_EQ(seen.pointer.size(), 1u);
    EXPECT_EQ(seen.pointer[0].type, MotionNotify);
    EXPECT_EQ(std::pair(seen.pointer[0].x, seen.pointer[0].y), std::pair(100, 50));
    EXPECT_EQ(seen.typed, (std::vector<KeySym>{XK_h, XK_e, XK_l, XK_l, XK_o}));
    // The key still held when the session ended was let go by the Host.
    ASSERT_EQ(seen.key.size(), 2u);
    EXPECT_EQ(seen.key[0].type, KeyPress);
    EXPECT_EQ(seen.key[0].keysym, XK_a);
    EXPECT_EQ(seen.key[1].type, KeyRelease);
    EXPECT_EQ(seen.key[1].keysym, XK_a);
    EXPECT_TRUE(ended) << ended.error().chain();
    const auto events = host_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"({"sessionId":"e2e-input","type":"active"})");
    // Input and the end of a session with one Viewer are nothing the session records itself.
    EXPECT_EQ(host_->audits(), std::vector<std::string>{});
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
