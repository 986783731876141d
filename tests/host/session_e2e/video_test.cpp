// A whole session on Xvfb: the Viewer receives "ready", asks for H.264 video
// and decodes pictures of what is drawn on the display, first and later, in
// an application's window and on the root window itself.

#include <boost/asio/steady_timer.hpp>

#include "e2e_fixture.hpp"

namespace velmora::e2e::test {
namespace {

class SessionVideo : public SessionE2E {
protected:
    // A session whose Viewer sees `first`, then, after `change` (its failure text, empty when
    // none), sees `later` in the same stream.
    void watch(const std::string& session, Sight first, const std::function<asio::awaitable<std::string>()>& change,
               Sight later) {
        before_ = holdings();
        start_host(session);
        const std::string error = see_change(first, change, later);
        const Status ended = host_end();
        EXPECT_EQ(error, "");
        EXPECT_TRUE(ended) << ended.error().chain();
        host_.reset();
        expect_nothing_held();
    }
};

TEST_F(SessionVideo, TheViewerDecodesPicturesOfWhatIsDrawnOnTheDisplay) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    // Drawn in a window, as applications draw: the capture follows what windows change.
    painter.open_window(400, 300, 120, 100);
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
    watch("e2e-video", {450, 350, kRed}, [&]() -> asio::awaitable<std::string> {
        painter.window_rectangle(0, 0, 120, 100, 0x00FF00);
        co_return std::string();
    }, {450, 350, kGreen});
}

// Backgrounds and some clients draw on the root window itself; once the session's border is up
// (it is left out of the pictures) such drawing must still reach the Viewer.
TEST_F(SessionVideo, DrawingOnTheRootWindowAfterTheFirstPictureReachesTheViewer) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(100, 100, 120, 100, 0xFF0000);
    // Whether the border's top bar shows on the screen.
    const auto border_up = [&] {
        XImage* image = XGetImage(painter.get(), DefaultRootWindow(painter.get()), kWidth / 2, 1, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        const bool up = XGetPixel(image, 0, 0) != 0;
        XDestroyImage(image);
        return up;
    };
    watch("e2e-video-root", {150, 150, kRed}, [&]() -> asio::awaitable<std::string> {
        for (int i = 0; i < 500 && !border_up(); ++i) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(transport::use_tuple);
        }
        painter.rectangle(400, 300, 120, 100, 0x00FF00);
        co_return border_up() ? std::string() : std::string("the border never showed; ");
    }, {450, 350, kGreen});
}

}  // namespace
}  // namespace velmora::e2e::test
