#include "platform/x11/layered_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#undef Status  // Xlib's, which hides ours

#include <cstring>
#include <map>
#include <optional>

#include "platform/x11/connection.hpp"
#include "platform/x11/root_size.hpp"
#include "platform/x11/text_wrap.hpp"

namespace velmora::platform::x11 {
namespace {

// The remedy is this platform's: the X server's Composite extension, through which the
// capture leaves these windows out.
constexpr const char* kNoExclusion =
    "This display cannot hide a window from screen capture (an X server with the Composite extension is needed): ";

struct Look {
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
    bool argb = false;
};

// A 32-bit visual when a compositing manager shows alpha; the screen's own otherwise.
Look choose_look(Display* d, bool want_alpha) {
    const int screen = DefaultScreen(d);
    Look look{DefaultVisual(d, screen), DefaultDepth(d, screen), DefaultColormap(d, screen), false};
    if (!want_alpha) return look;
    const std::string cm = "_NET_WM_CM_S" + std::to_string(screen);
    if (XGetSelectionOwner(d, XInternAtom(d, cm.c_str(), False)) == None) return look;
    XVisualInfo info{};
    if (XMatchVisualInfo(d, screen, 32, TrueColor, &info) == 0) return look;
    look.visual = info.visual;
    look.depth = 32;
    look.colormap = XCreateColormap(d, RootWindow(d, screen), info.visual, AllocNone);
    look.argb = true;
    return look;
}

// Keeps the screen's windows redirected while it lives, so that each keeps its own picture
// even where an excluded window covers it.
class Redirect {
public:
    static Result<Redirect> start(Display* d) {
        int event = 0, error = 0, major = 0, minor = 2;
        if (XCompositeQueryExtension(d, &event, &error) == 0 || XCompositeQueryVersion(d, &major, &minor) == 0 ||
            (major == 0 && minor < 2))
            return fail(std::string(kNoExclusion) + "the X server has no Composite extension");
        XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
        return Redirect(d);
    }
    Redirect(Redirect&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    Redirect& operator=(Redirect&&) = delete;
    ~Redirect() {
        if (d_ != nullptr) XCompositeUnredirectSubwindows(d_, DefaultRootWindow(d_), CompositeRedirectAutomatic);
    }

private:
    explicit Redirect(Display* d) : d_(d) {}
    Display* d_;
};

struct WindowSpec {
    int x = 0, y = 0;
    unsigned w = 1, h = 1;
    const char* class_name = "";
    const char* title = "";
    std::optional<unsigned long> background;  // none: the window draws itself
    bool excluded = false;
};

Result<Window> make_window(const Connection& x, const Look& look, const WindowSpec& spec) {
    Display* d = x.get();
    Connection::Trap trap(x);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = look.colormap;
    a.border_pixel = 0;
    a.event_mask = ExposureMask;
    unsigned long mask = CWOverrideRedirect | CWColormap | CWBorderPixel | CWEventMask;
    if (spec.background) {
        a.background_pixel = *spec.background;
        mask |= CWBackPixel;
    }
    const Window w = XCreateWindow(d, DefaultRootWindow(d), spec.x, spec.y, std::max(spec.w, 1u),
                                   std::max(spec.h, 1u), 0, look.depth, InputOutput, look.visual, mask, &a);
    XClassHint hint{const_cast<char*>(spec.class_name), const_cast<char*>(spec.class_name)};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, spec.title);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(spec.title),
                    static_cast<int>(std::strlen(spec.title)));
    // An empty input shape: the pointer and every click go to what lies beneath.
    XserverRegion none = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, none);
    XFixesDestroyRegion(d, none);
    if (spec.excluded) {
        const long one = 1;
        XChangeProperty(d, w, XInternAtom(d, kExcludedProperty, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
    }
    if (const int e = trap.sync(); e != 0) return fail("The window could not be made: " + trap.text());
    return w;
}

bool carries_exclusion(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(d, w, XInternAtom(d, kExcludedProperty, True), 0, 1, False, XA_CARDINAL,
                                       &type, &format, &count, &after, &data) == Success &&
                    type == XA_CARDINAL && count == 1;
    if (data != nullptr) XFree(data);
    return ok;
}

unsigned long opaque_pixel(Display* d, std::uint32_t rgb) {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    return c.pixel;
}

// ---- the privacy screen

struct Primary {
    int width = 0, height = 0;
};

Primary primary_monitor(Display* d) {
    const auto [w, h] = root_size(d);
    Primary p{w, h};
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    for (int i = 0; m != nullptr && i < n; ++i)
        if (m[i].primary != 0 || i == 0) p = {m[i].width, m[i].height};
    if (m != nullptr) XRRFreeMonitors(m);
    return p;
}

class PrivacyWindowX final : public desktop::PrivacyWindow {
public:
    PrivacyWindowX(Connection x, Redirect redirect, Window w, std::string notice)
        : x_(std::move(x)), redirect_(std::move(redirect)), window_(w), notice_(std::move(notice)) {}
    ~PrivacyWindowX() override {
        // The font's memory is this process's even when its server is gone.
        if (font_ != nullptr) XftFontClose(x_.get(), font_);
        if (x_.broken()) return;
        XDestroyWindow(x_.get(), window_);
        XSync(x_.get(), False);
    }

    bool pump(std::chrono::milliseconds limit) override {
        if (!x_.wait_for_events(limit)) return !x_.broken();
        Display* d = x_.get();
        bool expose = false;
        while (!x_.broken() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            expose = expose || (e.type == Expose && e.xexpose.window == window_);
        }
        if (x_.broken()) return false;
        if (expose) paint();
        return true;
    }

    void cover() override {
        Display* d = x_.get();
        const auto [w, h] = root_size(d);
        XMoveResizeWindow(d, window_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XRaiseWindow(d, window_);
        XFlush(d);
    }

    void paint() {
        Display* d = x_.get();
        const int screen = DefaultScreen(d);
        XClearWindow(d, window_);
        const Primary p = primary_monitor(d);
        const desktop::NoticeBox box = desktop::privacy_notice_box(p.width, p.height, 0, 0);
        const int px = desktop::privacy_font_height(p.height);
        if (font_ == nullptr || font_px_ != px) {
            if (font_ != nullptr) XftFontClose(d, font_);
            font_ = XftFontOpen(d, screen, XFT_FAMILY, XftTypeString, "Segoe UI", XFT_PIXEL_SIZE, XftTypeDouble,
                                static_cast<double>(px), nullptr);
            font_px_ = px;
        }
        if (font_ == nullptr) return;
        XftDraw* draw = XftDrawCreate(d, window_, DefaultVisual(d, screen), DefaultColormap(d, screen));
        if (draw == nullptr) return;
        XRenderColor grey{0xF0F0, 0xF0F0, 0xF0F0, 0xFFFF};
        XftColor colour{};
        XftColorAllocValue(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &grey, &colour);
        int y = box.top + font_->ascent;
        for (const std::string& line : wrap(box.right - box.left)) {
            const int width = text_width(line);
            const int x = box.left + (box.right - box.left - width) / 2;
            XftDrawStringUtf8(draw, &colour, font_, x, y, reinterpret_cast<const FcChar8*>(line.data()),
                              static_cast<int>(line.size()));
            y += font_->ascent + font_->descent;
        }
        XftColorFree(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &colour);
        XftDrawDestroy(draw);
        XFlush(d);
    }

private:
    int text_width(const std::string& s) {
        XGlyphInfo g{};
        XftTextExtentsUtf8(x_.get(), font_, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &g);
        return g.xOff;
    }

    // The notice's lines, broken between words to fit `width`.
    std::vector<std::string> wrap(int width) {
        return wrap_text(notice_, width, [this](const std::string& line) { return text_width(line); });
    }

    Connection x_;
    Redirect redirect_;
    Window window_;
    std::string notice_;
    XftFont* font_ = nullptr;
    int font_px_ = 0;
};

// ---- the viewing border

class BorderWindowsX;

class BarX final : public desktop::BorderBar {
public:
    BarX(BorderWindowsX& owner, Window w) : owner_(owner), window_(w) {}
    ~BarX() override;
    void raise() override;

private:
    BorderWindowsX& owner_;
    Window window_;
};

// The screen's windows are kept redirected only while a bar is up.
class BorderWindowsX final : public desktop::BorderWindows {
public:
    BorderWindowsX(Connection x, Look look) : x_(std::move(x)), look_(look) {}
    ~BorderWindowsX() override {
        if (look_.argb && !x_.broken()) XFreeColormap(x_.get(), look_.colormap);
    }
    Result<std::unique_ptr<desktop::BorderBar>> create(const desktop::Bar& bar) override {
        Display* d = x_.get();
        if (!redirect_) {
            auto started = Redirect::start(d);
            if (!started) return fail(started.error());
            redirect_.emplace(std::move(*started));
        }
        // Alpha 220, premultiplied, where it shows; opaque orange otherwise.
        constexpr std::uint32_t a = desktop::kBorderAlpha, rgb = desktop::kBorderRgb;
        auto pre = [](std::uint32_t v) { return (v * a + 127) / 255; };
        const unsigned long pixel = look_.argb ? (a << 24 | pre(rgb >> 16) << 16 | pre((rgb >> 8) & 0xFF) << 8 |
                                                  pre(rgb & 0xFF))
                                               : opaque_pixel(d, rgb);
        auto w = make_window(x_, look_,
                             {bar.left, bar.top, static_cast<unsigned>(bar.width), static_cast<unsigned>(bar.height),
                              "VelmoraViewingBorder", "Velmora viewing border", pixel, true});
        if (!w) {
            if (bars_ == 0) redirect_.reset();
            return fail(w.error());
        }
        XMapRaised(d, *w);
        XFlush(d);
        ++bars_;
        return std::unique_ptr<desktop::BorderBar>(std::make_unique<BarX>(*this, *w));
    }
    void dispatch() override {
        Display* d = x_.get();
        while (!x_.broken() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
        }
        XFlush(d);
    }

private:
    friend class BarX;
    void destroy(Window w) {
        if (x_.broken()) return;
        XDestroyWindow(x_.get(), w);
        if (--bars_ == 0) redirect_.reset();
        XFlush(x_.get());
    }
    void raise(Window w) { XRaiseWindow(x_.get(), w); }

    Connection x_;
    Look look_;
    std::optional<Redirect> redirect_;
    int bars_ = 0;
};

BarX::~BarX() { owner_.destroy(window_); }
void BarX::raise() { owner_.raise(window_); }

// ---- the annotation overlay

class SurfaceX final : public annotate::OverlaySurface {
public:
    SurfaceX(const Connection& x, const Look& look, Window w) : x_(x), look_(look), window_(w) {}
    ~SurfaceX() override {
        if (x_.broken()) return;
        XDestroyWindow(x_.get(), window_);
        XFlush(x_.get());
    }
    Window window() const { return window_; }

    velmora::Status draw(std::int32_t x, std::int32_t y, const annotate::Drawing& drawing) override {
        Display* d = x_.get();
        Connection::Trap trap(x_);
        w_ = drawing.width;
        h_ = drawing.height;
        pixels_.resize(drawing.pixels.size());
        if (look_.argb) {
            pixels_ = drawing.pixels;
        } else {
            // No alpha on screen: straight colours, cut out where the drawing is at least half there.
            std::vector<XRectangle> shape;
            for (std::int32_t row = 0; row < h_; ++row) {
                std::int32_t run = -1;
                for (std::int32_t col = 0; col <= w_; ++col) {
                    const std::uint32_t p = col < w_ ? drawing.pixels[static_cast<std::size_t>(row * w_ + col)] : 0;
                    const std::uint32_t alpha = p >> 24;
                    const bool in = alpha >= 128;
                    if (in && run < 0) run = col;
                    if (!in && run >= 0) {
                        shape.push_back({static_cast<short>(run), static_cast<short>(row),
                                         static_cast<unsigned short>(col - run), 1});
                        run = -1;
                    }
                    if (col < w_) {
                        auto straight = [alpha](std::uint32_t v) { return alpha == 0 ? 0 : std::min(255u, v * 255 / alpha); };
                        pixels_[static_cast<std::size_t>(row * w_ + col)] =
                            straight((p >> 16) & 0xFF) << 16 | straight((p >> 8) & 0xFF) << 8 | straight(p & 0xFF);
                    }
                }
            }
            XShapeCombineRectangles(d, window_, ShapeBounding, 0, 0, shape.data(), static_cast<int>(shape.size()),
                                    ShapeSet, Unsorted);
        }
        XMoveResizeWindow(d, window_, x, y, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
        paint();
        if (trap.sync() != 0) return fail("The annotation could not be drawn: " + trap.text());
        return {};
    }
    void paint() {
        if (pixels_.empty()) return;
        Display* d = x_.get();
        XImage* image = XCreateImage(d, look_.visual, static_cast<unsigned>(look_.depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(w_),
                                     static_cast<unsigned>(h_), 32, w_ * 4);
        if (image == nullptr) return;
        GC gc = XCreateGC(d, window_, 0, nullptr);
        XPutImage(d, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
        XFreeGC(d, gc);
        image->data = nullptr;  // ours
        XDestroyImage(image);
        XFlush(d);
    }
    void show() override {
        XMapRaised(x_.get(), window_);
        paint();
    }
    void hide() override {
        XUnmapWindow(x_.get(), window_);
        XFlush(x_.get());
    }
    void raise() override {
        XRaiseWindow(x_.get(), window_);
        XFlush(x_.get());
    }

private:
    const Connection& x_;
    const Look& look_;
    Window window_;
    std::vector<std::uint32_t> pixels_;
    std::int32_t w_ = 0, h_ = 0;
};

class OverlayWindowsX final : public annotate::OverlayWindows {
public:
    OverlayWindowsX(Connection x, Look look) : x_(std::move(x)), look_(look) {}
    ~OverlayWindowsX() override {
        if (look_.argb && !x_.broken()) XFreeColormap(x_.get(), look_.colormap);
    }
    Result<std::unique_ptr<annotate::OverlaySurface>> create() override {
        auto w = make_window(x_, look_, {0, 0, 1, 1, "TarnisAnnotation", "Velmora annotation", std::nullopt, false});
        if (!w) return fail(w.error());
        auto s = std::make_unique<SurfaceX>(x_, look_, *w);
        surfaces_[*w] = s.get();
        return std::unique_ptr<annotate::OverlaySurface>(std::move(s));
    }
    void dispatch() override {
        Display* d = x_.get();
        while (!x_.broken() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != Expose || e.xexpose.count != 0) continue;
            // Surfaces live as long as the overlay's windows table; a gone window's events are dropped.
            if (auto s = surfaces_.find(e.xexpose.window); s != surfaces_.end() && alive(e.xexpose.window))
                s->second->paint();
        }
    }

private:
    bool alive(Window w) {
        XWindowAttributes a{};
        Connection::Trap trap(x_);
        return XGetWindowAttributes(x_.get(), w, &a) != 0 && trap.error() == 0;
    }
    Connection x_;
    Look look_;
    std::map<Window, SurfaceX*> surfaces_;
};

}  // namespace

Result<std::unique_ptr<desktop::PrivacyWindow>> open_privacy_window(const std::string& display,
                                                                     const std::string& notice) {
    auto x = Connection::open(display);
    if (!x) return fail(x.error());
    Display* d = x->get();
    auto redirect = Redirect::start(d);
    if (!redirect) return fail(redirect.error());
    const auto [w, h] = root_size(d);
    const Look look = choose_look(d, false);
    auto window = make_window(*x, look,
                              {0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), "TarnisPrivacyScreen",
                               "Velmora privacy screen", BlackPixel(d, DefaultScreen(d)), true});
    if (!window) return fail(window.error());
    if (!carries_exclusion(d, *window)) {
        XDestroyWindow(d, *window);
        return fail("Windows did not exclude the privacy screen from capture");
    }
    XMapRaised(d, *window);
    XSync(d, False);
    auto made = std::make_unique<PrivacyWindowX>(std::move(*x), std::move(*redirect), *window, notice);
    made->paint();
    return std::unique_ptr<desktop::PrivacyWindow>(std::move(made));
}

Result<std::unique_ptr<desktop::BorderWindows>> open_border_windows(const std::string& display) {
    auto x = Connection::open(display);
    if (!x) return fail(x.error());
    const Look look = choose_look(x->get(), true);
    return std::unique_ptr<desktop::BorderWindows>(std::make_unique<BorderWindowsX>(std::move(*x), look));
}

Result<std::unique_ptr<annotate::OverlayWindows>> open_overlay_windows(const std::string& display) {
    auto x = Connection::open(display);
    if (!x) return fail(x.error());
    const Look look = choose_look(x->get(), true);
    return std::unique_ptr<annotate::OverlayWindows>(std::make_unique<OverlayWindowsX>(std::move(*x), look));
}

}  // namespace velmora::platform::x11
