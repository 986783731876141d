#include "platform/x11/input_blocker.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's, which hides ours

#include <linux/input-event-codes.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {
namespace {

// X key codes are the kernel's plus 8.
constexpr unsigned key(unsigned evdev) { return evdev + 8; }

}  // namespace

bool is_xtest(const std::string& name) { return name.find("XTEST") != std::string::npos; }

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

// The connection is used by the blocker's own thread alone, from the first call to its close:
// a device that comes while input is held is grabbed as soon as the server says so, and a lost
// connection is met and closed on one thread. The caller's calls are asks to that thread.
struct XInputBlocker::Impl {
    explicit Impl(Connection c) : x(std::move(c)) {}
    ~Impl();
    Connection x;
    int opcode = 0;
    bool on = false;
    std::set<int> held;
    EscapeChord chord;
    bool escape = false;

    enum class Ask : std::uint8_t { none, hold, let_go, stop };
    std::mutex lock;  // guards what follows
    std::condition_variable answered;
    Ask ask = Ask::none;
    int asked = 0, done = 0;  // asks made and answered
    velmora::Status answer;
    bool escape_seen = false;
    bool gone = false;
    std::vector<int> held_now;
    int wake[2] = {-1, -1};
    std::thread thread;

    void run() {
        ::pthread_setname_np(::pthread_self(), "tarnis-hold");
        for (;;) {
            Ask now = Ask::none;
            int taken = 0;
            {
                std::lock_guard l(lock);
                now = std::exchange(ask, Ask::none);
                taken = asked;
            }
            if (now == Ask::stop) break;
            velmora::Status result;
            if (now == Ask::hold || now == Ask::let_go) result = apply(now == Ask::hold);
            read_events();
            {
                std::lock_guard l(lock);
                if (now != Ask::none) answer = std::move(result);
                if (now == Ask::hold) escape_seen = false;  // only a chord on the new hold counts
                escape_seen = escape_seen || std::exchange(escape, false);
                gone = x.broken();
                held_now.assign(held.begin(), held.end());
                done = taken;
            }
            answered.notify_all();
            pollfd fds[2] = {{ConnectionNumber(x.get()), POLLIN, 0}, {wake[0], POLLIN, 0}};
            // A lost connection has nothing more to say: only the caller's asks wake the thread.
            const nfds_t n = x.broken() ? 1 : 2;
            pollfd* watched = x.broken() ? &fds[1] : fds;
            while (::poll(watched, n, -1) < 0 && errno == EINTR) {
            }
            char drained[64];
            while (::read(wake[0], drained, sizeof drained) > 0) {
            }
        }
        if (!x.broken()) ungrab_all();
        Connection closed = std::move(x);  // closed here, by the thread that used it
    }

    velmora::Status apply(bool hold) {
        if (x.broken()) return fail("The X server connection was lost");
        if (!hold) {
            on = false;
            ungrab_all();
            return {};
        }
        on = true;
        escape = false;
        if (auto s = grab_all(); !s) {
            on = false;
            ungrab_all();
            return s;
        }
        return {};
    }

    // Hands `what` to the thread and waits for its answer.
    velmora::Status request(Ask what) {
        std::unique_lock l(lock);
        ask = what;
        const int mine = ++asked;
        (void)!::write(wake[1], "a", 1);
        answered.wait(l, [&] { return done >= mine; });
        return answer;
    }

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
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("pipe2");
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(Error::platform("The input hold's thread could not be started", e.code().value()));
    }
    return std::unique_ptr<XInputBlocker>(new XInputBlocker(std::move(impl)));
}

XInputBlocker::XInputBlocker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XInputBlocker::~XInputBlocker() {
    {
        std::lock_guard l(impl_->lock);
        impl_->ask = Impl::Ask::stop;
    }
    (void)!::write(impl_->wake[1], "s", 1);
    impl_->thread.join();
}

XInputBlocker::Impl::~Impl() {
    for (int fd : wake)
        if (fd >= 0) ::close(fd);
}

velmora::Status XInputBlocker::block(bool on) { return impl_->request(on ? Impl::Ask::hold : Impl::Ask::let_go); }

bool XInputBlocker::escape_requested() {
    std::lock_guard l(impl_->lock);
    return std::exchange(impl_->escape_seen, false);
}

bool XInputBlocker::lost() {
    std::lock_guard l(impl_->lock);
    return impl_->gone;
}

std::vector<int> XInputBlocker::held() const {
    std::lock_guard l(impl_->lock);
    return impl_->held_now;
}

}  // namespace velmora::platform::x11
