#include "platform/x11/keyboard_grab.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/core/fd.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {

WindowsKey windows_key(unsigned keycode, unsigned long keysym) {
    WindowsKey k;
    // X key codes are the kernel's key numbers plus 8; up to 88 those are the set-1 scan codes, the
    // keys of the extended block (E0 prefix) have numbers of their own.
    const unsigned evdev = keycode >= 8 ? keycode - 8 : 0;
    struct Extended {
        unsigned evdev;
        std::uint16_t scan;
    };
    static constexpr Extended kExtendedScans[] = {
        {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47}, {103, 0x48},
        {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50}, {109, 0x51}, {110, 0x52},
        {111, 0x53}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D},
    };
    k.scan_code = static_cast<std::uint16_t>(evdev);
    for (const Extended& e : kExtendedScans) {
        if (e.evdev == evdev) k.scan_code = e.scan;
    }
    if (keysym >= XK_a && keysym <= XK_z) k.virtual_key = static_cast<std::uint16_t>('A' + (keysym - XK_a));
    else if (keysym >= XK_A && keysym <= XK_Z) k.virtual_key = static_cast<std::uint16_t>(keysym);
    else if (keysym >= XK_0 && keysym <= XK_9) k.virtual_key = static_cast<std::uint16_t>(keysym);
    else if (keysym >= XK_F1 && keysym <= XK_F24) k.virtual_key = static_cast<std::uint16_t>(0x70 + (keysym - XK_F1));
    else {
        struct Entry {
            unsigned long sym;
            std::uint16_t vk;
            std::uint8_t extended;
        };
        static constexpr Entry kKeys[] = {
            {XK_BackSpace, 0x08, 0}, {XK_Tab, 0x09, 0},     {XK_Return, 0x0D, 0},  {XK_KP_Enter, 0x0D, 1},
            {XK_Shift_L, 0xA0, 0},   {XK_Shift_R, 0xA1, 0}, {XK_Control_L, 0xA2, 0}, {XK_Control_R, 0xA3, 1},
            {XK_Alt_L, 0xA4, 0},     {XK_Alt_R, 0xA5, 1},   {XK_ISO_Level3_Shift, 0xA5, 1}, {XK_Pause, 0x13, 0},
            {XK_Caps_Lock, 0x14, 0}, {XK_Escape, 0x1B, 0},  {XK_space, 0x20, 0},   {XK_Prior, 0x21, 1},
            {XK_Next, 0x22, 1},      {XK_End, 0x23, 1},     {XK_Home, 0x24, 1},    {XK_Left, 0x25, 1},
            {XK_Up, 0x26, 1},        {XK_Right, 0x27, 1},   {XK_Down, 0x28, 1},    {XK_Print, 0x2C, 1},
            {XK_Insert, 0x2D, 1},    {XK_Delete, 0x2E, 1},  {XK_Super_L, 0x5B, 1}, {XK_Super_R, 0x5C, 1},
            {XK_Menu, 0x5D, 1},      {XK_Num_Lock, 0x90, 1}, {XK_Scroll_Lock, 0x91, 0},
        };
        for (const Entry& e : kKeys) {
            if (e.sym == keysym) {
                k.virtual_key = e.vk;
                k.extended = e.extended;
            }
        }
    }
    return k;
}

struct KeyboardGrab::Impl {
    KeyboardEvents events;
    Fd wake;
    std::mutex mutex;
    unsigned long wanted = 0;  // guarded by mutex
    bool again = false;        // guarded by mutex: take the grab again even when held
    std::atomic<bool> stop{false};
    std::thread thread;

    Display* d = nullptr;
    Window root = 0;
    Atom active_atom = 0, pid_atom = 0;
    // The process of the window last in front, read once while it stays in front.
    Window pid_window = 0;
    std::uint32_t pid = 0;

    // Takes the grab on `w` in synchronous mode and lets the first event come.
    bool take(Connection& connection, Window w) {
        Connection::Trap trap(connection);
        const int r = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeSync, CurrentTime);
        if (trap.sync() != 0 || r != GrabSuccess) return false;
        XAllowEvents(d, SyncKeyboard, CurrentTime);
        return true;
    }

    void run(Connection connection) {
        pthread_setname_np(pthread_self(), "tarnis-keyhook");
        d = connection.get();
        root = DefaultRootWindow(d);
        int xi_opcode = 0, event = 0, error = 0;
        bool raw = XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error);
        if (raw) {
            unsigned char mask_bits[XIMaskLen(XI_RawKeyRelease)] = {};
            XISetMask(mask_bits, XI_RawKeyPress);
            XISetMask(mask_bits, XI_RawKeyRelease);
            XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
            raw = XISelectEvents(d, root, &mask, 1) == Success;
        }
        active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        pid_atom = XInternAtom(d, "_NET_WM_PID", False);
        // The window manager's news of the window in front wakes the loop.
        XSelectInput(d, root, PropertyChangeMask);
        unsigned long grabbed = 0;
        while (!stop.load()) {
            unsigned long claimed;
            bool retake;
            {
                std::lock_guard lock(mutex);
                claimed = wanted;
                retake = std::exchange(again, false);
            }
            // The keyboard is taken only while the claiming window is in front, the one place a
            // key may be kept from this PC: held longer, the grab would only stop the other
            // windows' pop-ups (which must grab the keyboard themselves) and the window manager's
            // shortcuts. A grab lost to another program's is taken again on the next turn.
            const unsigned long want = claimed != 0 && foreground() == claimed ? claimed : 0;
            if (want != grabbed || (retake && want != 0)) {
                // The same window's grab is taken again over itself, never let go in between: a
                // key in that gap would reach the window manager.
                if (grabbed != 0 && grabbed != want) XUngrabKeyboard(d, CurrentTime);
                grabbed = want != 0 && take(connection, want) ? want : 0;
                XFlush(d);
            }
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if ((ev.type == KeyPress || ev.type == KeyRelease) && grabbed != 0) {
                    KeyboardEvent k = describe(ev.xkey.keycode, ev.type == KeyPress);
                    k.ctrl = (ev.xkey.state & ControlMask) != 0;
                    k.alt = (ev.xkey.state & Mod1Mask) != 0;
                    k.shift = (ev.xkey.state & ShiftMask) != 0;
                    k.grabbed = true;
                    const bool keep = events.on_key && events.on_key(k);
                    if (keep) {
                        XAllowEvents(d, SyncKeyboard, CurrentTime);
                    } else {
                        // The replay ends the grab: it is taken again before anything else is read.
                        XAllowEvents(d, ReplayKeyboard, CurrentTime);
                        if (!take(connection, grabbed)) grabbed = 0;
                    }
                    XFlush(d);
                } else if (raw && ev.type == GenericEvent && ev.xcookie.extension == xi_opcode &&
                           XGetEventData(d, &ev.xcookie)) {
                    const bool press = ev.xcookie.evtype == XI_RawKeyPress;
                    if ((press || ev.xcookie.evtype == XI_RawKeyRelease) && grabbed == 0 && events.on_key) {
                        const auto* r = static_cast<XIRawEvent*>(ev.xcookie.data);
                        (void)events.on_key(describe(static_cast<unsigned>(r->detail), press));
                    }
                    XFreeEventData(d, &ev.xcookie);
                }
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            ::poll(fds, 2, 200);
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] auto ignored = ::read(wake.get(), &n, sizeof n);
            }
            if (connection.broken()) return;
        }
        if (grabbed != 0) XUngrabKeyboard(d, CurrentTime);
        XFlush(d);
    }

    KeyboardEvent describe(unsigned keycode, bool down) {
        KeyboardEvent k;
        k.keycode = keycode;
        k.keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0);
        k.down = down;
        k.window = foreground();
        if (k.window != pid_window) {
            pid_window = k.window;
            pid = k.window != 0 ? static_cast<std::uint32_t>(card(k.window, pid_atom)) : 0;
        }
        k.pid = pid;
        return k;
    }

    // The window manager's active window, else the focus walked up to its top-level window.
    Window foreground() {
        if (const Window active = card(root, active_atom); active != 0) return active;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == 0 || focus == PointerRoot || focus == root) return 0;
        for (Window w = focus;;) {
            Window r = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &r, &parent, &children, &count)) return 0;
            if (children != nullptr) XFree(children);
            if (parent == r || parent == 0) return w;
            w = parent;
        }
    }

    unsigned long card(Window w, Atom property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr && count == 1 && format == 32) {
            out = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) XFree(data);
        return out;
    }
};

KeyboardGrab::KeyboardGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyboardGrab::~KeyboardGrab() {
    impl_->stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<KeyboardGrab>> KeyboardGrab::start(KeyboardEvents events) {
    auto connection = Connection::open("");
    if (!connection) return fail(connection.error());
    auto impl = std::make_unique<Impl>();
    impl->events = std::move(events);
    impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) return fail_errno("eventfd");
    Impl* p = impl.get();
    impl->thread = std::thread([p, c = std::move(*connection)]() mutable { p->run(std::move(c)); });
    return std::unique_ptr<KeyboardGrab>(new KeyboardGrab(std::move(impl)));
}

void KeyboardGrab::grab(unsigned long window) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->wanted = window;
        impl_->again = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace velmora::platform::x11
