// The windows over the user's desktop on a real X server: the privacy screen
// covers the screen for the person at the PC while captured pictures show
// what lies beneath, the border bars show on the screen and never in a
// capture, the annotation overlay's strokes are on the screen and in a
// screenshot; and the local-input blocker's choice of devices and way out.

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <map>
#include <thread>

#include "engine/annotate/annotations.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/json/json.hpp"
#include "engine/dxgi/duplication.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "platform/x11/input_blocker.hpp"
#include "platform/x11/layered_windows.hpp"
#include "platform/x11/screen_capture.hpp"
#include "support/async.hpp"
#include "support/threads.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "tests/platform/x11/painter.hpp"

// The X headers come last: their macros would break ours.
#include <X11/Xlib.h>
#define Status int  // the painter has taken Xlib's away already
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace velmora::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Painter;
using Bgr = std::array<std::uint8_t, 3>;

constexpr int kWidth = 1280, kHeight = 720;
constexpr Bgr kRed{0, 0, 255}, kBlue{255, 0, 0}, kBlack{0, 0, 0}, kOrange{18, 166, 255};

struct BlackScreen {
    static std::vector<std::string> options() { return {"-br"}; }
    static std::string screen() { return "1280x720x24"; }
};

class XvfbWindows : public XvfbSuiteOf<BlackScreen> {
protected:
    void SetUp() override {
        XvfbSuiteOf::SetUp();
        painter_ = std::make_unique<Painter>(display_);
        ASSERT_TRUE(painter_->ok());
        auto b = ScreenCapture::open(display_);
        ASSERT_TRUE(b) << b.error().chain();
        capture_ = std::move(*b);
    }

    // The desktop side of a session on this server with the real X layers.
    std::unique_ptr<desktop::Desktop> start_desktop(std::uint32_t permissions) {
        const auto file = dir_->path() / ("input-desktop-" + std::to_string(::getpid()));
        EXPECT_TRUE(FileDesktopSwitch::write(file, {"Default", display_}));
        auto desktops = std::make_shared<FileDesktopSwitch>(file, desktop::InputDesktop{"Default", display_});
        auto d = desktop::start(permissions, 0, {}, desktop_platform(desktops, {}));
        EXPECT_TRUE(d) << d.error().chain();
        return d ? std::move(*d) : nullptr;
    }

    // Takes the next picture from `source` and hands its pixels to `check`.
    template <class Check>
    static void next_picture(dxgi::Source& source, Check&& check) {
        auto got = dxgi::acquire(source, 500);
        ASSERT_TRUE(got && got->picture);
        ASSERT_TRUE(dxgi::copy_to_staged(source, *got->picture));
        auto mapped = source.staged->map();
        ASSERT_TRUE(mapped);
        check(*mapped);
        source.staged->unmap();
    }

    // What the person at the PC sees at (x, y).
    Bgr on_screen(int x, int y) {
        XImage* image = XGetImage(painter_->get(), DefaultRootWindow(painter_->get()), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {static_cast<std::uint8_t>(p & 0xFF), static_cast<std::uint8_t>((p >> 8) & 0xFF),
                static_cast<std::uint8_t>((p >> 16) & 0xFF)};
    }
    // What a plain capture of the whole screen shows at (x, y).
    Bgr captured(int x, int y) {
        std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
        auto copied = capture_->copy_screen(0, 0, kWidth, kHeight, frame);
        EXPECT_TRUE(copied) << copied.error().chain();
        const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        return {p[0], p[1], p[2]};
    }
    // Waits for the screen to show `want` at (x, y).
    bool shows(int x, int y, Bgr want) {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (on_screen(x, y) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The viewing border's bar along the top of the screen, shown: its windows and the bar.
    struct TopBar {
        std::unique_ptr<desktop::BorderWindows> windows;
        std::unique_ptr<desktop::BorderBar> bar;
    };
    TopBar top_bar() {
        auto bars = open_border_windows(display_);
        EXPECT_TRUE(bars) << bars.error().chain();
        if (!bars) return {};
        auto top = (*bars)->create({0, 0, kWidth, 4});
        EXPECT_TRUE(top) << top.error().chain();
        if (!top) return {};
        (*bars)->dispatch();
        EXPECT_TRUE(shows(10, 1, kOrange));
        return {std::move(*bars), std::move(*top)};
    }

    std::unique_ptr<Painter> painter_;
    std::unique_ptr<ScreenCapture> capture_;
};

TEST_F(XvfbWindows, ThePrivacyScreenHidesTheDesktopFromThePersonButNotFromCapture) {
    painter_->open_window(100, 100, 200, 200);
    painter_->window_rectangle(0, 0, 200, 200, 0xFF0000);
    ASSERT_EQ(on_screen(150, 150), kRed);

    auto window = open_privacy_window(display_, desktop::native::privacy_text("Grace"));
    ASSERT_TRUE(window) << window.error().chain();
    // Black over every pixel of the screen for the person at the PC, the notice in light grey.
    for (auto [x, y] : {std::pair{0, 0}, {150, 150}, {kWidth - 1, kHeight - 1}}) EXPECT_EQ(on_screen(x, y), kBlack);
    XImage* notice = XGetImage(painter_->get(), DefaultRootWindow(painter_->get()), kWidth / 6, kHeight / 3,
                               kWidth * 2 / 3, kHeight / 3, AllPlanes, ZPixmap);
    int lit = 0;
    for (int y = 0; y < notice->height; ++y)
        for (int x = 0; x < notice->width; ++x) lit += (XGetPixel(notice, x, y) & 0xFF) > 0x80;
    XDestroyImage(notice);
    EXPECT_GT(lit, 100);

    // The technician's picture shows the desktop beneath, also as it changes.
    EXPECT_EQ(captured(150, 150), kRed);
    painter_->window_rectangle(40, 40, 20, 20, 0x0000FF);
    EXPECT_EQ(captured(150, 150), kBlue);
    EXPECT_EQ(on_screen(150, 150), kBlack);
    auto outputs = capture_->outputs();
    ASSERT_TRUE(outputs);
    auto source = dxgi::set_up(*capture_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    next_picture(*source, [&](const gpu::MappedSurface& m) {
        EXPECT_EQ(testing::bgr_at(m, 150, 150), kBlue);
        EXPECT_EQ(testing::bgr_at(m, 110, 110), kRed);
    });
    // Beneath it the window's own damage tells what changed; a still screen gives no picture.
    painter_->window_rectangle(0, 0, 20, 20, 0x0000FF);
    next_picture(*source, [&](const gpu::MappedSurface& m) {
        EXPECT_EQ(testing::bgr_at(m, 110, 110), kBlue);
        EXPECT_EQ(testing::bgr_at(m, 150, 150), kBlue);
        EXPECT_EQ(testing::bgr_at(m, 130, 130), kRed);
    });
    auto still = dxgi::acquire(*source, 200);
    EXPECT_FALSE(still && still->picture) << "a whole picture of a still screen";

    (*window)->cover();
    window->reset();
    EXPECT_TRUE(shows(150, 150, kBlue));
    painter_->close_window();
}

// Beneath the privacy screen a window's border is in the picture as on the screen, on every side.
TEST_F(XvfbWindows, WindowBordersBeneathThePrivacyScreenAreInThePicture) {
    Display* d = painter_->get();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 400, 200, 100, 80, 12, 0x00FFFF, 0xFF00FF);
    XMapWindow(d, w);
    XSync(d, False);
    ASSERT_TRUE(shows(450, 240, (Bgr{255, 0, 255})));
    auto window = open_privacy_window(display_, desktop::native::privacy_text("Grace"));
    ASSERT_TRUE(window) << window.error().chain();
    const Bgr cyan{255, 255, 0}, magenta{255, 0, 255};
    // Each side of the border, the corners and the inside.
    for (const auto& [x, y, want] : {std::tuple{405, 205, cyan}, {405, 250, cyan}, {518, 250, cyan}, {450, 205, cyan},
                                     {450, 298, cyan}, {518, 298, cyan}, {450, 250, magenta}})
        EXPECT_EQ(captured(x, y), want) << x << "," << y;
    window->reset();
    XDestroyWindow(d, w);
    XSync(d, False);
}

// A 32-bit window beneath the privacy screen: without a compositing manager the screen shows its
// colour as it is, not blended over what lies beneath, and so does the picture.
TEST_F(XvfbWindows, A32BitWindowBeneathThePrivacyScreenIsAsOnTheScreen) {
    Display* d = painter_->get();
    painter_->open_window(600, 400, 200, 200);
    painter_->window_rectangle(0, 0, 200, 200, 0x0000FF);
    XVisualInfo info{};
    ASSERT_NE(XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info), 0);
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), info.visual, AllocNone);
    a.background_pixel = 0x80808080;  // half white, premultiplied
    a.border_pixel = 0;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 650, 450, 100, 100, 0, 32, InputOutput, info.visual,
                                   CWColormap | CWBackPixel | CWBorderPixel, &a);
    XMapWindow(d, w);
    XSync(d, False);
    const Bgr grey{0x80, 0x80, 0x80};
    ASSERT_TRUE(shows(700, 500, grey));
    auto window = open_privacy_window(display_, desktop::native::privacy_text("Grace"));
    ASSERT_TRUE(window) << window.error().chain();
    EXPECT_EQ(captured(700, 500), grey);
    EXPECT_EQ(captured(620, 420), kBlue);
    window->reset();
    XDestroyWindow(d, w);
    XFreeColormap(d, a.colormap);
    painter_->close_window();
}

TEST_F(XvfbWindows, BorderBarsShowOnTheScreenLetClicksThroughAndStayOutOfCapture) {
    painter_->open_window(0, 0, 300, 300);
    painter_->window_rectangle(0, 0, 300, 300, 0xFF0000);
    auto bars = open_border_windows(display_);
    ASSERT_TRUE(bars) << bars.error().chain();
    auto top = (*bars)->create({0, 0, kWidth, 4});
    ASSERT_TRUE(top) << top.error().chain();
    (*bars)->dispatch();
    EXPECT_TRUE(shows(10, 1, kOrange));  // no compositing manager here: opaque
    EXPECT_EQ(on_screen(10, 5), kRed);
    EXPECT_EQ(captured(10, 1), kRed);
    // The pointer over the bar is over the window beneath it.
    painter_->warp(10, 1);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(painter_->get(), DefaultRootWindow(painter_->get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XClassHint hint{};
    ASSERT_NE(child, 0u);
    EXPECT_EQ(XGetClassHint(painter_->get(), child, &hint), 0);  // the painter's window has no class; the bar has
    top->reset();
    EXPECT_TRUE(shows(10, 1, kRed));
    painter_->close_window();
}

// The bars are up in every viewing session, over a desktop of many windows: a still screen
// costs no request per window and gives no picture, a change beneath a bar is seen through the
// window's own damage, and once the bars are gone nothing of the windows is asked for any more.
TEST_F(XvfbWindows, ManyWindowsCostNoRequestsPerWindowWhileTheBarsAreUp) {
    constexpr int kWindows = 100;
    Display* d = painter_->get();
    std::vector<Window> windows;
    for (int i = 0; i < kWindows; ++i) {
        windows.push_back(XCreateSimpleWindow(d, DefaultRootWindow(d), 100 + (i % 20) * 50, 100 + (i / 20) * 50, 40, 40, 0,
                                              0, 0x00FF00));
        XMapWindow(d, windows.back());
    }
    painter_->open_window(0, 0, 300, 300);  // partly beneath the bar
    painter_->window_rectangle(0, 0, 300, 300, 0xFF0000);
    XSync(d, False);
    auto top = top_bar();
    ASSERT_TRUE(top.bar);

    ASSERT_TRUE(capture_->outputs());
    auto source = dxgi::set_up(*capture_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    next_picture(*source, [&](const gpu::MappedSurface& m) {
        EXPECT_EQ(testing::bgr_at(m, 10, 1), kRed);
        EXPECT_EQ(testing::bgr_at(m, 1060, 110), (Bgr{0, 255, 0}));
    });
    Display* own = capture_->connection().get();
    // What the set-up still stirred (the bar's own drawing) comes first.
    for (int i = 0; i < 10; ++i)
        if (auto settling = dxgi::acquire(*source, 50); !settling || !settling->picture) break;
    // Requests of five acquisitions on a still screen, none of which may give a picture.
    const auto still_requests = [&] {
        const unsigned long before = NextRequest(own);
        for (int i = 0; i < 5; ++i) {
            auto still = dxgi::acquire(*source, 50);
            EXPECT_FALSE(still && still->picture) << "a picture of a still screen";
        }
        return NextRequest(own) - before;
    };
    EXPECT_LT(still_requests(), 5u * 20) << "requests per window on a still screen";

    // Drawn beneath the bar: the picture shows it, for a few requests, not some per window.
    painter_->window_rectangle(20, 0, 10, 10, 0x0000FF);
    const unsigned long before = NextRequest(own);
    next_picture(*source, [&](const gpu::MappedSurface& m) {
        EXPECT_EQ(testing::bgr_at(m, 25, 1), kBlue);
        EXPECT_EQ(testing::bgr_at(m, 10, 1), kRed);
    });
    EXPECT_LT(NextRequest(own) - before, 40u);

    top.bar.reset();
    top.windows->dispatch();
    ASSERT_TRUE(shows(10, 1, kRed));
    next_picture(*source, [&](const gpu::MappedSurface& m) { EXPECT_EQ(testing::bgr_at(m, 25, 1), kBlue); });
    EXPECT_LT(still_requests(), 5u * 20) << "requests per window after the bars went";
    for (Window w : windows) XDestroyWindow(d, w);
    painter_->close_window();
}

// Desktop backgrounds and some clients draw on the root window itself: while the bars are up
// (and the windows beneath them are composed) that drawing still reaches the pictures, the bars not.
TEST_F(XvfbWindows, DrawingOnTheRootWindowIsCapturedWhileTheBarsAreUp) {
    painter_->rectangle(0, 0, 200, 100, 0x0000FF);  // partly beneath the bar to come
    painter_->open_window(600, 300, 100, 100);
    painter_->window_rectangle(0, 0, 100, 100, 0xFF0000);
    auto top = top_bar();
    ASSERT_TRUE(top.bar);

    ASSERT_TRUE(capture_->outputs());
    auto source = dxgi::set_up(*capture_, 0, 0);
    ASSERT_TRUE(source) << source.error().chain();
    for (int i = 0; i < 2; ++i)
        next_picture(*source, [&](const gpu::MappedSurface& m) {
            EXPECT_EQ(testing::bgr_at(m, 100, 50), kBlue);
            EXPECT_EQ(testing::bgr_at(m, 10, 1), kBlack);  // beneath the bar: not the bar
            EXPECT_EQ(testing::bgr_at(m, 650, 350), kRed);
        });

    // Drawn after the first pictures, in the open and beside the window.
    painter_->rectangle(400, 500, 120, 60, 0x00FF00);
    painter_->rectangle(550, 300, 50, 100, 0xFFFFFF);
    next_picture(*source, [&](const gpu::MappedSurface& m) {
        EXPECT_EQ(testing::bgr_at(m, 450, 530), (Bgr{0, 255, 0}));
        EXPECT_EQ(testing::bgr_at(m, 599, 350), (Bgr{255, 255, 255}));
        EXPECT_EQ(testing::bgr_at(m, 600, 350), kRed);
        EXPECT_EQ(testing::bgr_at(m, 10, 1), kBlack);
    });
    EXPECT_EQ(captured(450, 530), (Bgr{0, 255, 0}));
    EXPECT_EQ(captured(10, 2), kBlack);
    top.bar.reset();
    painter_->close_window();
}

TEST_F(XvfbWindows, AnnotationStrokesAreOnTheScreenAndInAScreenshot) {
    auto windows = open_overlay_windows(display_);
    ASSERT_TRUE(windows) << windows.error().chain();
    auto surface = (*windows)->create();
    ASSERT_TRUE(surface) << surface.error().chain();
    annotate::Annotations a;
    const auto now = std::chrono::steady_clock::now();
    a.apply(annotate::AnnotationMode::Pen, 0, 1, std::vector{annotate::pack({32768, 32768})}, now);
    auto drawing = a.render(annotate::kPenLayer, 0, kWidth, kHeight, now);
    ASSERT_TRUE(drawing);
    // The display sits at (100, 50) on this screen: the window goes to its origin plus the offset.
    ASSERT_TRUE((*surface)->draw(100 + drawing->left, 50 + drawing->top, *drawing));
    (*surface)->show();
    (*windows)->dispatch();
    const int cx = 100 + drawing->left + drawing->width / 2, cy = 50 + drawing->top + drawing->height / 2;
    const Bgr pen{40, 24, 228};
    EXPECT_TRUE(shows(cx, cy, pen));
    EXPECT_EQ(captured(cx, cy), pen);
    EXPECT_EQ(on_screen(100 + drawing->left, 50 + drawing->top), kBlack);  // outside the dot: cut away
    (*surface)->hide();
    EXPECT_TRUE(shows(cx, cy, kBlack));
}

TEST_F(XvfbWindows, AViewedScreenGetsItsBorderWhichGoesSoonAfterTheLastCapture) {
    auto d = start_desktop(0x1);
    ASSERT_TRUE(d);
    velmora::testing::Runtime runtime;
    capture::CaptureRequest r;
    r.codec = capture::Codec::jpeg;
    r.refresh = true;
    r.wait_ms = 20;
    const auto last = std::chrono::steady_clock::now();  // a moment before the screen is marked viewed
    auto frame = runtime.run(d->capture(0, r));
    ASSERT_TRUE(frame) << frame.error().chain();
    EXPECT_TRUE(shows(kWidth / 2, 1, kOrange));
    EXPECT_TRUE(shows(kWidth - 1, kHeight / 2, kOrange));
    // The captured frames never show the bars: the last row of a fresh capture is the screen's own.
    EXPECT_EQ(captured(kWidth / 2, kHeight - 1), kBlack);
    EXPECT_TRUE(shows(kWidth / 2, 1, kBlack));
    EXPECT_LT(std::chrono::steady_clock::now() - last, 3400ms);
    EXPECT_GE(std::chrono::steady_clock::now() - last, 3s);
    d.reset();
}

// The whole road on the real layers: the privacy request darkens the screen for the person at
// the PC and holds the local devices, while the session's frames still show the desktop.
TEST_F(XvfbWindows, ThePrivacyRequestDarkensTheScreenWhileTheFramesShowTheDesktop) {
    painter_->open_window(100, 100, 200, 200);
    painter_->window_rectangle(0, 0, 200, 200, 0xFF0000);
    auto d = start_desktop(0x43);
    ASSERT_TRUE(d);
    velmora::testing::Runtime runtime;
    auto on = runtime.run(d->request(session::Command::Privacy{true, "Grace"}, 0));
    ASSERT_TRUE(on) << on.error().chain();
    EXPECT_EQ(json::to_text(*on), R"({"privacy":true})");
    EXPECT_TRUE(shows(150, 150, kBlack));

    capture::CaptureRequest r;
    r.codec = capture::Codec::jpeg;
    r.refresh = true;
    r.wait_ms = 20;
    r.quality = 90;
    auto frame = runtime.run(d->capture(0, r));
    ASSERT_TRUE(frame) << frame.error().chain();
    ASSERT_EQ(frame->frames.size(), 1u);
    const auto& jpeg = frame->frames.front();
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
    ASSERT_EQ((std::pair{w, h}), (std::pair{kWidth, kHeight}));
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    const std::uint8_t* p = rgb.data() + (std::size_t{150} * kWidth + 150) * 3;
    EXPECT_GT(p[0], 200);  // the red window beneath, as JPEG keeps it
    EXPECT_LT(p[1], 60);
    EXPECT_LT(p[2], 60);

    auto off = runtime.run(d->request(session::Command::Privacy{false, {}}, 0));
    ASSERT_TRUE(off);
    EXPECT_EQ(json::to_text(*off), R"({"privacy":false})");
    EXPECT_TRUE(shows(150, 150, kRed));
    d.reset();
    painter_->close_window();
}

TEST_F(XvfbWindows, AnAnnotateRequestDrawsOnTheScreenUntilItIsTurnedOff) {
    auto d = start_desktop(0x3);
    ASSERT_TRUE(d);
    velmora::testing::Runtime runtime;
    using session::AnnotationMode;
    auto pen = runtime.run(d->request(session::Command::Annotate{AnnotationMode::Pen, 0, {{32768, 32768}}, 1}, 0));
    ASSERT_TRUE(pen) << pen.error().chain();
    const Bgr colour{40, 24, 228};
    EXPECT_TRUE(shows(639, 359, colour));  // the middle of the screen
    EXPECT_EQ(captured(639, 359), colour);
    auto off = runtime.run(d->request(session::Command::Annotate{AnnotationMode::Off, 0, {}, 0}, 0));
    ASSERT_TRUE(off);
    EXPECT_TRUE(shows(639, 359, kBlack));
    d.reset();
}

// Without Composite nothing can be left out of a capture: the privacy screen and the bars do
// not open there rather than show the technician a black screen.
TEST(XvfbWithoutComposite, ThePrivacyScreenAndTheBarsRefuseToOpen) {
    testing::TempDir dir;
    std::string display;
    auto x = testing::start_xvfb(dir.path(), display, {"-extension", "Composite"});
    ASSERT_TRUE(x) << x.error().chain();
    testing::Daemon server(std::move(*x));
    const std::string refusal =
        "This display cannot hide a window from screen capture (an X server with the Composite extension is needed): "
        "the X server has no Composite extension";
    auto privacy = open_privacy_window(display, "notice");
    ASSERT_FALSE(privacy);
    EXPECT_EQ(privacy.error().message(), refusal);
    auto bars = open_border_windows(display);
    ASSERT_TRUE(bars) << bars.error().chain();
    auto bar = (*bars)->create({0, 0, 10, 2});
    ASSERT_FALSE(bar);
    EXPECT_EQ(bar.error().message(), refusal);
    // The annotation overlay is meant to be seen in captures and needs no exclusion.
    auto overlay = open_overlay_windows(display);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE((*overlay)->create());
}

TEST(InputBlocking, OnlyPhysicalSlaveDevicesAreHeld) {
    std::vector<InputDevice> devices = {
        {2, "Virtual core pointer", XIMasterPointer, true},
        {3, "Virtual core keyboard", XIMasterKeyboard, true},
        {4, "Virtual core XTEST pointer", XISlavePointer, true},
        {5, "Virtual core XTEST keyboard", XISlaveKeyboard, true},
        {6, "Logitech USB Receiver", XISlavePointer, true},
        {7, "AT Translated Set 2 keyboard", XISlaveKeyboard, true},
        {8, "Disabled touchpad", XISlavePointer, false},
        {9, "Floating tablet", XIFloatingSlave, true},
    };
    EXPECT_EQ(devices_to_hold(devices), (std::vector<int>{6, 7}));
}

TEST(InputBlocking, CtrlAltDeleteIsTheWayOut) {
    constexpr unsigned kCtrl = 29 + 8, kRightCtrl = 97 + 8, kAlt = 56 + 8, kRightAlt = 100 + 8, kDelete = 111 + 8,
                       kKeypadDot = 83 + 8, kA = 30 + 8;
    EscapeChord c;
    EXPECT_FALSE(c.press(kDelete));
    c.release(kDelete);
    EXPECT_FALSE(c.press(kCtrl));
    EXPECT_FALSE(c.press(kA));
    EXPECT_FALSE(c.press(kDelete));  // Ctrl+Delete alone
    c.release(kDelete);
    EXPECT_FALSE(c.press(kAlt));
    EXPECT_TRUE(c.press(kDelete));
    c.release(kCtrl);
    c.release(kDelete);
    EXPECT_FALSE(c.press(kDelete));  // Ctrl let go
    EscapeChord right;
    right.press(kRightCtrl);
    right.press(kRightAlt);
    EXPECT_TRUE(right.press(kKeypadDot));
}

TEST_F(XvfbWindows, HoldingInputDetachesThePhysicalDevicesAndLeavesInjectedInputAlone) {
    Display* d = painter_->get();
    int major = 2, minor = 0;
    ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
    auto uses = [&] {
        std::map<std::string, int> out;
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) out[info[i].name] = info[i].use;
        XIFreeDeviceInfo(info);
        return out;
    };
    // Xvfb's own mouse and keyboard stand for the physical devices.
    const std::map<std::string, int> attached = {{"Virtual core pointer", XIMasterPointer},
                                                 {"Virtual core keyboard", XIMasterKeyboard},
                                                 {"Virtual core XTEST pointer", XISlavePointer},
                                                 {"Virtual core XTEST keyboard", XISlaveKeyboard},
                                                 {"Xvfb mouse", XISlavePointer},
                                                 {"Xvfb keyboard", XISlaveKeyboard}};
    ASSERT_EQ(uses(), attached);

    auto blocker = XInputBlocker::open(display_);
    ASSERT_TRUE(blocker) << blocker.error().chain();
    ASSERT_TRUE((*blocker)->block(true));
    EXPECT_EQ((*blocker)->held().size(), 2u);
    // Held devices are cut off from the core pointer and keyboard that the desktop listens to;
    // the XTest devices stay attached.
    auto held = attached;
    held["Xvfb mouse"] = held["Xvfb keyboard"] = XIFloatingSlave;
    EXPECT_EQ(uses(), held);
    XTestFakeMotionEvent(d, 0, 321, 123, 0);
    XSync(d, False);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned buttons = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &buttons);
    EXPECT_EQ((std::pair{rx, ry}), (std::pair{321, 123}));
    EXPECT_FALSE((*blocker)->escape_requested());

    EXPECT_TRUE((*blocker)->block(false));
    EXPECT_TRUE((*blocker)->held().empty());
    EXPECT_EQ(uses(), attached);
}

// How each device of the server at `display` is used now (held devices float).
std::map<std::string, int> device_uses(const std::string& display) {
    std::map<std::string, int> out;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return out;
    int major = 2, minor = 0, n = 0;
    XIQueryVersion(d, &major, &minor);
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) out[info[i].name] = info[i].use;
    XIFreeDeviceInfo(info);
    XCloseDisplay(d);
    return out;
}

// The X server goes away under the privacy screen and a new one comes up on the same display,
// as when a display manager restarts it: the screen and the hold end with the first, the
// session is told so, and a new request puts them up on the new server. With the parameter
// set, input reached the first server before privacy went on, so the injector's own failure
// also shows the loss; without it only the dead window and hold do.
class PrivacyOverARestartedServer : public ::testing::TestWithParam<bool> {};

TEST_P(PrivacyOverARestartedServer, ThePrivacyScreenEndsWithItsServerAndOpensOnTheNewOne) {
    testing::TempDir dir;
    std::string display;
    auto first = testing::start_xvfb(dir.path(), display, {"-br", testing::private_display()}, "640x480x24");
    ASSERT_TRUE(first) << first.error().chain();
    const auto file = dir.path() / "input-desktop";
    ASSERT_TRUE(FileDesktopSwitch::write(file, {"Default", display}));
    auto desktops = std::make_shared<FileDesktopSwitch>(file, desktop::InputDesktop{"Default", display});
    auto d = desktop::start(0x43, 0, {}, desktop_platform(desktops, {}));
    ASSERT_TRUE(d) << d.error().chain();
    velmora::testing::Runtime runtime;
    const auto ask = [&](session::Command c) {
        auto got = runtime.run((*d)->request(std::move(c), 0));
        return got ? json::to_text(*got) : "error: " + got.error().chain();
    };
    const session::Command move = session::Command::Pointer{100, 100, 0, false};
    if (GetParam()) {
        EXPECT_EQ(ask(move), "null");  // the injector is open on the first server
    }
    EXPECT_EQ(ask(session::Command::Privacy{true, "Grace"}), R"({"privacy":true})");
    EXPECT_EQ(velmora::test::threads_named("tarnis-privacy"), 1);

    first->stop();
    // The window's thread ends with its server rather than waiting on a dead connection.
    EXPECT_TRUE(velmora::test::threads_named_gone_within({"tarnis-privacy"}, 10s));

    std::string again;
    std::filesystem::create_directories(dir.path() / "second");
    auto second = testing::start_xvfb(dir.path() / "second", again, {"-br", display}, "640x480x24");
    ASSERT_TRUE(second) << second.error().chain();
    ASSERT_EQ(again, display);
    Painter painter(display);
    ASSERT_TRUE(painter.ok());
    painter.open_window(100, 100, 200, 200);
    painter.window_rectangle(0, 0, 200, 200, 0xFF0000);
    const auto screen_at = [&](int x, int y) {
        XImage* image = XGetImage(painter.get(), DefaultRootWindow(painter.get()), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return p & 0xFFFFFF;
    };
    EXPECT_EQ(device_uses(display)["Xvfb mouse"], XISlavePointer);

    // The next input that lands says the privacy screen ended, once.
    std::vector<std::string> answers;
    for (int i = 0; i < 20 && (answers.empty() || answers.back() == R"({"desktopUnavailable":true})"); ++i) {
        if (!answers.empty()) std::this_thread::sleep_for(100ms);
        answers.push_back(ask(move));
    }
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), R"({"privacyEnded":true})") << answers.size() << " answers";
    EXPECT_EQ(ask(move), "null");

    EXPECT_EQ(ask(session::Command::Privacy{true, "Grace"}), R"({"privacy":true})");
    EXPECT_TRUE(testing::eventually([&] { return screen_at(150, 150) == 0; })) << "the new server shows no privacy screen";
    const auto uses = device_uses(display);
    EXPECT_EQ(uses.at("Xvfb mouse"), XIFloatingSlave);
    EXPECT_EQ(uses.at("Xvfb keyboard"), XIFloatingSlave);
    EXPECT_EQ(ask(session::Command::Privacy{false, {}}), R"({"privacy":false})");
    EXPECT_TRUE(testing::eventually([&] { return screen_at(150, 150) == 0xFF0000; }));
    d->reset();
}

INSTANTIATE_TEST_SUITE_P(X, PrivacyOverARestartedServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InputFirst" : "PrivacyFirst";
                         });

void set_enabled(Display* d, const std::string& device, bool on) {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i)
        if (device == info[i].name) {
            unsigned char value = on ? 1 : 0;
            XIChangeProperty(d, info[i].deviceid, XInternAtom(d, "Device Enabled", False), XA_INTEGER, 8,
                             PropModeReplace, &value, 1);
        }
    XIFreeDeviceInfo(info);
    XSync(d, False);
}

// A device that comes while input is held is held as soon as the server announces it, without
// waiting for the input thread's next look.
TEST_F(XvfbWindows, ADeviceEnabledWhileInputIsHeldIsHeldAtOnce) {
    set_enabled(painter_->get(), "Xvfb mouse", false);
    auto blocker = XInputBlocker::open(display_);
    ASSERT_TRUE(blocker) << blocker.error().chain();
    ASSERT_TRUE((*blocker)->block(true));
    EXPECT_EQ((*blocker)->held().size(), 1u);
    set_enabled(painter_->get(), "Xvfb mouse", true);
    // The server floats the device when it takes the grab, a moment before the blocker records it.
    EXPECT_TRUE(testing::eventually([&] {
        return device_uses(display_)["Xvfb mouse"] == XIFloatingSlave && (*blocker)->held().size() == 2u;
    })) << (*blocker)->held().size() << " held";
    EXPECT_TRUE((*blocker)->block(false));
    EXPECT_EQ(device_uses(display_)["Xvfb mouse"], XISlavePointer);
}

}  // namespace
}  // namespace velmora::platform::x11
