// Capture of real X servers: Xvfb for one screen (and one of 16 bits a
// pixel), Xorg with the dummy video driver for a second output. The tests
// draw on the root window through a connection of their own and check the
// captured pixels, the changed rows, the frames and the pointer.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/capture/capturer.hpp"
#include "engine/capture/gdi.hpp"
#include "engine/capture/unavailable.hpp"
#include "engine/dxgi/duplication.hpp"
#include "engine/video/frame_header.hpp"
#include "platform/x11/screen_capture.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/platform/x11/painter.hpp"

#include <X11/cursorfont.h>

namespace velmora::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::bgr_at;
using testing::jpeg_request;
using testing::kBlack;
using testing::kRed;
using testing::Painter;

// The next picture of `source` within a second, copied into its staged image: that image
// mapped, or nothing (with the failure reported) when no picture came or it was not copied.
std::optional<gpu::MappedSurface> next_picture(dxgi::Source& source) {
    // There are two ways to miss: acquire fails, or it succeeds without a picture because the wait
    // ran out. `got` is tested first, since its picture can be read only on success.
    auto got = dxgi::acquire(source, 1000);
    if (!got || !got->picture) {
        ADD_FAILURE() << (got ? "no picture within a second" : got.error().chain());
        return std::nullopt;
    }
    // ADD_FAILURE records the failure without leaving, and ASSERT cannot be used in a function
    // that returns a value, hence the explicit return.
    if (auto copied = dxgi::copy_to_staged(source, *got->picture); !copied) {
        ADD_FAILURE() << copied.error().chain();
        return std::nullopt;
    }
    auto mapped = source.staged->map();
    if (!mapped) return std::nullopt;
    return *mapped;
}

// Server settings for the suite: -br makes the root window black, which is the colour the tests
// expect around their drawings.
struct FullHdBlack {
    static std::vector<std::string> options() { return {"-br"}; }
    static std::string screen() { return "1920x1080x24"; }
};

class XvfbCapture : public XvfbSuiteOf<FullHdBlack> {
protected:
    void SetUp() override {
        XvfbSuiteOf::SetUp();
        painter_ = std::make_unique<Painter>(display_);
        ASSERT_TRUE(painter_->ok());
        // Paints over whatever is on the root, so that a test does not depend on what was drawn
        // before it. This happens before the capture opens, so the clearing is not a change the
        // test has to account for.
        painter_->rectangle(0, 0, 1920, 1080, 0);
        painter_->warp(1900, 1060);  // the pointer out of the way of the drawings
        auto b = ScreenCapture::open(display_);
        ASSERT_TRUE(b) << b.error().chain();
        backend_ = std::move(*b);
    }

    std::unique_ptr<Painter> painter_;
    std::unique_ptr<ScreenCapture> backend_;
};

// Takes the first, whole picture out of the way, then draws twice and checks that each picture
// names just the drawn rows while the staged image keeps the earlier drawing.
TEST_F(XvfbCapture, DuplicationGivesTheDrawnRectanglePixelExactAndItsRows) {
    auto outputs = backend_->outputs();
    ASSERT_TRUE(outputs);
    ASSERT_FALSE(outputs->empty());
    // A Rect holds edges, not a size: right and bottom are one past the last pixel.
    EXPECT_EQ(outputs->front().desktop_coordinates, (dxgi::Rect{0, 0, 1920, 1080}));

    auto source = dxgi::set_up(*backend_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    EXPECT_EQ(source->desktop_width, 1920u);
    EXPECT_FALSE(source->devices.video);
    // Without this the next picture would still be the first one, and its changed rows would not
    // be those of the rectangle.
    ASSERT_TRUE(next_picture(*source));  // the whole picture first

    painter_->rectangle(100, 200, 300, 60, 0xFF0000);
    auto mapped = next_picture(*source);
    ASSERT_TRUE(mapped);
    // The range is half-open: 60 rows from 200 are 200 to 259, so it ends at 260.
    EXPECT_EQ(source->changed, video::ChangedRows::range(200, 260));
    // A row may be padded beyond 1920 * 4 = 7680 bytes, so pixels are found through the pitch and
    // not the width.
    EXPECT_GE(mapped->row_pitch, 1920u * 4);
    // The first two points are opposite corners of the drawing: 100 + 300 - 1 = 399 and 200 + 60 -
    // 1 = 259. 0xFF0000 is read back as 0, 0, 255 because the bytes are in blue, green, red order.
    for (auto [x, y] : {std::pair{100, 200}, {399, 259}, {250, 230}}) EXPECT_EQ(bgr_at(*mapped, x, y), kRed) << x << "," << y;
    // One point just outside each edge, which catches a copy that is shifted or too large by a
    // pixel.
    for (auto [x, y] : {std::pair{99, 200}, {400, 230}, {250, 199}, {250, 260}}) EXPECT_EQ(bgr_at(*mapped, x, y), kBlack) << x << "," << y;
    // The mapping ends before the next picture is copied into the same image; `mapped` must not be
    // read after this.
    source->staged->unmap();

    // Only the damaged rows are copied again, and the picture stays whole.
    painter_->rectangle(0, 500, 10, 2, 0x00FF00);
    mapped = next_picture(*source);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(source->changed, video::ChangedRows::range(500, 502));
    EXPECT_EQ(bgr_at(*mapped, 5, 501), (std::array<std::uint8_t, 3>{0, 255, 0}));
    // This pixel lies outside rows 500 and 501, so it comes from the earlier copy.
    EXPECT_EQ(bgr_at(*mapped, 250, 230), kRed);

    // Nothing drawn: no picture within the wait.
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is a success without a picture. The check below allows 10 ms less than
    // the wait, to leave room for timer rounding.
    auto idle = dxgi::acquire(*source, 60);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->picture);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// The drawing goes into a child of the root, so the capture has to notice changes inside windows
// and report them in screen coordinates.
TEST_F(XvfbCapture, DrawingInsideApplicationWindowsIsSeen) {
    auto source = dxgi::set_up(*backend_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    ASSERT_TRUE(dxgi::acquire(*source, 100));
    painter_->open_window(600, 300, 200, 200);
    // Takes the change made by mapping, which covers the window's 200 rows; otherwise it would be
    // mixed with the small drawing below.
    auto mapped = dxgi::acquire(*source, 1000);  // mapping it exposes its background
    ASSERT_TRUE(mapped && mapped->picture);
    painter_->window_rectangle(10, 20, 50, 5, 0xFF0000);
    auto staged = next_picture(*source);
    ASSERT_TRUE(staged);
    // The window's top at 300 plus 20 gives row 320, and 5 rows end at 325. The column is 600 + 10
    // = 610.
    EXPECT_EQ(source->changed, video::ChangedRows::range(320, 325));
    EXPECT_EQ(bgr_at(*staged, 610, 320), kRed);
    // Takes the window off the server again, so that it does not cover the root in a later test.
    painter_->close_window();
}

TEST_F(XvfbCapture, PlainCopiesArePixelExact) {
    auto state = capture::GdiState::make({"Screen 1", 0, 0, 1920, 1080});
    ASSERT_TRUE(state);
    // The first copy is the one the next is compared with; the changed rows below are relative to
    // it.
    ASSERT_TRUE(state->copy(*backend_));
    painter_->rectangle(10, 100, 50, 1, 0xFF0000);
    auto copied = state->copy(*backend_);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->changed);
    // One drawn row gives a first of 100 and an end of 101, as the end is exclusive.
    EXPECT_EQ(copied->first, 100u);
    EXPECT_EQ(copied->end, 101u);
    auto picture = capture::gdi_picture(*state);
    ASSERT_TRUE(picture);
    // Wraps the picture's bytes and stride so that the pixel reader for mapped images serves here
    // too.
    const gpu::MappedSurface m{picture->data, picture->stride};
    EXPECT_EQ(bgr_at(m, 10, 100), kRed);
    EXPECT_EQ(bgr_at(m, 60, 100), kBlack);

    // A rectangle that leaves the screen cannot be read.
    auto outside = capture::GdiState::make({"Screen 2", 1900, 0, 100, 100});
    // Making the state does not check the rectangle against the screen. The copy does: 1900 + 100
    // = 2000 is past the 1920 columns, and the failure counts as the desktop being unavailable.
    ASSERT_TRUE(outside);
    auto failed = outside->copy(*backend_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(capture::is_unavailable(failed.error()));
}

TEST_F(XvfbCapture, TheCapturerEncodesWhatWasDrawnAndNothingWhenNothingChanged) {
    capture::Capturer c(*backend_, {"Screen 1", 0, 0, 1920, 1080});
    capture::CaptureRequest r;
    r.codec = capture::Codec::h264;
    r.wait_ms = 200;
    // One decoder serves the whole test, because a later frame of the stream may build on an
    // earlier one.
    testing::H264Decoder decoder;
    // Each frame starts with a header of kFrameHeaderSize bytes that is not H.264 data, so it is
    // cut off before decoding.
    auto decode = [&](const capture::CaptureMeta& m) {
        std::vector<testing::DecodedPicture> out;
        for (const auto& f : m.frames)
            for (auto& p : decoder.decode(std::span(f).subspan(video::kFrameHeaderSize))) out.push_back(std::move(p));
        return out;
    };
    auto first = c.capture(r);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_EQ(first->frames.size(), 1u);
    EXPECT_TRUE(c.has_duplication());
    EXPECT_EQ(first->info->encoder, "x264 (software)");
    // The pictures are not looked at, but the decoder needs this frame before it can decode the
    // next.
    decode(*first);

    painter_->rectangle(0, 0, 960, 1080, 0xFFFFFF);
    auto drawn = c.capture(r);
    ASSERT_TRUE(drawn) << drawn.error().chain();
    ASSERT_EQ(drawn->frames.size(), 1u);
    const auto pictures = decode(*drawn);
    ASSERT_EQ(pictures.size(), 1u);
    // NV12 starts with one brightness byte per pixel, so row 540, column 100 is at 540 * 1920 +
    // 100. The bounds are loose because the encoding is lossy.
    EXPECT_GT(pictures[0].nv12[540 * 1920 + 100], 225);   // white left half
    EXPECT_LT(pictures[0].nv12[540 * 1920 + 1500], 30);   // black right half

    auto idle = c.capture(r);
    ASSERT_TRUE(idle);
    // An unchanged screen is a successful capture with no frames, not an error.
    EXPECT_TRUE(idle->frames.empty());
}

// Positions are scaled so that the last pixel, not the width, is 65535: 960 * 65535 / 1919 is
// 32784.6, cut to 32784. Each capture reports what differs from the one before: nothing, a move,
// or a move with a new shape.
TEST_F(XvfbCapture, ThePointerNormalisesAndItsShapeGoesOutOncePerChange) {
    capture::Capturer c(*backend_, {"Screen 1", 0, 0, 1920, 1080});
    capture::CaptureRequest r = jpeg_request(50);
    r.cursor = true;
    painter_->warp(1919, 0);
    auto first = c.capture(r);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->cursor);
    EXPECT_EQ(first->cursor->position.x, 65535);
    EXPECT_EQ(first->cursor->position.y, 0);
    EXPECT_TRUE(first->cursor->position.visible);
    ASSERT_TRUE(first->cursor->shape);
    // Copied out so that it can be compared with the key of the later shape.
    const std::string key = first->cursor->position.shape;
    EXPECT_EQ(key.size(), 16u);

    auto still = c.capture(r);
    ASSERT_TRUE(still);
    // Neither moved nor reshaped, so the whole cursor part is absent.
    EXPECT_FALSE(still->cursor);

    painter_->warp(960, 540);
    auto moved = c.capture(r);
    ASSERT_TRUE(moved && moved->cursor);
    EXPECT_EQ(moved->cursor->position.x, 32784);
    // The shape was already sent, so a move carries the position alone.
    EXPECT_FALSE(moved->cursor->shape);

    painter_->font_cursor(XC_hand2);
    auto reshaped = c.capture(r);
    ASSERT_TRUE(reshaped && reshaped->cursor);
    ASSERT_TRUE(reshaped->cursor->shape);
    EXPECT_NE(reshaped->cursor->position.shape, key);
    // Asks again after the change, to show that the new shape is not sent a second time.
    auto after = c.capture(r);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->cursor);
    // Replaces the hand, which would otherwise stay on the root window of the running server.
    painter_->font_cursor(XC_X_cursor);
}

TEST_F(XvfbCapture, TheSystemPointerServesPlainCopies) {
    painter_->warp(1919, 1079);
    auto cursor = backend_->cursor_info();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->showing);
    EXPECT_EQ(cursor->x, 1919);
    EXPECT_NE(cursor->handle, 0u);
    capture::PointerState pointer;
    // The pointer is on the last pixel of both axes, 1919 and 1079, so both positions come out as
    // 65535.
    auto update = pointer.update(*backend_, nullptr, {"Screen 1", 0, 0, 1920, 1080}, 1920, 1080);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->position.x, 65535);
    EXPECT_EQ(update->position.y, 65535);
    ASSERT_TRUE(update->shape);
    EXPECT_TRUE(update->position.visible);
    // The picture recovered from its two renderings has opaque and transparent pixels.
    const auto& rgba = update->shape->rgba;
    bool opaque = false, clear = false;
    // The fourth byte of each pixel is its alpha. Finding both 255 and 0 shows that the shape is
    // neither a solid block nor empty.
    for (std::size_t i = 3; i < rgba.size(); i += 4) opaque |= rgba[i] == 255, clear |= rgba[i] == 0;
    EXPECT_TRUE(opaque);
    EXPECT_TRUE(clear);
}

// Screens with a side of 1 pixel: the side becomes 2 in the frames, its pixel repeated, in both
// codecs, rather than every capture failing.
TEST(X11CaptureTiny, ScreensWithASideOfOnePixelAreCaptured) {
    // Each size gets its own server, started with a white root. The backend and capturer are
    // declared after the server and so are destroyed before it, and the directory goes last.
    for (const auto& [w, h] : {std::pair{1, 1}, {2, 1}, {1, 2}}) {
        testing::TempDir dir;
        std::string display;
        auto x = testing::start_xvfb(dir.path(), display, {"-wr"}, std::to_string(w) + "x" + std::to_string(h) + "x24");
        ASSERT_TRUE(x) << x.error().chain();
        testing::Daemon server(std::move(*x));
        auto backend = ScreenCapture::open(display);
        ASSERT_TRUE(backend) << backend.error().chain();
        capture::Capturer c(**backend, {"Screen 1", 0, 0, w, h});
        testing::H264Decoder decoder;
        capture::CaptureRequest r;
        r.codec = capture::Codec::h264;
        r.wait_ms = 100;
        auto first = c.capture(r);
        ASSERT_TRUE(first) << w << "x" << h << ": " << first.error().chain();
        ASSERT_EQ(first->frames.size(), 1u);
        EXPECT_EQ(first->info->encoder, "x264 (software)");
        const auto pictures = decoder.decode(std::span(first->frames[0]).subspan(video::kFrameHeaderSize));
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, 2);
        EXPECT_EQ(pictures[0].height, 2);
        // Index 3 is row 1, column 1 of the 2 by 2 brightness plane. None of the three screens has
        // that pixel, so its value can come only from repetition.
        EXPECT_GT(pictures[0].nv12[3], 225);  // white (-wr), also where the pixel was repeated

        r = jpeg_request(100);
        // Nothing has been drawn since the H.264 frame, so a full picture is asked for explicitly.
        r.refresh = true;
        auto jpeg = c.capture(r);
        ASSERT_TRUE(jpeg) << w << "x" << h << ": " << jpeg.error().chain();
        ASSERT_EQ(jpeg->frames.size(), 1u);
        EXPECT_EQ(jpeg->info->width, 2u);
        EXPECT_EQ(jpeg->info->height, 2u);
    }
}

// The duplication can be set up on this screen and fails only at the first acquisition. The
// capturer has to get past that failure and deliver its frame through plain copies.
TEST(X11Capture16Bit, DuplicationRefusesTheFormatAndPlainCopiesServe) {
    testing::TempDir dir;
    std::string display;
    auto server = testing::start_xvfb(dir.path(), display, {"-br"}, "640x480x16");
    ASSERT_TRUE(server) << server.error().chain();
    Painter painter(display);
    ASSERT_TRUE(painter.ok());
    auto backend = ScreenCapture::open(display);
    ASSERT_TRUE(backend) << backend.error().chain();

    auto source = dxgi::set_up(**backend, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    auto acquired = dxgi::acquire(*source, 100);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().message(), "Unsupported DXGI pixel format");

    // The upper five bits are red, so 0xF800 is full red and nothing else.
    painter.rectangle(0, 0, 20, 20, 0xF800);  // red in 5-6-5
    capture::Capturer c(**backend, {"Screen 1", 0, 0, 640, 480});
    auto m = c.capture(jpeg_request(0));
    ASSERT_TRUE(m) << m.error().chain();
    ASSERT_EQ(m->frames.size(), 1u);
    EXPECT_FALSE(c.has_duplication());
    EXPECT_TRUE(c.has_gdi());
    // The capturer's frame is a JPEG, so the pixels are checked on a plain copy made here.
    auto state = capture::GdiState::make({"Screen 1", 0, 0, 640, 480});
    ASSERT_TRUE(state && state->copy(**backend));
    const auto picture = capture::gdi_picture(*state);
    // Red at its 5-bit maximum of 31 has to become 255 in the converted picture, not 248.
    EXPECT_EQ(bgr_at({picture->data, picture->stride}, 5, 5), kRed);
}

// A small server of its own, which each test stops while the capture still uses it.
class X11CaptureLostServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = testing::start_xvfb(dir_.path(), display_, {"-br"}, "320x240x24");
        ASSERT_TRUE(started) << started.error().chain();
        // The optional lets the server be started here rather than when the fixture is
        // constructed.
        server_.emplace(std::move(*started));
        auto opened = ScreenCapture::open(display_);
        ASSERT_TRUE(opened) << opened.error().chain();
        backend_ = std::move(*opened);
    }

    // Members are destroyed in reverse order: the backend first, then the server, and the
    // directory last.
    testing::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> server_;
    std::unique_ptr<ScreenCapture> backend_;
};

TEST_F(X11CaptureLostServer, AServerThatGoesAwayLeavesTheDesktopUnavailable) {
    capture::Capturer c(*backend_, {"Screen 1", 0, 0, 320, 240});
    capture::CaptureRequest r = jpeg_request(20);
    auto m = c.capture(r);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->frames.size(), 1u);

    // Xlib's default reaction to a lost connection is to end the process, so getting past the next
    // capture is itself part of the check.
    server_->stop();
    // The process goes on; the capturer says the desktop cannot be read.
    auto gone = c.capture(r);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(capture::is_unavailable(gone.error())) << gone.error().chain();
    EXPECT_TRUE(backend_->connection().broken());
    // A forced picture has to report the same kind of error on the connection already known to be
    // broken.
    r.refresh = true;
    auto again = c.capture(r);
    ASSERT_FALSE(again);
    EXPECT_TRUE(capture::is_unavailable(again.error()));
}

// Gone between the acquisition and its copy: the copy says the device is gone, as the next
// acquisition would, so that the capturer sets capture up again rather than ending the session.
TEST_F(X11CaptureLostServer, AServerGoneBeforeTheCopyIsTheDeviceGone) {
    ASSERT_TRUE(backend_->outputs());
    auto source = dxgi::set_up(*backend_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    auto first = dxgi::acquire(*source, 500);
    ASSERT_TRUE(first && first->picture);
    ASSERT_TRUE(dxgi::copy_to_staged(*source, *first->picture));
    // The first picture is copied and its frame given back, so that the next acquisition reports
    // the painter's rectangle.
    dxgi::release_frame(*source);
    {
        Painter painter(display_);  // closed while its server still runs
        ASSERT_TRUE(painter.ok());
        painter.rectangle(0, 0, 20, 20, 0xFF0000);
    }
    // The picture is acquired while the server still runs; stopping it afterwards puts the loss
    // exactly between acquisition and copy.
    auto got = dxgi::acquire(*source, 500);
    ASSERT_TRUE(got && got->picture);

    server_->stop();
    auto copied = dxgi::copy_to_staged(*source, *got->picture);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(dxgi::has_code(copied.error(), dxgi::kErrorDeviceRemoved)) << copied.error().chain();
    EXPECT_EQ(copied.error().message(), "The screen could not be copied: the X server connection was lost");
}

TEST(X11CaptureDummy, ASecondOutputIsFoundAtItsPositionAndAModeChangeLosesIt) {
    testing::TempDir dir;
    std::string display;
    auto server = testing::start_xorg_dummy(dir.path(), display);
    ASSERT_TRUE(server) << server.error().chain();
    // DISPLAY tells xrandr which server to change. In the calls below value_or(-1) turns a program
    // that could not be run into a non-zero result, so comparing with 0 covers both kinds of
    // failure.
    const std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    ASSERT_EQ(testing::run_program({"/usr/bin/xrandr", "--addmode", "DUMMY1", "1280x720"}, env).value_or(-1), 0);
    ASSERT_EQ(testing::run_program({"/usr/bin/xrandr", "--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"}, env)
                  .value_or(-1),
              0);
    Painter painter(display);
    ASSERT_TRUE(painter.ok());
    // Both outputs side by side: 1920 + 1280 = 3200 columns. The pointer then goes to the first
    // output, away from the drawing.
    painter.rectangle(0, 0, 3200, 1080, 0);
    painter.warp(10, 1000);
    auto backend = ScreenCapture::open(display);
    ASSERT_TRUE(backend) << backend.error().chain();

    auto outputs = (*backend)->outputs();
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[1].device_name, "DUMMY1");
    // The right edge is 1920 + 1280 = 3200, in coordinates of the whole desktop.
    EXPECT_EQ((*outputs)[1].desktop_coordinates, (dxgi::Rect{1920, 0, 3200, 720}));

    // Matched by its top-left corner, whatever size the target says.
    auto source = dxgi::set_up(**backend, 1920, 0);
    ASSERT_TRUE(source) << source.error().chain();
    EXPECT_EQ(source->desktop_width, 1280u);
    EXPECT_EQ(source->desktop_height, 720u);
    auto first = dxgi::acquire(*source, 100);
    ASSERT_TRUE(first && first->picture);

    auto primary = dxgi::set_up(**backend, 0, 0);
    ASSERT_TRUE(primary);
    // Takes the first output's initial picture, so that the later empty result can only mean that
    // nothing changed there.
    ASSERT_TRUE(dxgi::acquire(*primary, 100));

    painter.rectangle(2000, 100, 40, 30, 0xFF0000);
    auto mapped = next_picture(*source);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(source->changed, video::ChangedRows::range(100, 130));
    // Pixels count from the output's own corner: desktop column 2000 is 2000 - 1920 = 80 here, and
    // 79 is the last black one. The output's top is 0, so the rows stay as drawn.
    EXPECT_EQ(bgr_at(*mapped, 80, 100), kRed);
    EXPECT_EQ(bgr_at(*mapped, 79, 100), kBlack);
    auto elsewhere = dxgi::acquire(*primary, 50);  // the drawing was not on the first output
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->picture);

    // Turning the second output off loses its duplication, as a mode change does, and the
    // capturer of that display flags the loss so that the display list is read again.
    capture::Capturer c(**backend, {"Screen 2", 1920, 0, 1280, 720});
    const capture::CaptureRequest r = jpeg_request(100);
    auto before = c.capture(r);
    ASSERT_TRUE(before) << before.error().chain();
    EXPECT_EQ(before->frames.size(), 1u);
    ASSERT_TRUE(c.has_duplication());
    ASSERT_EQ(testing::run_program({"/usr/bin/xrandr", "--output", "DUMMY1", "--off"}, env).value_or(-1), 0);
    auto lost = dxgi::acquire(*source, 1000);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(dxgi::has_code(lost.error(), dxgi::kErrorAccessLost));
    // The capturer does not fail on the loss. It returns no frames and raises the flag checked
    // below, which tells its caller that the display is gone.
    auto after = c.capture(r);
    ASSERT_TRUE(after) << after.error().chain();
    EXPECT_TRUE(after->frames.empty());
    EXPECT_TRUE(c.take_display_lost());
}

}  // namespace
}  // namespace velmora::platform::x11
