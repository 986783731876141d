// A Host session's screen on a real X server: the media pump captures and
// encodes through the real desktop side, the primary Viewer's writer splits
// and encrypts the frames, and the Viewer's end puts them back together and
// decodes them with libavcodec to the picture drawn on the display.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "engine/desktop/desktop.hpp"
#include "engine/encoder/decode.hpp"
#include "engine/session/host/media_pump.hpp"
#include "engine/session/host/primary_viewer.hpp"
#include "engine/session/host/session_harness.hpp"
#include "engine/video/frame_header.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "tests/platform/support/daemons.hpp"

#include <X11/Xlib.h>
#undef Status

namespace velmora::platform::x11 {
namespace {

namespace host = session::host;
using namespace std::chrono_literals;
using velmora::Status;

// Draws four grey quadrants on an Xvfb display, streams them through a Host session and checks
// brightness and colour in the decoded picture. Receive loop, media pump, writer and decoder run
// as coroutines joined by ||, so the first to return ends the wait and cancels the rest. The
// decoder polls the packets gathered in relay->sent and leaves its result in the fixture for the
// checks that follow.
constexpr int kWidth = 640, kHeight = 480;

// The pump's waits in real time, the session's manual clock following them.
class PacedTimer final : public host::PumpTimer {
public:
    explicit PacedTimer(ManualClock& clock) : clock_(clock) {}
    // Sleeps for the real length of the gap, then moves the manual clock up to the deadline. A
    // deadline already past sleeps for zero and leaves the clock alone.
    boost::asio::awaitable<void> wait_until(session::Instant deadline) override {
        const session::Instant now = clock_.steady_now();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
        co_await timer.async_wait(transport::use_tuple);
        // With use_tuple a cancelled sleep returns its error as a value instead of throwing, so
        // cancellation has to be raised here, before the clock is moved.
        co_await async::throw_if_cancelled();
        // The clock is read again because it may have moved during the sleep; adding the first gap
        // could overshoot the deadline.
        const session::Instant later = clock_.steady_now();
        if (deadline > later) clock_.advance(deadline - later);
    }

private:
    ManualClock& clock_;
};

// Four grey quadrants, dark to light, so that any colour matrix keeps their order.
constexpr unsigned long kQuadrants[4] = {0x000000, 0xFFFFFF, 0x404040, 0xA0A0A0};

bool draw_quadrants(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (int q = 0; q < 4; ++q) {
        XSetForeground(d, gc, kQuadrants[q]);
        // q % 2 picks the column and q / 2 the row: q = 1 fills from (320, 0), q = 2 from (0,
        // 240).
        XFillRectangle(d, root, gc, (q % 2) * kWidth / 2, (q / 2) * kHeight / 2, kWidth / 2, kHeight / 2);
    }
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return true;
}

class HostStreamOnXvfb : public host::test::SessionHarness {
protected:
    static void SetUpTestSuite() {
        XInitThreads();
        dir_ = new testing::TempDir();
        // The size repeats kWidth and kHeight and must change with them.
        auto x = testing::start_xvfb(dir_->path(), display_, {}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        server_ = new testing::Daemon(std::move(*x));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }

    // The Viewer's end: the first H.264 picture that decodes from what the Host sent.
    boost::asio::awaitable<Status> decode_first_picture() {
        session::VideoAssembler assembler;
        velmora::testing::H264Decoder decoder;
        if (!decoder.ok()) co_return fail(std::string("no H.264 decoder"));
        // Index of the next unread packet, kept across passes so that each one is decrypted once,
        // in the order sent.
        std::size_t seen = 0;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            for (; seen < relay->sent.size(); ++seen) {
                auto plain = viewer->decrypt(relay->sent[seen].payload);
                if (!plain) co_return fail(std::move(plain.error()));
                // The test for empty comes first, so that reading byte 0 is valid.
                if (plain->empty() || (*plain)[0] != session::kVideoPacket) continue;
                auto frame = assembler.push(*plain);
                if (!frame) co_return fail(std::move(frame.error()));
                // The assembler yields nothing until a frame is complete, so a packet that ends no
                // frame just moves the loop on.
                if (!*frame || video::classify_frame((*frame)->bytes) != video::FrameKind::h264) continue;
                ++frames;
                const auto& bytes = (*frame)->bytes;
                auto pictures = decoder.decode(std::span(bytes).subspan(video::kFrameHeaderSize));
                // A decoder may take in a frame without giving a picture yet; such frames still
                // count, hence the check for at least one.
                if (!pictures.empty()) {
                    picture = std::move(pictures.front());
                    co_return Status{};
                }
            }
            // The pause suspends this coroutine, giving the pump and the writer a turn to add
            // packets.
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 10ms);
            co_await pause.async_wait(transport::use_tuple);
        }
        co_return fail(std::string("no picture decoded"));
    }

    std::uint8_t luma_at(int x, int y) const { return picture->nv12[static_cast<std::size_t>(y) * picture->width + x]; }
    // In NV12 each 2x2 block shares one pair of chroma bytes after the luma plane. For (480, 120)
    // and plane 1 that is 307200 + 60 * 640 + 480 + 1 = 346081.
    std::uint8_t chroma_at(int x, int y, int plane) const {
        const std::size_t uv = static_cast<std::size_t>(picture->width) * picture->height;
        return picture->nv12[uv + static_cast<std::size_t>(y / 2) * picture->width + (x / 2) * 2 + plane];
    }

    std::optional<velmora::testing::DecodedPicture> picture;
    int frames = 0;
    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
};

TEST_F(HostStreamOnXvfb, FramesOfThePumpDecodeToThePictureOnTheDisplay) {
    ASSERT_TRUE(server_);
    ASSERT_TRUE(draw_quadrants(display_));
    const auto file = dir_->path() / "input-desktop";
    ASSERT_TRUE(FileDesktopSwitch::write(file, {"Default", display_}));
    auto desktops = std::make_shared<FileDesktopSwitch>(file, desktop::InputDesktop{"Default", display_});
    auto started = desktop::start(1, 0, {}, desktop_platform(desktops, {}));
    ASSERT_TRUE(started) << started.error().chain();
    std::shared_ptr<session::HostDesktop> pc(std::move(*started));
    build(1, pc);
    send(session::Command{session::Command::VideoFormat{true}});

    PacedTimer timer(clock);
    const Status ended = run([&]() -> boost::asio::awaitable<Status> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto receiving = host::primary_receive_loop(*s);
        host::MediaPumpInputs pump{pc, &s->access, s->clock, &s->video, s->viewer_queue, s->video_queue,
                                   &s->watchers, &timer, nullptr};
        auto pumping = host::media_pump(std::move(pump));
        host::WriterInputs writer = host::primary_writer_inputs(*s);
        auto writing = host::primary_writer(std::move(writer));
        auto decoding = decode_first_picture();
        // The awaitables start only here. Index 3 is the decoder; 0 to 2 mean a part of the
        // session returned first.
        auto first = co_await (std::move(receiving) || std::move(pumping) || std::move(writing) || std::move(decoding));
        if (first.index() != 3) co_return fail(std::string("the session ended before a picture came"));
        co_return std::get<3>(first);
    }());
    // Session and desktop are released before the assertions, so a failed one cannot return with
    // them still held.
    s.reset();
    pc.reset();
    ASSERT_TRUE(ended) << ended.error().chain();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, kWidth);
    EXPECT_EQ(picture->height, kHeight);
    EXPECT_GE(frames, 1);
    // Each quadrant's middle: dark to light in the order drawn, and grey.
    const int black = luma_at(160, 120), white = luma_at(480, 120), dark = luma_at(160, 360), light = luma_at(480, 360);
    // The greys drawn are 0, 64, 160 and 255. Even in limited range the smallest step, 64, stays
    // about 55, which leaves room for coding loss above the margin of 30.
    EXPECT_LT(black + 30, dark);
    EXPECT_LT(dark + 30, light);
    EXPECT_LT(light + 30, white);
    // Grey has both chroma values at 128 whatever the matrix; the 8 allows for coding loss.
    for (const auto& [x, y] : {std::pair{160, 120}, std::pair{480, 120}, std::pair{160, 360}, std::pair{480, 360}})
        for (int plane = 0; plane < 2; ++plane) EXPECT_NEAR(chroma_at(x, y, plane), 128, 8) << x << "," << y;
}

}  // namespace
}  // namespace velmora::platform::x11
