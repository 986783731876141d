// A whole session on a PC with two monitors (Xorg with the dummy driver): the
// Viewer is told both screens, watches the first, switches to the second,
// then streams both at once, each frame naming its screen, and its pointer
// lands on whichever screen it names for input.

#include "e2e_fixture.hpp"

namespace velmora::e2e::test {
namespace {

constexpr Rgb kBlue{0, 0, 255};
// The two monitors, side by side.
constexpr int kLeftWidth = 1920, kLeftHeight = 1080, kRightWidth = 1280, kRightHeight = 720;

class TwoScreens : public SessionE2E {
protected:
    void SetUp() override {
        auto x = testing::start_xorg_dummy(dir_.path(), display_);
        if (!x) GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << x.error().chain();
        xvfb_.emplace(std::move(*x));
        auto second = testing::add_second_monitor(display_, "1280x720");
        ASSERT_TRUE(second) << second.error().message();
    }

    // Waits for a picture of `width` pixels from the stream of `screen` (none: the single stream)
    // with `colour` at (x, y).
    static asio::awaitable<Status> shows_on(TestViewer& v, std::optional<std::uint8_t> screen, int width, int x, int y,
                                            Rgb colour) {
        const std::function<bool(const Picture&)> drawn = [&](const Picture& p) {
            return p.screen == screen && p.width == width && testing::near(p.at(x, y), colour);
        };
        auto waiting = v.picture(drawn);
        auto seen = co_await std::move(waiting);
        if (!seen) {
            const std::string which = screen ? "screen " + std::to_string(*screen) : std::string("the single stream");
            co_return fail("no picture of " + which + " showed the drawing: " + seen.error().message());
        }
        co_return Status{};
    }
};

TEST_F(TwoScreens, TheViewerWatchesEachScreenAndBothAndItsPointerLandsOnTheScreenItNames) {
    testing::ClientWindow window(display_, kLeftWidth + kRightWidth, kLeftHeight);
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.open_window(400, 300, 120, 100);  // on the left monitor
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
    testing::Painter right(display_);
    ASSERT_TRUE(right.ok());
    right.open_window(kLeftWidth + 200, 200, 120, 100);  // on the right one
    right.window_rectangle(0, 0, 120, 100, 0x00FF00);
    before_ = holdings();
    start_host("e2e-two-screens");
    std::string error, screens;
    std::vector<testing::ClientWindow::Event> left_move, right_move;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        auto ready = json::from_text<json::Value>(v.messages.back());
        if (const json::Value* s = ready ? ready->find("screens") : nullptr) screens = json::to_text(*s);
        auto step = [&](Status s, std::string_view what) {
            if (!s && error.empty()) error = std::string(what) + ": " + s.error().chain();
            return static_cast<bool>(s);
        };
        auto asking = send(v, Command::VideoFormat{true});
        const Status s1 = co_await std::move(asking);
        if (!step(s1, "videoFormat")) co_return false;
        // One stream at first, of the first screen.
        auto first = shows_on(v, std::nullopt, kLeftWidth, 450, 350, kRed);
        const Status s2 = co_await std::move(first);
        if (!step(s2, "first screen")) co_return false;
        // The same stream switched to the second screen.
        auto selecting = send(v, Command::SelectScreen{1});
        const Status s3 = co_await std::move(selecting);
        if (!step(s3, "selectScreen")) co_return false;
        auto second = shows_on(v, std::nullopt, kRightWidth, 250, 250, kGreen);
        const Status s4 = co_await std::move(second);
        if (!step(s4, "second screen")) co_return false;
        // Both screens, each frame with its screen byte.
        auto viewing = send(v, Command::ViewScreens{{0, 1}});
        const Status s5 = co_await std::move(viewing);
        if (!step(s5, "viewScreens")) co_return false;
        auto left = shows_on(v, 0, kLeftWidth, 450, 350, kRed);
        const Status s6 = co_await std::move(left);
        if (!step(s6, "both, the first")) co_return false;
        auto right_seen = shows_on(v, 1, kRightWidth, 250, 250, kGreen);
        const Status s7 = co_await std::move(right_seen);
        if (!step(s7, "both, the second")) co_return false;
        // A later drawing on the second monitor reaches that screen's stream.
        right.window_rectangle(0, 0, 120, 100, 0x0000FF);
        auto changed = shows_on(v, 1, kRightWidth, 250, 250, kBlue);
        const Status s8 = co_await std::move(changed);
        if (!step(s8, "the second screen's change")) co_return false;
        // The pointer goes to the screen named for input, in that screen's own coordinates.
        auto to_left = send(v, Command::InputScreen{0});
        const Status s9 = co_await std::move(to_left);
        if (!step(s9, "inputScreen 0")) co_return false;
        auto moving_left = send(v, Command::Pointer{to_input(600, kLeftWidth), to_input(500, kLeftHeight), 0, false});
        const Status s10 = co_await std::move(moving_left);
        if (step(s10, "pointer on the first")) left_move = window.take(1);
        auto to_right = send(v, Command::InputScreen{1});
        const Status s11 = co_await std::move(to_right);
        if (!step(s11, "inputScreen 1")) co_return false;
        // Once the Viewer chose its screens, selecting one changes nothing, input included.
        auto selecting_again = send(v, Command::SelectScreen{0});
        const Status s13 = co_await std::move(selecting_again);
        if (!step(s13, "selectScreen after viewScreens")) co_return false;
        auto moving_right =
            send(v, Command::Pointer{to_input(600, kRightWidth), to_input(500, kRightHeight), 0, false});
        const Status s12 = co_await std::move(moving_right);
        if (step(s12, "pointer on the second")) right_move = window.take(1);
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_EQ(screens,
              R"([{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0},)"
              R"({"height":720,"name":"Screen 2","width":1280,"x":1920,"y":0}])");
    ASSERT_EQ(left_move.size(), 1u);
    EXPECT_EQ(left_move[0].type, MotionNotify);
    EXPECT_EQ(std::pair(left_move[0].x, left_move[0].y), std::pair(600, 500));
    ASSERT_EQ(right_move.size(), 1u);
    EXPECT_EQ(right_move[0].type, MotionNotify);
    EXPECT_EQ(std::pair(right_move[0].x, right_move[0].y), std::pair(kLeftWidth + 600, 500));
    EXPECT_TRUE(ended) << ended.error().chain();
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
