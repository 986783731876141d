// The overlay thread on scripted windows: where its windows go, when they show
// and hide, and a queue that drops rather than waits.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/annotate/overlay.hpp"

namespace velmora::annotate {
namespace {

using namespace std::chrono_literals;

// Shared between the test and the overlay's thread: m guards both lines and hold, and cv signals a
// change to either.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool hold = false;
    // The lock is released before the notify, so a woken waiter does not at once block on it.
    void note(std::string s) {
        {
            std::lock_guard l(m);
            lines.push_back(std::move(s));
        }
        cv.notify_all();
    }
    // Searches from the first line on, so a line logged before the call counts at once. It cannot
    // tell a repeat from the first time, so each step needs a line of its own. Gives up with false
    // after ten real seconds.
    bool wait_for(const std::string& line) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
};

class Surface final : public OverlaySurface {
public:
    Surface(std::shared_ptr<Log> log, int id) : log_(std::move(log)), id_(id) {}
    Status draw(std::int32_t x, std::int32_t y, const Drawing& d) override {
        log_->note("draw " + std::to_string(id_) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                   std::to_string(d.width) + "x" + std::to_string(d.height));
        return {};
    }
    void show() override { log_->note("show " + std::to_string(id_)); }
    void hide() override { log_->note("hide " + std::to_string(id_)); }
    // Not logged, so tests cannot wait for it.
    void raise() override {}

private:
    std::shared_ptr<Log> log_;
    int id_;
};

class Windows final : public OverlayWindows {
public:
    explicit Windows(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    Result<std::unique_ptr<OverlaySurface>> create() override {
        // Logged before the number goes up, so the first surface is 0 and its draw, show and hide
        // lines carry the same 0.
        log_->note("create " + std::to_string(next_));
        return std::make_unique<Surface>(log_, next_++);
    }
    // Blocks its caller while hold is set, which lets a test stall the overlay's thread. Every
    // note also wakes this wait, so the condition is checked again each time.
    void dispatch() override {
        std::unique_lock l(log_->m);
        log_->cv.wait(l, [&] { return !log_->hold; });
    }

private:
    std::shared_ptr<Log> log_;
    int next_ = 0;
};

// The thread's desktop is fixed at Default while input can be changed, so a test makes the two
// differ by setting one string.
class Switch final : public desktop::DesktopSwitch {
public:
    std::string input = "Default";
    Result<desktop::InputDesktop> thread_desktop() override { return desktop::InputDesktop{"Default", ":o"}; }
    Result<desktop::InputDesktop> input_desktop() override { return desktop::InputDesktop{input, ":o"}; }
};

class OverlayTest : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Switch> desktops = std::make_shared<Switch>();
    ManualClock clock;
    OverlayPlatform platform() {
        // Refusing any display but :o means a successful open also proves that the desktop's
        // display name was passed on. The clock goes in as a plain pointer, so an overlay must not
        // outlive the fixture; the tests keep theirs local.
        return {desktops, [log = log](const std::string& display) -> Result<std::unique_ptr<OverlayWindows>> {
                    if (display != ":o") return fail("wrong display");
                    return std::make_unique<Windows>(log);
                },
                &clock};
    }
    static OverlayCommand command(std::uint8_t screen, std::int32_t left, AnnotationMode mode,
                                  std::vector<std::uint32_t> points, std::uint32_t stroke = 1) {
        return {"Screen", left, 0, 1920, 1080, std::move(points), stroke, mode, screen};
    }
};

TEST_F(OverlayTest, WindowsSitAtTheDisplayOriginPlusTheDrawingOffset) {
    auto o = Overlay::open(0, platform());
    ASSERT_TRUE(o) << o.error().chain();
    // A dot in the middle of a 1920 x 1080 screen at x 1920 spans 15 pixels from 952, 532.
    ASSERT_TRUE(o->send(command(1, 1920, AnnotationMode::Pen, {pack({32768, 32768})})));
    // The display's left edge plus the drawing's offset: 1920 + 952 = 2872.
    EXPECT_TRUE(log->wait_for("draw 0 2872,532 15x15"));
    EXPECT_TRUE(log->wait_for("show 0"));
    // A laser on another screen gets a window of its own; the pen's stays.
    ASSERT_TRUE(o->send(command(0, 0, AnnotationMode::Laser, {pack({0, 0})})));
    EXPECT_TRUE(log->wait_for("show 1"));
    // The display moved: the next draw lands at its new origin.
    ASSERT_TRUE(o->send(command(1, 100, AnnotationMode::Pen, {pack({32768, 32768})})));
    // 100 + 952 = 1052, still on surface 0. Waiting for this draw also matters for the next step:
    // the stroke must get its time before the clock is moved, or it would not be old enough to go.
    EXPECT_TRUE(log->wait_for("draw 0 1052,532 15x15"));
    // Nine seconds after the last pen input the strokes are gone and the window hides.
    clock.advance(9s);
    // The nine seconds pass on the manual clock only, so this wait is just for the thread to
    // notice.
    EXPECT_TRUE(log->wait_for("hide 0"));
    o->close();
    EXPECT_EQ(o->send(command(0, 0, AnnotationMode::Pen, {1})).error().message(), "The annotation overlay closed");
}

TEST_F(OverlayTest, AFullQueueDropsCommandsWithoutAnError) {
    auto o = Overlay::open(0, platform());
    ASSERT_TRUE(o);
    {
        std::lock_guard l(log->m);
        log->hold = true;
    }
    // Every send reports success although the thread is stalled. EXPECT lets the test go on after
    // a failure, so hold is still released below.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(o->send(command(0, 0, AnnotationMode::Laser, {pack({1, 1})})));
    {
        std::lock_guard l(log->m);
        log->hold = false;
    }
    // A thread waiting in dispatch looks at hold again only when woken, so clearing the flag is
    // not enough.
    log->cv.notify_all();
    o->close();
}

TEST_F(OverlayTest, ADesktopBeyondTheReachFailsTheOpen) {
    desktops->input = "Winlogon";
    auto o = Overlay::open(0, platform());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "This session's permissions do not reach the Winlogon desktop");
    // With the same unreachable input desktop, the open succeeds when the first argument is 1.
    EXPECT_TRUE(Overlay::open(1, platform()));
}

}  // namespace
}  // namespace velmora::annotate
