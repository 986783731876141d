// A whole session on Xvfb: the Viewer receives "ready", asks for H.264 video
// and decodes pictures of what is drawn on the display, first and later.

#include "e2e_fixture.hpp"

namespace velmora::e2e::test {
namespace {

TEST_F(SessionE2E, TheViewerDecodesPicturesOfWhatIsDrawnOnTheDisplay) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    // Drawn in a window, as applications draw: the capture follows what windows change.
    painter.open_window(400, 300, 120, 100);
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
    before_ = holdings();
    start_host("e2e-video");
    std::string error;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_and_watch(450, 350, kRed);
        if (!joined) {
            error = joined.error().chain();
            co_return false;
        }
        TestViewer& v = **joined;
        // A later drawing reaches the Viewer too, in the same stream.
        painter.window_rectangle(0, 0, 120, 100, 0x00FF00);
        auto green = co_await shows(v, 450, 350, kGreen);
        if (!green) error = "the second drawing never showed: " + green.error().message();
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
