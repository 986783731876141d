#include "platform/x11/keyboard_grab.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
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
    // Evdev key codes are the kernel's key numbers plus 8, which are set-1 scan codes for the main block.
    k.scan_code = static_cast<std::uint16_t>(keycode >= 8 ? keycode - 8 : 0);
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
    std::atomic<bool> stop{false};
    std::thread thread;

    void run(Connection connection) {
        Display* d = connection.get();
        const Window root = DefaultRootWindow(d);
        int xi_opcode = 0, event = 0, error = 0;
        bool raw = XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error);
        if (raw) {
            unsigned char mask_bits[XIMaskLen(XI_RawKeyPress)] = {};
            XISetMask(mask_bits, XI_RawKeyPress);
            XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
            raw = XISelectEvents(d, root, &mask, 1) == Success;
        }
        const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
        unsigned long grabbed = 0;
        while (!stop.load()) {
            unsigned long want;
            {
                std::lock_guard lock(mutex);
                want = wanted;
            }
            if (want != grabbed) {
                if (grabbed != 0) XUngrabKeyboard(d, CurrentTime);
                grabbed = 0;
                if (want != 0) {
                    Connection::Trap trap(connection);
                    XSelectInput(d, want, KeyPressMask | KeyReleaseMask);
                    const int r = XGrabKeyboard(d, want, False, GrabModeAsync, GrabModeAsync, CurrentTime);
                    if (trap.sync() == 0 && r == GrabSuccess) grabbed = want;
                }
                XFlush(d);
            }
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if ((ev.type == KeyPress || ev.type == KeyRelease) && grabbed != 0 && events.on_key) {
                    const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
                    events.on_key(ev.xkey.keycode, sym, ev.type == KeyPress);
                } else if (raw && ev.type == GenericEvent && ev.xcookie.extension == xi_opcode &&
                           XGetEventData(d, &ev.xcookie)) {
                    if (ev.xcookie.evtype == XI_RawKeyPress && grabbed == 0 && events.on_ungrabbed_key) {
                        const auto* r = static_cast<XIRawEvent*>(ev.xcookie.data);
                        events.on_ungrabbed_key(static_cast<unsigned>(r->detail), foreground_pid(d, root, active_atom, pid_atom));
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

    static std::uint32_t foreground_pid(Display* d, Window root, Atom active_atom, Atom pid_atom) {
        auto card = [d](Window w, Atom property) -> unsigned long {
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
        };
        const unsigned long active = card(root, active_atom);
        return active == 0 ? 0 : static_cast<std::uint32_t>(card(active, pid_atom));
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
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace velmora::platform::x11
