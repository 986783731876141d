#pragma once
// What the X11 capture tests share: a connection of the test's own that draws on the root
// window, moves the pointer and changes its shape, and small readers of captured pixels.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cstdint>
#include <string>

#include "engine/capture/request.hpp"
#include "engine/gpu/converter.hpp"

#undef Status

namespace velmora::testing {

// The test's own connection, for drawing on the root window and moving the pointer.
class Painter {
public:
    explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (d_ != nullptr) {
            root_ = DefaultRootWindow(d_);
            gc_ = XCreateGC(d_, root_, 0, nullptr);
        }
    }
    ~Painter() {
        if (d_ != nullptr) {
            XFreeGC(d_, gc_);
            XCloseDisplay(d_);
        }
    }
    bool ok() const { return d_ != nullptr; }
    // A filled rectangle in 0xRRGGBB (the server's own pixel value on a 16-bit screen).
    void rectangle(int x, int y, unsigned w, unsigned h, unsigned long pixel) {
        XSetForeground(d_, gc_, pixel);
        XFillRectangle(d_, root_, gc_, x, y, w, h);
        XSync(d_, False);
    }
    void warp(int x, int y) {
        XWarpPointer(d_, None, root_, 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }
    // A mapped window of its own, as applications draw in; drawing goes into it.
    void open_window(int x, int y, unsigned w, unsigned h) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        window_ = XCreateWindow(d_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(d_, window_);
        XSync(d_, False);
    }
    void window_rectangle(int x, int y, unsigned w, unsigned h, unsigned long pixel) {
        XSetForeground(d_, gc_, pixel);
        XFillRectangle(d_, window_, gc_, x, y, w, h);
        XSync(d_, False);
    }
    void close_window() {
        XDestroyWindow(d_, window_);
        XSync(d_, False);
    }
    void font_cursor(unsigned shape) {
        XDefineCursor(d_, root_, XCreateFontCursor(d_, shape));
        XSync(d_, False);
    }
    // A pointer of width × height, black with a white left half, hot spot at (hot_x, hot_y).
    void pixmap_cursor(unsigned w, unsigned h, unsigned hot_x, unsigned hot_y) {
        const Pixmap shape = XCreatePixmap(d_, root_, w, h, 1), mask = XCreatePixmap(d_, root_, w, h, 1);
        GC gc = XCreateGC(d_, shape, 0, nullptr);
        XSetForeground(d_, gc, 0);
        XFillRectangle(d_, shape, gc, 0, 0, w, h);
        XSetForeground(d_, gc, 1);
        XFillRectangle(d_, shape, gc, 0, 0, w / 2, h);
        XFillRectangle(d_, mask, gc, 0, 0, w, h);
        XColor white{}, black{};
        white.red = white.green = white.blue = 0xffff;
        XDefineCursor(d_, root_, XCreatePixmapCursor(d_, shape, mask, &white, &black, hot_x, hot_y));
        XFreeGC(d_, gc);
        XFreePixmap(d_, shape);
        XFreePixmap(d_, mask);
        XSync(d_, False);
    }
    // Pointer motion as a device makes it (through XTest), `count` steps along a line.
    void device_motion(int x, int y, int count) {
        for (int i = 0; i < count; ++i) XTestFakeMotionEvent(d_, 0, x + i % 50, y + i / 50, 0);
        XSync(d_, False);
    }
    std::pair<unsigned, unsigned> root_size() {
        Window r = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(d_, root_, &r, &x, &y, &w, &h, &border, &depth);
        return {w, h};
    }
    Display* get() const { return d_; }

private:
    Display* d_;
    Window root_ = 0, window_ = 0;
    GC gc_{};
};

inline std::array<std::uint8_t, 3> bgr_at(const gpu::MappedSurface& m, int x, int y) {
    const std::uint8_t* p = m.data + static_cast<std::size_t>(y) * m.row_pitch + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2]};
}

inline capture::CaptureRequest jpeg_request(std::uint32_t wait_ms) {
    capture::CaptureRequest r;
    r.codec = capture::Codec::jpeg;
    r.wait_ms = wait_ms;
    return r;
}

inline constexpr std::array<std::uint8_t, 3> kRed{0, 0, 255};
inline constexpr std::array<std::uint8_t, 3> kBlack{0, 0, 0};

}  // namespace velmora::testing
