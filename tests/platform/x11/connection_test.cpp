// X connections of this program: Xlib's locking is on for every one of them,
// as several threads use Xlib at once, and a server that goes away only
// breaks its connections.

#include <gtest/gtest.h>

#include <thread>

#include "platform/x11/connection.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

// Xlib's own view of a connection, to see its lock.
#include <X11/Xlibint.h>
#undef Status

namespace velmora::platform::x11 {
namespace {

using XConnection = XvfbSuite;

TEST_F(XConnection, EveryConnectionIsLockedForThreads) {
    // Even one that other code opens without this class: the locking is on from the start.
    Display* plain = XOpenDisplay(display_.c_str());
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain->lock, nullptr);
    XCloseDisplay(plain);

    auto c = Connection::open(display_);
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_NE(c->get()->lock, nullptr);

    // Threads that use Xlib at the same time, each on its own connection, as the desktop's do.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                auto own = Connection::open(display_);
                ASSERT_TRUE(own);
                XInternAtom(own->get(), ("_VELMORA_TEST_" + std::to_string(i)).c_str(), False);
                XSync(own->get(), False);
            }
        });
    for (auto& t : threads) t.join();
}

TEST(XConnectionLoss, AServerThatGoesAwayBreaksItsConnectionsOnly) {
    testing::TempDir dir;
    std::string display;
    auto x = testing::start_xvfb(dir.path(), display);
    ASSERT_TRUE(x) << x.error().chain();
    auto server = std::make_unique<testing::Daemon>(std::move(*x));
    auto c = Connection::open(display);
    ASSERT_TRUE(c) << c.error().chain();
    server.reset();
    XSync(c->get(), False);  // would end the process with Xlib's own handler
    EXPECT_TRUE(c->broken());
    EXPECT_FALSE(c->wait_for_events(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace velmora::platform::x11
