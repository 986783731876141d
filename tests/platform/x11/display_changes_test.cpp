// Capture of real X servers under what happens to them in use: screen configuration changes
// (Xorg with the dummy driver), a server that cannot reach the Host's shared memory, an
// idle duplication while the pointer moves, an 8-bit colormapped screen, large pointers,
// and capture calls that fail half-way (faults put in by a thin layer over the real backend).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "engine/capture/capturer.hpp"
#include "engine/capture/pointer.hpp"
#include "engine/capture/unavailable.hpp"
#include "engine/dxgi/duplication.hpp"
#include "engine/video/frame_header.hpp"
#include "platform/x11/screen_capture.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/x11/painter.hpp"

#include <X11/Xatom.h>

namespace velmora::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Painter;

// The real backend, with a fault put in where a test asks for one; every call goes to the
// real one otherwise.
class Interposed final : public capture::CaptureBackend {
public:
    explicit Interposed(ScreenCapture& real) : real_(real) {}

    std::function<void()> after_frame;  // runs once, right after the next acquired frame
    // Cleared by the copy that it fails, so the copies after it go through. The two flags below
    // stay in force until the test resets them.
    bool fail_next_copy = false;        // the next staged copy fails
    bool refuse_duplication = false;
    bool screen_unreadable = false;     // plain copies find the screen unreadable

    Result<std::vector<dxgi::OutputDesc>> outputs() override { return real_.outputs(); }
    Result<gpu::DeviceSet> create_devices(std::size_t index, bool video) override {
        return real_.create_devices(index, video);
    }
    // Defined further down, because it creates an InterposedDuplication and needs that type
    // complete.
    Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> duplicate(
        std::size_t index, gpu::DeviceSet& devices) override;
    Status copy_screen(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       std::span<std::uint8_t> out) override {
        // Gives the error that is_unavailable recognises and leaves the caller's buffer untouched.
        if (screen_unreadable) return fail(capture::unavailable());
        return real_.copy_screen(x, y, w, h, out);
    }
    std::optional<capture::SystemCursor> cursor_info() override { return real_.cursor_info(); }
    std::optional<capture::CursorIcon> icon_info(std::uint64_t handle) override { return real_.icon_info(handle); }
    bool draw_cursor(std::uint64_t handle, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> canvas) override {
        return real_.draw_cursor(handle, w, h, canvas);
    }

private:
    ScreenCapture& real_;
};

// Wraps one real duplication and reads the faults from its owner at the time of each call, so a
// test can set them after the duplication was made. The owner must outlive it.
class InterposedDuplication final : public dxgi::Duplication {
public:
    InterposedDuplication(Interposed& owner, std::unique_ptr<dxgi::Duplication> real)
        : owner_(owner), real_(std::move(real)) {}
    Result<std::optional<dxgi::FrameInfo>> acquire_next_frame(std::uint32_t timeout_ms) override {
        auto frame = real_->acquire_next_frame(timeout_ms);
        // The hook runs when a frame was really acquired, not after a timeout. It is taken out
        // before it is called, so it runs once, and a hook that sets another one would not have it
        // wiped out.
        if (frame && *frame && owner_.after_frame) std::exchange(owner_.after_frame, {})();
        return frame;
    }
    Status release_frame() override { return real_->release_frame(); }
    Result<std::uint32_t> move_rects(std::span<dxgi::MoveRect> b) override { return real_->move_rects(b); }
    Result<std::uint32_t> dirty_rects(std::span<dxgi::Rect> b) override { return real_->dirty_rects(b); }
    Result<std::pair<dxgi::PointerShapeInfo, std::uint32_t>> pointer_shape(std::span<std::uint8_t> b) override {
        return real_->pointer_shape(b);
    }
    Result<std::shared_ptr<dxgi::DesktopResource>> desktop_resource() override { return real_->desktop_resource(); }
    Result<std::unique_ptr<dxgi::StagedSurface>> create_staging(const dxgi::TextureDesc& d) override {
        return real_->create_staging(d);
    }
    Status copy_resource(const dxgi::DesktopResource& from, dxgi::StagedSurface& to) override {
        // Fails before the real copy is reached, so the staged surface keeps its old content, as
        // it would if the copy had never taken place.
        if (std::exchange(owner_.fail_next_copy, false)) return fail("The staged copy failed");
        return real_->copy_resource(from, to);
    }

private:
    Interposed& owner_;
    std::unique_ptr<dxgi::Duplication> real_;
};

Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> Interposed::duplicate(
    std::size_t index, gpu::DeviceSet& devices) {
    if (refuse_duplication) return fail("Duplication refused");
    auto made = real_.duplicate(index, devices);
    // A failure of the real backend is passed on unchanged; only a duplication that was really
    // made gets the wrapper.
    if (!made) return made;
    made->first = std::make_unique<InterposedDuplication>(*this, std::move(made->first));
    return made;
}

// Xorg with the dummy driver, DUMMY0 at 1920 x 1080 and black, the pointer in its corner.
class X11DisplayChanges : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::start_xorg_dummy(dir_.path(), display_);
        ASSERT_TRUE(x) << x.error().chain();
        server_.emplace(std::move(*x));
        painter_.emplace(display_);
        ASSERT_TRUE(painter_->ok());
        painter_->rectangle(0, 0, 1920, 1080, 0);
        painter_->warp(10, 10);
        auto b = ScreenCapture::open(display_);
        ASSERT_TRUE(b) << b.error().chain();
        backend_ = std::move(*b);
    }
    bool xrandr(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/xrandr");
        // The program gets just these two variables as its environment. If it could not be run at
        // all, value_or(-1) makes that a failure too.
        return testing::run_program(args, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}).value_or(-1) == 0;
    }
    bool mode(const std::string& m) const { return xrandr({"--output", "DUMMY0", "--mode", m}); }

    // Members are destroyed in reverse order: the backend and the painter close their connections
    // while the server still runs, and the server ends before its folder is removed.
    testing::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> server_;
    std::optional<Painter> painter_;
    std::unique_ptr<ScreenCapture> backend_;
};

std::optional<dxgi::Source> source_at(capture::CaptureBackend& backend, std::int32_t x, std::int32_t y) {
    auto made = dxgi::set_up(backend, x, y);
    if (!made) {
        // Recorded here because ASSERT cannot be used in a function that returns a value; the
        // caller asserts on the empty result.
        ADD_FAILURE() << made.error().chain();
        return std::nullopt;
    }
    return std::move(*made);
}

TEST_F(X11DisplayChanges, OnlyAChangeMadeAfterItsSetUpLosesADuplication) {
    auto source = source_at(*backend_, 0, 0);
    ASSERT_TRUE(source);
    ASSERT_TRUE(dxgi::acquire(*source, 1000));
    ASSERT_TRUE(mode("1280x720"));
    std::optional<Error> lost;
    // The loss need not come with the first acquisition, as the mode change may first show as an
    // ordinary frame or a timeout. Ten tries of up to a second each leave time for it.
    for (int i = 0; i < 10 && !lost; ++i)
        if (auto a = dxgi::acquire(*source, 1000); !a) lost = a.error();
    ASSERT_TRUE(lost) << "the mode change was not seen";
    EXPECT_TRUE(dxgi::has_code(*lost, dxgi::kErrorAccessLost)) << lost->chain();
    source.reset();

    // Every duplication set up after the change holds on the steady screen and sees each
    // drawing; none takes the server's answer to its set-up for a change.
    for (int round = 0; round < 3; ++round) {
        source = source_at(*backend_, 0, 0);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->desktop_width, 1280u);
        auto first = dxgi::acquire(*source, 1000);
        ASSERT_TRUE(first) << first.error().chain();
        EXPECT_TRUE(first->picture);
        // Nothing is drawn here, so this call has to time out quietly. A late notice about the
        // set-up itself, if taken for a change, would show up as an error at this point.
        auto quiet = dxgi::acquire(*source, 100);
        ASSERT_TRUE(quiet) << "round " << round << ": " << quiet.error().chain();
        // The squares start at x 10, 20 and 30 and are 5 wide, so they do not overlap and each
        // round changes pixels that were still black.
        painter_->rectangle(10 + round * 10, 10, 5, 5, 0xFF0000);
        auto drawn = dxgi::acquire(*source, 1000);
        ASSERT_TRUE(drawn) << "round " << round << ": " << drawn.error().chain();
        EXPECT_TRUE(drawn->picture);
        source.reset();
    }
}

TEST_F(X11DisplayChanges, ACopyFromGeometryTheScreenNoLongerHasIsTheLossOfTheDuplication) {
    // The capturer: the mode changes between the acquisition of a picture and its copy.
    Interposed interposed(*backend_);
    capture::Capturer c(interposed, {"Screen 1", 0, 0, 1920, 1080});
    const capture::CaptureRequest r = testing::jpeg_request(1000);
    auto before = c.capture(r);
    ASSERT_TRUE(before) << before.error().chain();
    ASSERT_EQ(before->frames.size(), 1u);
    bool changed = false;
    // Runs inside the capture call, after the picture is acquired and before it is copied. The
    // copy then works with a size of 1920 x 1080 that the screen no longer has.
    interposed.after_frame = [&] { changed = mode("1280x720"); };
    painter_->rectangle(100, 100, 50, 50, 0xFF0000);
    auto during = c.capture(r);
    ASSERT_TRUE(changed);
    // The loss is not an error to the caller: the call succeeds without a frame, the duplication
    // is dropped and the loss is noted for take_display_lost.
    ASSERT_TRUE(during) << during.error().chain();
    EXPECT_TRUE(during->frames.empty());
    EXPECT_FALSE(c.has_duplication());
    EXPECT_TRUE(c.take_display_lost());
    // The next call sets duplication up again, on the new mode.
    auto after = c.capture(r);
    ASSERT_TRUE(after) << after.error().chain();
    ASSERT_EQ(after->frames.size(), 1u);
    EXPECT_TRUE(c.has_duplication());
    EXPECT_EQ(after->info->width, 1280u);

    // The same at the source: the copy's failure carries the loss.
    ASSERT_TRUE(mode("1920x1080"));
    auto source = source_at(*backend_, 0, 0);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->desktop_width, 1920u);
    auto got = dxgi::acquire(*source, 1000);
    ASSERT_TRUE(got && got->picture);
    ASSERT_TRUE(mode("1280x720"));
    auto copied = dxgi::copy_to_staged(*source, *got->picture);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(dxgi::has_code(copied.error(), dxgi::kErrorAccessLost)) << copied.error().chain();
}

TEST_F(X11DisplayChanges, WithEveryOutputOffTheScreenIsTheRootWindowAsTheServerHasItNow) {
    auto on = backend_->outputs();
    ASSERT_TRUE(on);
    ASSERT_EQ(on->size(), 1u);
    EXPECT_EQ(on->front().desktop_coordinates, (dxgi::Rect{0, 0, 1920, 1080}));

    ASSERT_TRUE(xrandr({"--output", "DUMMY0", "--off"}));
    auto off = backend_->outputs();
    ASSERT_TRUE(off) << off.error().chain();
    ASSERT_EQ(off->size(), 1u);
    // The size is asked of the server over the painter's connection, not written down as 1920 x
    // 1080, because switching the output off may change the root window.
    const auto [w, h] = painter_->root_size();
    EXPECT_EQ(off->front().desktop_coordinates,
              (dxgi::Rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}));
    // And that screen can be captured.
    auto source = source_at(*backend_, 0, 0);
    ASSERT_TRUE(source);
    auto got = dxgi::acquire(*source, 1000);
    ASSERT_TRUE(got && got->picture) << (got ? "no picture" : got.error().chain());
    EXPECT_TRUE(dxgi::copy_to_staged(*source, *got->picture));
}

TEST(X11CaptureWithoutSharedMemory, AServerThatCannotAttachTheSegmentsLeavesPlainCopiesToServe) {
    // In an IPC namespace of its own the server cannot see this process's segments.
    testing::TempDir dir;
    std::string display;
    // The server is started through unshare with an IPC namespace of its own, where the ids of
    // this process's shared memory segments mean nothing. Attaching them then fails with
    // BadAccess, which the error below must name.
    auto server = testing::start_xvfb(dir.path(), display, {"-br"}, "320x240x24", {"/usr/bin/unshare", "--ipc"});
    ASSERT_TRUE(server) << server.error().chain();
    Painter painter(display);
    ASSERT_TRUE(painter.ok());
    auto backend = ScreenCapture::open(display);
    ASSERT_TRUE(backend) << backend.error().chain();

    auto made = dxgi::set_up(**backend, 0, 0);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().chain().find("The X server cannot attach shared memory: BadAccess"), std::string::npos)
        << made.error().chain();

    ManualClock clock;
    capture::CaptureOptions options;
    options.clock = &clock;
    capture::Capturer c(**backend, {"Screen 1", 0, 0, 320, 240}, options);
    for (int i = 0; i < 4; ++i) {
        // The squares lie side by side at x 0, 20, 40 and 60, so there is something new to see
        // before each capture.
        painter.rectangle(i * 20, 0, 20, 20, 0xFF0000);
        auto m = c.capture(testing::jpeg_request(0));
        ASSERT_TRUE(m) << "capture " << i << ": " << m.error().chain();
        EXPECT_EQ(m->frames.size(), 1u) << "capture " << i;
        EXPECT_FALSE(c.has_duplication());
        EXPECT_TRUE(c.has_gdi());
        // Plain copies are paced by this clock, and while it stands still just forced ones are
        // made. Moving it on by 200 ms makes the next copy due without any real waiting.
        clock.advance(200ms);
    }
}

// An Xvfb screen of its own for each test below.
class XvfbScreen : public ::testing::Test {
protected:
    void SetUp() override { start("640x480x24"); }
    void start(const std::string& screen) {
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, screen);
        ASSERT_TRUE(x) << x.error().chain();
        server_.emplace(std::move(*x));
        painter_.emplace(display_);
        ASSERT_TRUE(painter_->ok());
        // Puts the pointer near the lower right corner, outside the rows and spots that the tests
        // paint and inspect.
        painter_->warp(600, 460);
        auto b = ScreenCapture::open(display_);
        ASSERT_TRUE(b) << b.error().chain();
        backend_ = std::move(*b);
    }

    testing::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> server_;
    std::optional<Painter> painter_;
    std::unique_ptr<ScreenCapture> backend_;
    const capture::DisplayTarget target_{"Screen 1", 0, 0, 640, 480};
};

TEST_F(XvfbScreen, PointerMotionBetweenAcquisitionsIsNotQueuedForTheCaptureAndIsStillReported) {
    auto source = source_at(*backend_, 0, 0);
    ASSERT_TRUE(source);
    auto first = dxgi::acquire(*source, 1000);
    ASSERT_TRUE(first && first->picture);

    // Nobody acquires: the motion must leave nothing waiting for the capture's connection.
    Display* d = backend_->connection().get();
    XSync(d, False);  // the server has had everything the acquisition sent
    painter_->device_motion(100, 100, 200);
    XSync(d, False);  // everything the server sent since is in Xlib's queue now
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &event, &error));
    int motions = 0;
    // Takes matching events out of the queue until none is left. Several extensions share the
    // GenericEvent type, so the opcode decides whether an event comes from XInput.
    for (XEvent e; XCheckTypedEvent(d, GenericEvent, &e);)
        if (e.xcookie.extension == opcode) ++motions;
    EXPECT_EQ(motions, 0);

    // The next acquisition still tells where the pointer went.
    auto next = dxgi::acquire(*source, 1000);
    ASSERT_TRUE(next) << next.error().chain();
    ASSERT_TRUE(next->pointer.position);
    // The motion began at (100, 100) and ended here. As no motion event was queued, the
    // acquisition must have learned the position in another way.
    EXPECT_EQ(next->pointer.position->x, 149);
    EXPECT_EQ(next->pointer.position->y, 103);
}

TEST_F(XvfbScreen, AnEventAlreadyReadIntoXlibsQueueEndsTheWaitForEvents) {
    auto c = Connection::open(display_);
    ASSERT_TRUE(c) << c.error().chain();
    Display* d = c->get();
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    // Makes sure that the server has registered the interest in property changes before the other
    // connection changes one.
    XSync(d, False);
    EXPECT_FALSE(c->wait_for_events(0ms));

    Display* p = painter_->get();
    const Atom name = XInternAtom(p, "VELMORA_TEST", False);
    const unsigned char value = 1;
    XChangeProperty(p, DefaultRootWindow(p), name, XA_INTEGER, 8, PropModeReplace, &value, 1);
    // The change must have reached the server before the round trip below, or the notification
    // could miss it.
    XSync(p, False);
    // A round trip reads the notification with the reply: it waits in Xlib's queue, the
    // socket is quiet.
    XSync(d, False);
    // QueuedAlready counts without reading from the socket, so this proves where the event is. A
    // wait that looked at the socket alone would now sit out its 5 seconds and report nothing.
    ASSERT_EQ(XEventsQueued(d, QueuedAlready), 1);
    EXPECT_TRUE(c->wait_for_events(5s));
}

TEST_F(XvfbScreen, AFailedStagedCopyLeavesNoStaleRowsInLaterFrames) {
    Interposed interposed(*backend_);
    capture::Capturer c(interposed, target_);
    capture::CaptureRequest r;
    r.codec = capture::Codec::h264;
    r.wait_ms = 1000;
    testing::H264Decoder decoder;
    std::optional<testing::DecodedPicture> last;
    auto capture = [&] {
        auto m = c.capture(r);
        if (m)
            for (const auto& f : m->frames)
                for (auto& p : decoder.decode(std::span(f).subspan(video::kFrameHeaderSize))) last = std::move(p);
        return m;
    };
    // An NV12 picture starts with one brightness byte per pixel, 640 to a row. Row 15 at the
    // middle column is byte 15 * 640 + 320 = 9920.
    auto luma = [&](int row) { return last->nv12[static_cast<std::size_t>(row) * 640 + 320]; };

    ASSERT_TRUE(capture());
    painter_->rectangle(0, 10, 640, 10, 0xFFFFFF);
    ASSERT_TRUE(capture());
    interposed.fail_next_copy = true;
    // This band covers rows 40 to 49 and is drawn just before the copy that fails. The later
    // drawing touches rows 0 and 1, so row 45 can be white only if the area of the failed copy was
    // kept and copied again.
    painter_->rectangle(0, 40, 640, 10, 0xFFFFFF);
    auto failed = capture();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "The staged copy failed");
    painter_->rectangle(0, 0, 640, 2, 0xFFFFFF);
    auto next = capture();
    ASSERT_TRUE(next) << next.error().chain();
    ASSERT_EQ(next->frames.size(), 1u);
    ASSERT_TRUE(last);
    EXPECT_GT(luma(1), 200);
    EXPECT_GT(luma(15), 200);
    EXPECT_GT(luma(45), 200);  // drawn while the copy failed
    EXPECT_LT(luma(100), 50);
}

TEST_F(XvfbScreen, ACallThatFailsAfterItsPointerStepLeavesTheShapeForTheNextFrame) {
    // Plain copies serve, on a clock that stands still: only forced copies are made.
    Interposed interposed(*backend_);
    // Stays set for the whole test, so the capturer cannot go back to duplication between the
    // calls.
    interposed.refuse_duplication = true;
    ManualClock clock;
    capture::CaptureOptions options;
    options.clock = &clock;
    capture::Capturer c(interposed, target_, options);
    capture::CaptureRequest r = testing::jpeg_request(0);
    r.cursor = true;
    auto first = c.capture(r);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->cursor && first->cursor->shape);

    // After a reset the pointer goes out again with its shape, but this call's forced copy fails.
    c.reset();
    interposed.screen_unreadable = true;
    auto failed = c.capture(r);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(capture::is_unavailable(failed.error()));
    interposed.screen_unreadable = false;
    // The failed call had already dealt with the pointer but delivered nothing. Had it counted the
    // shape as sent, this frame would carry a position with a shape that the receiver was not
    // given since the reset.
    auto next = c.capture(r);
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(next->frames.size(), 1u);
    ASSERT_TRUE(next->cursor);
    ASSERT_TRUE(next->cursor->shape);
    EXPECT_EQ(next->cursor->position.shape, first->cursor->position.shape);
}

TEST_F(XvfbScreen, LargePointersComeOutAlikeFromDuplicationAndFromThePlainPath) {
    struct Case {
        unsigned width, height, hot_x, hot_y;
        std::uint32_t shape_width, shape_height, shape_hot_x, shape_hot_y;
    };
    // The expected shapes fit the longer side into 96 pixels and round down; 32 x 32 stays as it
    // is. From 300 x 300 the hotspot 150 becomes 150 * 96 / 300 = 48. For 257 x 16 the height is
    // 16 * 96 / 257, or 5.98, so 5. For 600 x 8 the height is 1, which leaves row 0 as the only
    // place for a hotspot at row 7, and 599 * 96 / 600 gives column 95.
    for (const Case& k : {Case{32, 32, 31, 31, 32, 32, 31, 31}, Case{300, 300, 150, 150, 96, 96, 48, 48},
                          Case{257, 16, 0, 0, 96, 5, 0, 0}, Case{600, 8, 599, 7, 96, 1, 95, 0},
                          Case{16, 600, 8, 300, 2, 96, 1, 48}}) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
        painter_->pixmap_cursor(k.width, k.height, k.hot_x, k.hot_y);
        // A new capturer for each pointer has sent no shape yet, so its first answer must include
        // one.
        capture::Capturer c(*backend_, target_);
        capture::CaptureRequest r = testing::jpeg_request(100);
        r.cursor = true;
        auto m = c.capture(r);
        ASSERT_TRUE(m) << m.error().chain();
        // Without this check the shape could have come from the plain path, and the comparison
        // below would set that path against itself.
        ASSERT_TRUE(c.has_duplication());
        ASSERT_TRUE(m->cursor);
        ASSERT_TRUE(m->cursor->shape) << "no shape from duplication";
        const cursor::Shape& duplicated = *m->cursor->shape;
        EXPECT_EQ(duplicated.width, k.shape_width);
        EXPECT_EQ(duplicated.height, k.shape_height);
        EXPECT_EQ(duplicated.hotspot_x, k.shape_hot_x);
        EXPECT_EQ(duplicated.hotspot_y, k.shape_hot_y);

        // A fresh state that is given no duplication has to get the pointer from the backend's
        // cursor calls, and the whole shape must equal the duplicated one.
        capture::PointerState plain;
        auto update = plain.update(*backend_, nullptr, target_, 640, 480);
        ASSERT_TRUE(update && update->shape);
        EXPECT_EQ(*update->shape, duplicated);
    }
}

TEST(X11Capture8Bit, PlainCopiesOfAColormappedScreenFailWithAnErrorInsteadOfBlack) {
    testing::TempDir dir;
    std::string display;
    auto server = testing::start_xvfb(dir.path(), display, {"-br"}, "320x240x8");
    ASSERT_TRUE(server) << server.error().chain();
    auto backend = ScreenCapture::open(display);
    ASSERT_TRUE(backend) << backend.error().chain();

    // Four bytes for each pixel, 307200 in all, although the screen itself stores one.
    std::vector<std::uint8_t> out(320 * 240 * 4);
    auto copied = (*backend)->copy_screen(0, 0, 320, 240, out);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "The X screen's pixel format cannot be captured: 8-bit PseudoColor");
    // A pixel format that cannot be captured must stay distinct from a desktop that is out of
    // reach, which the desktop tests recognise by this same check.
    EXPECT_FALSE(capture::is_unavailable(copied.error()));

    capture::Capturer c(**backend, {"Screen 1", 0, 0, 320, 240});
    auto m = c.capture(testing::jpeg_request(0));
    ASSERT_FALSE(m);
    // The capturer hands the backend's message on to its caller as it is and makes no frame in its
    // place.
    EXPECT_EQ(m.error().message(), copied.error().message());
}

}  // namespace
}  // namespace velmora::platform::x11
