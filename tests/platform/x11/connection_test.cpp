// X connections of this program: Xlib's locking is on for every one of them,
// as several threads use Xlib at once, and a server that goes away only
// breaks its connections.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "engine/dxgi/duplication.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/input_blocker.hpp"
#include "platform/x11/screen_capture.hpp"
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

// The desktop's threads each hold their own connection and open it again once its server has
// gone; a display manager restarts the server on the same display number. Every restart has
// the threads close and open connections at once, all of them using XInput: none may crash or
// hang, however often the server comes back.
TEST(XConnectionLoss, ThreadsReconnectAcrossManyRestartsOfTheServerOnOneDisplay) {
    constexpr int kRestarts = 60;
    constexpr int kThreads = 4;
    testing::TempDir dir;
    std::string display;
    auto x = testing::start_xvfb(dir.path(), display, {testing::private_display()}, "320x240x24");
    ASSERT_TRUE(x) << x.error().chain();
    auto server = std::make_unique<testing::Daemon>(std::move(*x));

    // Shared with the child that runs the threads: how many connections each has opened.
    auto* opened = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>) * (kThreads + 1), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(opened, MAP_FAILED);
    for (int i = 0; i <= kThreads; ++i) new (&opened[i]) std::atomic<long>(0);
    std::atomic<long>& stop = opened[kThreads];

    // In a child process, so that a crash or a hang shows as this test's failure.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (stop.load() == 0) {
                    if (t % 2 == 0) {
                        // The capture thread: pictures until the server goes.
                        auto backend = ScreenCapture::open(display);
                        if (!backend) continue;
                        opened[t].fetch_add(1);
                        if (auto outputs = (*backend)->outputs(); !outputs) continue;
                        auto source = dxgi::set_up(**backend, 0, 0);
                        while (source && stop.load() == 0 && !(*backend)->connection().broken())
                            if (!dxgi::acquire(*source, 20)) break;
                    } else {
                        // The input side: its XInput connection, read until the server goes.
                        auto blocker = XInputBlocker::open(display);
                        if (!blocker) continue;
                        opened[t].fetch_add(1);
                        while (stop.load() == 0 && (*blocker)->block(false)) {
                            (void)(*blocker)->escape_requested();
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }
                    }
                }
            });
        for (auto& t : threads) t.join();
        ::_exit(0);
    }

    int status = 0;
    bool ended = false;
    const auto child_ended = [&] { return ended || (ended = ::waitpid(child, &status, WNOHANG) == child); };
    // Waits until every thread has opened a connection since `before`; false after 30 s.
    const auto all_reconnected = [&](const std::vector<long>& before) {
        for (int wait = 0; wait < 3000; ++wait) {
            bool all = true;
            for (int t = 0; t < kThreads; ++t) all = all && opened[t].load() > before[t];
            if (all) return true;
            if (child_ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto counts = [&] {
        std::vector<long> c;
        for (int t = 0; t < kThreads; ++t) c.push_back(opened[t].load());
        return c;
    };
    bool alive = all_reconnected(std::vector<long>(kThreads, 0));
    int restarts = 0;
    for (; alive && restarts < kRestarts; ++restarts) {
        const auto before = counts();
        server.reset();
        // The same display number again (the test's own, so no other test's server takes it).
        std::string again = display, refused;
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            auto next = testing::start_x_server(
                "/usr/bin/Xvfb", {display, "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"},
                dir.path() / "xvfb.log", again);
            if (next)
                server = std::make_unique<testing::Daemon>(std::move(*next));
            else
                refused = next.error().chain();
            if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        alive = all_reconnected(before);
        if (!alive && !server) ADD_FAILURE() << "no server came back on " << display << ": " << refused;
    }
    stop.store(1);
    server.reset();  // the threads' connections break, and they see the stop
    for (int wait = 0; wait < 3000 && !child_ended(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool hung = !ended;
    if (hung) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(alive) << "the threads stopped reconnecting after " << restarts << " restarts";
    EXPECT_FALSE(hung) << "the threads did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the threads' process died of signal " + std::to_string(WTERMSIG(status)) : "");
    EXPECT_EQ(restarts, kRestarts);
    ::munmap(opened, sizeof(std::atomic<long>) * (kThreads + 1));
}

}  // namespace
}  // namespace velmora::platform::x11
