// The restart question on a real X server: injected clicks and keys do not answer it, its own
// handler does, and a refused grab or a missing server shows nothing.

#include "platform/x11/restart_question.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
// Xutil.h declares functions that return Status, so the macro has to exist while that header is
// read, even if an earlier one has undefined it; repeating the same definition is allowed. It goes
// again below, because a macro of that name would rewrite a Status identifier in the headers that
// follow.
#define Status int  // Xlib's own
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <limits>
#include <optional>
#include <string>

#include "tests/platform/support/daemons.hpp"

namespace velmora::platform::x11 {
namespace {

using namespace std::chrono_literals;

// The expected corner is half of what the screen leaves over for a question of 440 by 220: (1024 -
// 440) / 2 = 292 and (768 - 220) / 2 = 274. One spare pixel halves to 0. A screen smaller than the
// question gives 0 on that axis instead of a negative position, while the other axis is still
// centred.
TEST(RestartQuestionLayout, CentredAndNeverOffTheScreen) {
    struct Case {
        int width, height;
        QuestionPlacement at;
    };
    const std::vector<Case> cases = {
        {1024, 768, {292, 274}}, {1920, 1080, {740, 430}}, {441, 221, {0, 0}},
        {440, 220, {0, 0}},      {400, 768, {0, 274}},     {1024, 100, {292, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(restart_question_placement(c.width, c.height), c.at) << c.width << "x" << c.height;
}

// The limit is seconds times 1000 plus the whole milliseconds in the nanoseconds, so 999'999 ns
// rounds down to 0. 4'294'967 s and 295 ms is exactly the largest 32-bit value; one millisecond
// more has to stay there rather than wrap to 0, and the largest 64-bit count of seconds must not
// wrap when multiplied.
TEST(RestartQuestionLayout, TimeLimitInMilliseconds) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
        std::uint32_t ms;
    };
    const std::vector<Case> cases = {
        {60, 0, 60'000},
        {1, 500'000'000, 1'500},
        {0, 999'999, 0},
        {4'294'967, 295'000'000, 4'294'967'295u},
        {4'294'967, 296'000'000, 4'294'967'295u},
        {4'294'968, 0, 4'294'967'295u},
        {std::numeric_limits<std::uint64_t>::max(), 999'999'999, 4'294'967'295u},
    };
    for (const Case& c : cases) EXPECT_EQ(restart_question_timeout_ms(c.seconds, c.nanoseconds), c.ms) << c.seconds;
}

// No server is expected at this display number. The caller gets the message about the window, and
// the reason beneath it stays reachable as the cause.
TEST(RestartQuestion, WithoutAnXServerItFailsAsItsWindow) {
    RestartQuestionOptions options;
    options.display = ":59999";
    auto r = ask_restart("Restart?", 1s, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not create the restart question's own window");
    EXPECT_NE(r.error().cause(), nullptr);
}

// One Xvfb serves the suite, while each test opens a connection, `other_`, that plays another
// program. X grabs belong to a client, so this connection and the question's own can compete for
// them. At 1024x768 the question's corner is 292, 274, as in the layout cases.
class RestartQuestionOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        auto server = testing::start_xvfb(dir_->path(), display_, {}, "1024x768x24");
        ASSERT_TRUE(server) << server.error().chain();
        server_ = new testing::Daemon(std::move(*server));
    }
    // The server goes before the directory it was started with. If the set-up stopped early a
    // pointer may still be null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override {
        other_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(other_, nullptr);
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and XCloseDisplay must not be
    // given null.
    void TearDown() override {
        if (other_ != nullptr) XCloseDisplay(other_);
    }

    // The top-level window of the question's class: its geometry, or none.
    std::optional<XWindowAttributes> question_window() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::optional<XWindowAttributes> found;
        // The search covers the root's direct children, which Xlib lists bottom to top, so with
        // several matches the topmost is returned.
        if (!XQueryTree(other_, DefaultRootWindow(other_), &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            XClassHint hint{};
            if (!XGetClassHint(other_, children[i], &hint)) continue;
            if (std::string(hint.res_class) == kRestartQuestionClass) {
                XWindowAttributes a{};
                // A window that exists but is not viewable counts as not shown.
                if (XGetWindowAttributes(other_, children[i], &a) && a.map_state == IsViewable) found = a;
            }
            // Xlib allocates both strings for the caller, so they are freed whether or not the
            // class matched.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
    Display* other_ = nullptr;
};

TEST_F(RestartQuestionOnX, InjectedClicksAndKeysDoNotAnswerItAndTheTimeLimitDoes) {
    RestartQuestionOptions options;
    options.display = display_;
    bool shown = false;
    // Starts as success so that the check after the call fails if the callback never reaches its
    // grab.
    int grab_by_another = GrabSuccess;
    // Runs inside ask_restart, while the question is up. A failed ASSERT leaves just the lambda
    // and not the test, which is why `shown` is set after the checks and tested again outside.
    options.on_shown = [&](RestartQuestionControl&) {
        auto window = question_window();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->x, 292);
        EXPECT_EQ(window->y, 274);
        EXPECT_EQ(window->width, kRestartQuestionWidth);
        EXPECT_EQ(window->height, kRestartQuestionHeight);
        shown = true;
        // While it is up, nobody else can take the pointer.
        grab_by_another = XGrabPointer(other_, DefaultRootWindow(other_), False, ButtonPressMask, GrabModeAsync,
                                       GrabModeAsync, None, None, CurrentTime);
        // A click in the middle of "Restart" (250, 150, 120 by 34), then Return, Space and
        // Tab + Return, as a remote-control session would inject them.
        XTestFakeMotionEvent(other_, 0, 292 + 310, 274 + 167, CurrentTime);
        // The pointer is now at 602, 441: half of 120 and half of 34 added to the button's corner,
        // then moved by the window's corner.
        XTestFakeButtonEvent(other_, 1, True, CurrentTime);
        XTestFakeButtonEvent(other_, 1, False, CurrentTime);
        // XTest takes key codes, not symbols. Each key is also released, so none stays down on the
        // server the other tests share.
        for (const KeySym k : {XK_Tab, XK_Return, XK_space}) {
            const KeyCode code = XKeysymToKeycode(other_, k);
            XTestFakeKeyEvent(other_, code, True, CurrentTime);
            XTestFakeKeyEvent(other_, code, False, CurrentTime);
        }
        // Waits until the server has handled the injected events, so they cannot still sit in this
        // connection's buffer while the question runs out.
        XSync(other_, False);
    };
    const auto started = std::chrono::steady_clock::now();
    auto answer = ask_restart("Your technician wants to restart this PC.", 1500ms, options);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_TRUE(shown);
    // Running out of time is an ordinary "no", not an error.
    EXPECT_FALSE(*answer);
    EXPECT_NE(grab_by_another, GrabSuccess);
    // The answer came from the time limit, not from anything injected.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(question_window());
    // The grabs went with the window.
    EXPECT_EQ(XGrabPointer(other_, DefaultRootWindow(other_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(other_, CurrentTime);
    XSync(other_, False);
}

// Each `act` becomes the on_shown callback, so the answer is given through the control while
// ask_restart is still running.
TEST_F(RestartQuestionOnX, ItsOwnHandlerAnswersIt) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(RestartQuestionControl&)> act;
        bool answer;
    };
    const std::vector<Case> cases = {
        {"Restart", "Restart?", [](RestartQuestionControl& c) { c.command(kRestartButton); }, true},
        {"Restart with an empty text", "", [](RestartQuestionControl& c) { c.command(kRestartButton); }, true},
        {"Cancel", "Restart?", [](RestartQuestionControl& c) { c.command(kCancelButton); }, false},
        {"the close box", "Restart?", [](RestartQuestionControl& c) { c.close(); }, false},
        {"another id, then Restart", "Restart?",
         [](RestartQuestionControl& c) {
             // An unknown id has to leave the question open, or the Restart after it would not
             // count.
             c.command(7);
             c.command(kRestartButton);
         },
         true},
        {"the first answer wins", "Restart?",
         [](RestartQuestionControl& c) {
             // Both commands arrive in one callback, so the second finds an answer already given
             // and must not replace it.
             c.command(kCancelButton);
             c.command(kRestartButton);
         },
         false},
    };
    for (const Case& c : cases) {
        RestartQuestionOptions options;
        options.display = display_;
        options.on_shown = c.act;
        // A limit far beyond the test's own: only the handler can end these questions.
        auto answer = ask_restart(c.text, 24h, options);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().chain();
        EXPECT_EQ(*answer, c.answer) << c.name;
        EXPECT_FALSE(question_window()) << c.name;
    }
}

// The two grabs are refused in turn, each with its own message. In the second half the pointer is
// free and the keyboard is held, so the question has to give back the pointer when it fails.
TEST_F(RestartQuestionOnX, APointerHeldByAnotherProgramShowsNothing) {
    ASSERT_EQ(XGrabPointer(other_, DefaultRootWindow(other_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              GrabSuccess);
    XSync(other_, False);
    RestartQuestionOptions options;
    options.display = display_;
    bool shown = false;
    options.on_shown = [&](RestartQuestionControl&) { shown = true; };
    auto answer = ask_restart("Restart?", 1s, options);
    XUngrabPointer(other_, CurrentTime);
    XSync(other_, False);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Could not install the restart question's own mouse filter");
    EXPECT_FALSE(shown);
    EXPECT_FALSE(question_window());

    ASSERT_EQ(XGrabKeyboard(other_, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(other_, False);
    // The same options are used again, so `shown` still records whether either attempt reached the
    // callback.
    answer = ask_restart("Restart?", 1s, options);
    XUngrabKeyboard(other_, CurrentTime);
    XSync(other_, False);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Could not install the restart question's own keyboard filter");
    EXPECT_FALSE(shown);
    // The pointer it held for a moment is free again.
    EXPECT_EQ(XGrabPointer(other_, DefaultRootWindow(other_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(other_, CurrentTime);
    XSync(other_, False);
}

}  // namespace
}  // namespace velmora::platform::x11
