#pragma once
// The person at the PC, for the tests of windows other programs show: finding a top-level
// window by its title, pressing keys in it through XTest and asking it to close.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib's macros would hide names of the headers before them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace velmora::testing {

inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// While it lives, X errors of `d` are dropped: a window other programs own can go between the
// listing and the reading of its name, and Xlib's default handler would end the whole test
// process for that BadWindow.
class IgnoredXErrors {
public:
    explicit IgnoredXErrors(Display* d) : d_(d), previous_(XSetErrorHandler(ignore_x_error)) {}
    ~IgnoredXErrors() {
        XSync(d_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredXErrors(const IgnoredXErrors&) = delete;
    IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

private:
    Display* d_;
    int (*previous_)(Display*, XErrorEvent*);
};

// The top-level window titled `title` (UTF-8) once it is mapped, looked for during 20 s; 0 when
// none came.
inline Window wait_for_top_window(Display* d, const std::string& title) {
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const IgnoredXErrors gone_windows(d);
    for (int i = 0; i < 1000; ++i) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) {
            children = nullptr;
            n = 0;
        }
        for (unsigned k = 0; k < n; ++k) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(d, children[k], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                                   &value) == Success &&
                value != nullptr) {
                const std::string name(reinterpret_cast<char*>(value), items);
                XFree(value);
                XWindowAttributes a{};
                if (name == title && XGetWindowAttributes(d, children[k], &a) && a.map_state == IsViewable) {
                    const Window w = children[k];
                    XFree(children);
                    return w;
                }
            }
        }
        if (children != nullptr) XFree(children);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Asks `w` to close, as a window manager does when the person presses its close button.
inline void ask_to_close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
}

// Presses `key` (with `modifier` held) in `w`, once the window has had time to take its default
// button after mapping.
inline void press_in_window(Display* d, Window w, KeySym key, std::optional<KeySym> modifier = std::nullopt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    if (modifier) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *modifier), True, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
    if (modifier) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *modifier), False, 0);
    XSync(d, False);
}

}  // namespace velmora::testing
