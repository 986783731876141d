// The desktop side on real X servers: frames and mode changes on Xorg with
// the dummy driver, a second output showing up once in the frames' screen
// lists, and the worker threads following the input desktop from one X
// server to another and back, without leaving X connections behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/capture/unavailable.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/json/json.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "platform/x11/display_settings.hpp"
#include "support/async.hpp"
#include "engine/loopback/capture.hpp"
#include "support/sound_packets.hpp"
#include "support/threads.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/pulse_server.hpp"
#include "tests/platform/x11/xorg_suite.hpp"

namespace velmora::platform::x11 {
namespace {

using session::Command;
using namespace std::chrono_literals;

capture::CaptureRequest still() {
    capture::CaptureRequest r;
    r.codec = capture::Codec::jpeg;
    r.refresh = true;
    r.wait_ms = 20;
    return r;
}

// Sockets this process holds open: each X connection is one, but for the one the X layer
// keeps for the process's life.
int open_sockets() {
    int n = 0;
    const std::string kept = std::to_string(kept_connection_descriptor());
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(dir)) {
        // The kept connection is recognised by its descriptor number, which is the entry's name in
        // this directory. The descriptor of the directory listing itself is not a socket and so is
        // not counted.
        if (e->d_name == kept) continue;
        struct stat st{};
        // The entries are symbolic links, and a flag of 0 makes fstatat follow them to what the
        // descriptor refers to. A descriptor that another thread closes in between fails here and
        // is passed over.
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    ::closedir(dir);
    return n;
}

std::unique_ptr<desktop::Desktop> start_desktop(const std::filesystem::path& file, const std::string& display,
                                                std::uint32_t permissions) {
    auto desktops = std::make_shared<FileDesktopSwitch>(file, desktop::InputDesktop{"Default", display});
    auto d = desktop::start(permissions, 0, {}, desktop_platform(desktops, {}));
    // ASSERT cannot be used in a function that returns a value. A failure is recorded here and
    // null returned, and the caller's own ASSERT_TRUE(d) then ends the test.
    EXPECT_TRUE(d) << d.error().chain();
    return d ? std::move(*d) : nullptr;
}

class DesktopOnXorg : public XorgSuite {
protected:
    void SetUp() override { ASSERT_TRUE(FileDesktopSwitch::write(file(), {"Default", display_})); }
    std::filesystem::path file() const { return dir_->path() / "input-desktop"; }
    velmora::testing::Runtime runtime;
};

TEST_F(DesktopOnXorg, AModeChangeIsUndoneWhenTheSessionEnds) {
    auto d = start_desktop(file(), display_, 0x3);
    ASSERT_TRUE(d);
    auto changed = runtime.run(d->request(Command::Resolution{0, 1280, 720}, 0));
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_EQ(json::to_text(*changed->find("current")), R"({"height":720,"width":1280})");
    // "own" keeps the mode the screen had before the session changed it, which is the one that
    // must be back at the end.
    EXPECT_EQ(json::to_text(*changed->find("own")), R"({"height":1080,"width":1920})");
    EXPECT_EQ(*changed->find("changed"), json::Value(true));
    auto refused = runtime.run(d->request(Command::Resolution{0, 1000, 700}, 0));
    EXPECT_EQ(refused.error().message(), "That screen cannot show that resolution");
    auto gone = runtime.run(d->request(Command::DisplayModes{3}, 0));
    EXPECT_EQ(gone.error().message(), "That screen is no longer connected");

    // A connection of its own, independent of the desktop, so the monitors can still be read after
    // the desktop is gone.
    auto displays = RandrDisplays::open(display_);
    ASSERT_TRUE(displays);
    EXPECT_EQ((*displays)->monitors().value()[0].width, 1280);
    // The next line checks without waiting, so the old mode must be restored by the time the
    // destructor returns.
    d.reset();
    EXPECT_EQ((*displays)->monitors().value(), (std::vector<desktop::Display>{{"Screen 1", 0, 0, 1920, 1080}}));
}

TEST_F(DesktopOnXorg, SoundComesFromTheDefaultSinkOfTheUsersServer) {
    auto pa = velmora::testing::PulseServer::start({"sink_name=speakers format=float32le rate=48000 channels=2"});
    ASSERT_TRUE(pa) << pa.error().chain();
    ::setenv("PULSE_SERVER", (*pa)->address().c_str(), 1);
    // Removes the variable on each way out of the test, a failing ASSERT included, so that later
    // tests do not look for a sound server that has ended.
    struct Unset {
        ~Unset() { ::unsetenv("PULSE_SERVER"); }
    } unset;
    auto d = start_desktop(file(), display_, 0x1);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->sound_available());
    // A steady tone of half scale, so that what arrives is what the sink plays.
    const auto tone = (*pa)->dir() / "tone.raw";
    {
        // The inner block closes the stream, so the whole tone is on disk before the player opens
        // it.
        std::ofstream out(tone, std::ios::binary);
        for (int n = 0; n < 48000 * 4; ++n) {
            // The sign changes every 24 samples, so a period is 48 samples and 48000 / 48 gives
            // 1000 Hz. The loop writes 48000 * 4 frames, which is four seconds, with the same
            // value for left and right.
            const float v = (n / 24) % 2 ? 0.5f : -0.5f;  // 1 kHz square wave
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    auto player = (*pa)->play("speakers", tone, 48000, 2);
    ASSERT_TRUE(player) << player.error().chain();
    bool loud = false;
    std::vector<session::SoundStatus> statuses;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; !loud && std::chrono::steady_clock::now() < deadline;) {
        auto got = runtime.run(d->take_sound(100, 1));
        ASSERT_TRUE(got) << got.error().chain();
        if (got->status) statuses.push_back(*got->status);
        for (const auto& bytes : got->packets) {
            auto p = velmora::test::decode_sound_packet(bytes);
            ASSERT_TRUE(p);
            // Half scale is about 16384 in 16 bits, so 8000 is passed with room for losses on the
            // way, while silence or faint noise stays below it. Widening to int first lets abs
            // take -32768 as well.
            loud = loud || std::ranges::any_of(p->samples, [](std::int16_t s) { return std::abs(int{s}) > 8000; });
        }
    }
    EXPECT_TRUE(loud);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(test::threads_named(loopback::kThreadName), 1);
    ASSERT_TRUE(runtime.run(d->take_sound(0, 0)));
    d.reset();
    EXPECT_TRUE(test::threads_named_gone_within({loopback::kThreadName}, 5s));
}

TEST_F(DesktopOnXorg, ASecondOutputShowsUpOnceInTheFrames) {
    auto d = start_desktop(file(), display_, 0x1);
    ASSERT_TRUE(d);
    auto first = runtime.run(d->capture(0, still()));
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->frames.size(), 1u);
    EXPECT_FALSE(first->screens);
    auto picture = runtime.run(d->snapshot(0));
    ASSERT_TRUE(picture) << picture.error().chain();
    ASSERT_TRUE(*picture);
    ASSERT_GT((*picture)->size(), 2u);
    EXPECT_EQ((**picture)[0], 0xFF);  // a JPEG file
    EXPECT_EQ((**picture)[1], 0xD8);

    // The mode has to be added to the output first, as xrandr refuses to select one that the
    // output does not list.
    ASSERT_EQ(xrandr({"--addmode", "DUMMY1", "1280x720"}), 0);
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"}), 0);
    const std::vector<desktop::Display> both = {{"Screen 1", 0, 0, 1920, 1080}, {"Screen 2", 1920, 0, 1280, 720}};
    // Counts the frames that carry a list. Frames before the first list keep the loop going, and
    // the first frame without one after it ends the loop. Two lists in a row would give 2, and no
    // list within 10 seconds gives 0, so both fail the check for 1.
    int carried = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        auto meta = runtime.run(d->capture(0, still()));
        ASSERT_TRUE(meta) << meta.error().chain();
        if (meta->screens) {
            EXPECT_EQ(*meta->screens, both);
            ++carried;
        } else if (carried > 0) {
            break;  // the list went out once; this frame carries none
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(carried, 1);
    EXPECT_EQ(d->live_displays(), both);
    // The new screen is captured by its own thread.
    auto second = runtime.run(d->capture(1, still()));
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(second->info->width, 1280u);
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--off"}), 0);
}

class DesktopFollowing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        std::filesystem::create_directories(dir_->path() / "a");
        std::filesystem::create_directories(dir_->path() / "b");
        // The two screens differ in size, so the width of a frame tells which server drew it: 640
        // for the first, 800 for the second.
        auto a = testing::start_xvfb(dir_->path() / "a", a_, {}, "640x480x24");
        auto b = testing::start_xvfb(dir_->path() / "b", b_, {}, "800x600x24");
        ASSERT_TRUE(a) << a.error().chain();
        ASSERT_TRUE(b) << b.error().chain();
        server_a_ = new testing::Daemon(std::move(*a));
        server_b_ = new testing::Daemon(std::move(*b));
    }
    static void TearDownTestSuite() {
        // The servers go before the folder they were started in. Where the set-up stopped early
        // the pointers are still null, and deleting null does nothing.
        delete server_a_;
        delete server_b_;
        delete dir_;
    }
    std::filesystem::path file() const { return dir_->path() / "input-desktop"; }
    void show(const std::string& name, const std::string& display) {
        ASSERT_TRUE(FileDesktopSwitch::write(file(), {name, display}));
    }
    // The width of the frames of screen 0 once they come from the other server.
    std::uint32_t frame_width_becomes(desktop::Desktop& d, std::uint32_t width) {
        std::uint32_t got = 0;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            auto meta = runtime.run(d.capture(0, still()));
            // A failed capture is passed over, since the desktop may be between two servers. got
            // keeps the last width seen, so after 10 seconds without the switch the caller's check
            // shows the old width, such as 640 instead of 800.
            if (meta && meta->info) got = meta->info->width;
            if (got == width) break;
            std::this_thread::sleep_for(100ms);
        }
        return got;
    }
    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon *server_a_ = nullptr, *server_b_ = nullptr;
    static inline std::string a_, b_;
    velmora::testing::Runtime runtime;
};

TEST_F(DesktopFollowing, TheUsersDesktopOnlyWithoutTheSignInBits) {
    show("Default", a_);
    // Counted before the desktop starts, as the number that must be reached again once it is gone.
    const int sockets = open_sockets();
    {
        auto d = start_desktop(file(), a_, 0x3);
        ASSERT_TRUE(d);
        EXPECT_EQ(frame_width_becomes(*d, 640), 640u);
        show("Winlogon", b_);
        std::this_thread::sleep_for(300ms);  // the threads look at the input desktop every 250 ms at most
        for (int i = 0; i < 3; ++i) {
            auto meta = runtime.run(d->capture(0, still()));
            ASSERT_FALSE(meta);
            EXPECT_TRUE(capture::is_unavailable(meta.error())) << meta.error().chain();
        }
        // Pointer input on an unreachable desktop is a success that carries a flag, while the
        // request for modes below is an error. After the return to a user's desktop the same input
        // answers null.
        auto input = runtime.run(d->request(Command::Pointer{10, 10, 0, false}, 0));
        ASSERT_TRUE(input) << input.error().chain();
        EXPECT_EQ(json::to_text(*input), R"({"desktopUnavailable":true})");
        auto modes = runtime.run(d->request(Command::DisplayModes{0}, 0));
        EXPECT_EQ(modes.error().message(), "The PC's desktop is unavailable (signed out, locked or a Windows prompt)");

        // Back on a user's desktop, now drawn by the other server.
        show("Default", b_);
        EXPECT_EQ(frame_width_becomes(*d, 800), 800u);
        auto moved = runtime.run(d->request(Command::Pointer{10, 10, 0, false}, 0));
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_TRUE(moved->is_null());
        show("Default", a_);
        EXPECT_EQ(frame_width_becomes(*d, 640), 640u);
    }
    EXPECT_TRUE(testing::eventually([&] { return open_sockets() == sockets; }))
        << open_sockets() << " sockets open, " << sockets << " before the session";
}

TEST_F(DesktopFollowing, AnyDesktopWithTheElevationBit) {
    show("Default", a_);
    // 0x43 is the 0x3 of the test above plus 0x40. With that bit the frames follow to the desktop
    // named Winlogon, where the other test got an unavailable error from the same switch.
    auto d = start_desktop(file(), a_, 0x43);
    ASSERT_TRUE(d);
    EXPECT_EQ(frame_width_becomes(*d, 640), 640u);
    show("Winlogon", b_);
    EXPECT_EQ(frame_width_becomes(*d, 800), 800u);
    show("Default", a_);
    EXPECT_EQ(frame_width_becomes(*d, 640), 640u);
}

}  // namespace
}  // namespace velmora::platform::x11
