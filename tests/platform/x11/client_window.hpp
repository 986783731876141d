#pragma once
// A client window on an X server that records the input it receives, as an
// application would see it.

#include <X11/Xlib.h>
#define Status int  // Xlib's own, which a header included earlier may have taken away
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#undef Status

namespace velmora::testing {

// A window over the whole screen with the keyboard focus that records what arrives.
class ClientWindow {
public:
    struct Event {
        int type;
        unsigned detail;  // key code or button
        int x, y;
        KeySym keysym;  // for keys, as the client's own lookup gives it
        friend bool operator==(const Event&, const Event&) = default;
    };

    explicit ClientWindow(const std::string& display, unsigned width = 640, unsigned height = 480)
        : d_(XOpenDisplay(display.c_str())) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, w_);
        XSync(d_, False);
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~ClientWindow() { XCloseDisplay(d_); }

    // The next `count` events (fewer when they do not come within 3 seconds).
    std::vector<Event> take(std::size_t count) {
        std::vector<Event> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto e = next_arrived()) {
                got.push_back(*e);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    }
    // The next input event that has arrived, without waiting; none when none has.
    std::optional<Event> next_arrived() {
        while (XPending(d_) != 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                continue;
            }
            Event out{e.type, 0, 0, 0, NoSymbol};
            if (e.type == KeyPress || e.type == KeyRelease) {
                char buffer[8];
                XLookupString(&e.xkey, buffer, sizeof buffer, &out.keysym, nullptr);
                out.detail = e.xkey.keycode;
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                out.detail = e.xbutton.button;
            } else if (e.type == MotionNotify) {
                out.x = e.xmotion.x;
                out.y = e.xmotion.y;
                // A move to where the pointer already is may or may not be reported.
                if (std::exchange(last_motion_, std::pair{out.x, out.y}) == std::pair{out.x, out.y}) continue;
            } else {
                continue;
            }
            return out;
        }
        return std::nullopt;
    }
    // The X connection's socket: readable when more events may have come.
    int connection() const { return ConnectionNumber(d_); }
    // The key presses of what was typed, as key symbols.
    std::vector<KeySym> typed(std::size_t presses) {
        std::vector<KeySym> syms;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (syms.size() < presses && std::chrono::steady_clock::now() < deadline)
            for (const auto& e : take(1))
                if (e.type == KeyPress && !IsModifierKey(e.keysym)) syms.push_back(e.keysym);
        drain();
        return syms;
    }
    // Drops what else arrives until 100 ms pass without an event (the releases of what was typed).
    void drain() {
        XSync(d_, False);
        for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet <
                                                            std::chrono::milliseconds(100);) {
            if (XPending(d_) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            quiet = std::chrono::steady_clock::now();
        }
    }

private:
    Display* d_;
    Window w_;
    std::pair<int, int> last_motion_{-1, -1};
};

}  // namespace velmora::testing
