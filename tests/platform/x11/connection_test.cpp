// X connections of this program: Xlib's locking is on for every one of them,
// as several threads use Xlib at once, and a server that goes away only
// breaks its connections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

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

// An X server on loopback TCP that answers a client's connection set-up with a screen and
// then goes away: it dies the moment XOpenDisplay makes its first round trip of its own.
class DyingServer {
public:
    DyingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int n = 7100 + ::getpid() % 500; n < 7900; ++n) {
            a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                display_ = "127.0.0.1:" + std::to_string(n);
                break;
            }
        }
        if (!display_.empty()) ::listen(listener_, 1);
    }
    ~DyingServer() { ::close(listener_); }
    const std::string& display() const { return display_; }

    // Takes one client through its set-up, reads its first request and hangs up.
    bool serve_one() {
        const int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) return false;
        std::uint8_t request[12];
        bool ok = ::recv(s, request, sizeof request, MSG_WAITALL) == sizeof request && request[0] == 'l';
        const auto padded = [](unsigned n) { return (n + 3u) & ~3u; };
        const std::size_t auth = padded(request[6] | request[7] << 8) + padded(request[8] | request[9] << 8);
        std::vector<std::uint8_t> skipped(auth);
        if (ok && auth > 0) ok = ::recv(s, skipped.data(), auth, MSG_WAITALL) == static_cast<ssize_t>(auth);
        std::vector<std::uint8_t> body;
        const auto u8 = [&](unsigned v) { body.push_back(static_cast<std::uint8_t>(v)); };
        const auto u16 = [&](unsigned v) { u8(v), u8(v >> 8); };
        const auto u32 = [&](unsigned v) { u16(v), u16(v >> 16); };
        // Release, resource ids, motion buffer; vendor length 1, longest request, one screen,
        // one format, LSB image and bitmap order, 32-bit scanlines, keycodes 8-255.
        u32(1), u32(0x200000), u32(0x1fffff), u32(0), u16(1), u16(65535), u8(1), u8(1);
        u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);
        u8('v'), u8(0), u8(0), u8(0);
        u8(24), u8(32), u8(32), u8(0), u32(0);                                   // the pixmap format
        u32(0x100), u32(0x20), u32(0xffffff), u32(0), u32(0), u16(640), u16(480);  // the screen
        u16(170), u16(127), u16(1), u16(1), u32(0x21), u8(0), u8(0), u8(24), u8(1);
        u8(24), u8(0), u16(1), u32(0);                                            // its depth
        u32(0x21), u8(4), u8(8), u16(256), u32(0xff0000), u32(0xff00), u32(0xff), u32(0);  // TrueColor
        const std::vector<std::uint8_t> head = {1, 0, 11, 0, 0, 0, static_cast<std::uint8_t>(body.size() / 4),
                                                static_cast<std::uint8_t>(body.size() / 4 >> 8)};
        ok = ok && ::send(s, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) &&
             ::send(s, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
        std::uint8_t first[4];
        ok = ok && ::recv(s, first, sizeof first, MSG_WAITALL) == sizeof first;
        ::close(s);
        return ok;
    }

private:
    int listener_ = -1;
    std::string display_;
};

// X errors come late: the error of a request made before a trap began (a window's damage the
// server freed with the window meanwhile) is read while the later trap waits, and must not fail
// what that trap guards; the trap's own failed requests and those of the traps around it still count.
TEST_F(XConnection, AnErrorIsTheTrapsOnlyWhenItsRequestWentOutInsideIt) {
    auto c = Connection::open(display_);
    ASSERT_TRUE(c) << c.error().chain();
    Display* d = c->get();
    const Pixmap none = 0x1fffffff;  // no such resource: freeing it fails with BadPixmap
    struct Row {
        const char* name;
        bool before_trap, trapped_before, inside, outer_open;
        int trap_sees, outer_sees;
    };
    const Row rows[] = {
        {"an untrapped request before the trap", true, false, false, false, 0, 0},
        {"a request of an ended trap, unsynced", true, true, false, false, 0, 0},
        {"a request inside the trap", false, false, true, false, BadPixmap, 0},
        {"a request of the outer trap before the inner one", true, false, false, true, 0, BadPixmap},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Connection::Trap> outer;
        if (row.outer_open) outer.emplace(*c);
        if (row.before_trap) {
            std::optional<Connection::Trap> ended;
            if (row.trapped_before) ended.emplace(*c);
            XFreePixmap(d, none);
            XFlush(d);
        }
        int seen = 0;
        {
            Connection::Trap trap(*c);
            if (row.inside) XFreePixmap(d, none);
            XInternAtom(d, "_VELMORA_TRAP_CHECK", False);  // a round trip, which reads the error
            seen = trap.sync();
        }
        EXPECT_EQ(seen, row.trap_sees);
        if (outer) {
            EXPECT_EQ(outer->sync(), row.outer_sees);
        }
    }
}

TEST_F(XConnection, AServerLostWhileTheConnectionIsBeingOpenedFailsTheOpenOnly) {
    DyingServer dying;
    ASSERT_FALSE(dying.display().empty()) << "no free loopback port for an X display";
    // In a child process, as Xlib's own reaction would end the process (status 1).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lost = Connection::open(dying.display());
        if (lost || lost.error().message() != "Cannot connect to the X server " + dying.display()) ::_exit(2);
        // Xlib is left usable, on this thread and on others.
        auto c = Connection::open(display_);
        if (!c) ::_exit(3);
        Connection::Trap trap(*c);
        XInternAtom(c->get(), "_VELMORA_AFTER_LOSS", False);
        if (trap.sync() != 0) ::_exit(4);
        bool other = false;
        std::thread([&] { other = static_cast<bool>(Connection::open(display_)); }).join();
        ::_exit(other ? 0 : 5);
    }
    EXPECT_TRUE(dying.serve_one());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
