#include "platform/x11/input_blocker.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's, which hides ours

#include <linux/input-event-codes.h>

#include <algorithm>

#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {
namespace {

// X key codes are the kernel's plus 8.
constexpr unsigned key(unsigned evdev) { return evdev + 8; }

bool is_xtest(const std::string& name) { return name.find("XTEST") != std::string::npos; }

}  // namespace

std::vector<int> devices_to_hold(const std::vector<InputDevice>& devices) {
    std::vector<int> out;
    for (const auto& d : devices)
        if (d.enabled && (d.use == XISlavePointer || d.use == XISlaveKeyboard) && !is_xtest(d.name)) out.push_back(d.id);
    return out;
}

bool EscapeChord::press(unsigned keycode) {
    down_.insert(keycode);
    auto held = [&](std::initializer_list<unsigned> any) {
        return std::any_of(any.begin(), any.end(), [&](unsigned k) { return down_.contains(key(k)); });
    };
    const bool del = keycode == key(KEY_DELETE) || keycode == key(KEY_KPDOT);
    return del && held({KEY_LEFTCTRL, KEY_RIGHTCTRL}) && held({KEY_LEFTALT, KEY_RIGHTALT});
}

void EscapeChord::release(unsigned keycode) { down_.erase(keycode); }

struct XInputBlocker::Impl {
    explicit Impl(Connection c) : x(std::move(c)) {}
    Connection x;
    int opcode = 0;
    bool on = false;
    std::set<int> held;
    EscapeChord chord;
    bool escape = false;

    std::vector<InputDevice> devices() {
        std::vector<InputDevice> out;
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(x.get(), XIAllDevices, &n);
        for (int i = 0; info != nullptr && i < n; ++i)
            out.push_back({info[i].deviceid, info[i].name != nullptr ? info[i].name : "", info[i].use,
                           info[i].enabled != 0});
        if (info != nullptr) XIFreeDeviceInfo(info);
        return out;
    }

    // Grabs what is not held yet; the first refusal is the error.
    velmora::Status grab_all() {
        Display* d = x.get();
        for (int id : devices_to_hold(devices())) {
            if (held.contains(id)) continue;
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_KeyPress);
            XISetMask(bits, XI_KeyRelease);
            XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
            Connection::Trap trap(x);
            const int status = XIGrabDevice(d, id, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync,
                                            XIGrabModeAsync, False, &mask);
            if (status != GrabSuccess || trap.sync() != 0)
                return fail("The X server refused to hold input device " + std::to_string(id) +
                            (status == AlreadyGrabbed ? ": another client holds it" : ""));
            held.insert(id);
        }
        return {};
    }

    void ungrab_all() {
        for (int id : held) XIUngrabDevice(x.get(), id, CurrentTime);
        held.clear();
        XSync(x.get(), False);
    }

    void read_events() {
        Display* d = x.get();
        while (!x.broken() && XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
            if (XGetEventData(d, &e.xcookie) == 0) continue;
            const int type = e.xcookie.evtype;
            if (type == XI_KeyPress || type == XI_KeyRelease) {
                const auto* k = static_cast<const XIDeviceEvent*>(e.xcookie.data);
                if (type == XI_KeyPress && chord.press(static_cast<unsigned>(k->detail))) escape = true;
                if (type == XI_KeyRelease) chord.release(static_cast<unsigned>(k->detail));
            }
            const bool hierarchy = type == XI_HierarchyChanged;
            XFreeEventData(d, &e.xcookie);
            if (hierarchy && on) (void)grab_all();  // a device plugged in now is held too
        }
    }
};

Result<std::unique_ptr<XInputBlocker>> XInputBlocker::open(const std::string& display) {
    auto x = Connection::open(display);
    if (!x) return fail(x.error());
    auto impl = std::make_unique<Impl>(std::move(*x));
    Display* d = impl->x.get();
    int event = 0, error = 0, major = 2, minor = 0;
    if (XQueryExtension(d, "XInputExtension", &impl->opcode, &event, &error) == 0 ||
        XIQueryVersion(d, &major, &minor) != Success)
        return fail("The X server has no XInput 2 to hold the local input with");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    return std::unique_ptr<XInputBlocker>(new XInputBlocker(std::move(impl)));
}

XInputBlocker::XInputBlocker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XInputBlocker::~XInputBlocker() {
    if (!impl_->x.broken()) impl_->ungrab_all();
}

velmora::Status XInputBlocker::block(bool on) {
    if (impl_->x.broken()) return fail("The X server connection was lost");
    if (!on) {
        impl_->on = false;
        impl_->ungrab_all();
        return {};
    }
    impl_->on = true;
    impl_->escape = false;
    if (auto s = impl_->grab_all(); !s) {
        impl_->on = false;
        impl_->ungrab_all();
        return s;
    }
    return {};
}

bool XInputBlocker::escape_requested() {
    impl_->read_events();
    return std::exchange(impl_->escape, false);
}

bool XInputBlocker::lost() {
    impl_->read_events();
    return impl_->x.broken();
}

std::vector<int> XInputBlocker::held() const { return {impl_->held.begin(), impl_->held.end()}; }

}  // namespace velmora::platform::x11
