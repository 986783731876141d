#include "platform/x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <limits>
#include <mutex>
#include <vector>

namespace velmora::platform::x11 {

struct Connection::State {
    Display* display = nullptr;
    std::string name;
    std::atomic<bool> broken{false};
};

struct TrapAccess {
    static thread_local Connection::Trap* current;
    static void record(Connection::Trap& t, int code) {
        if (t.code_ == 0) t.code_ = code;
    }
    static Display* display(const Connection::Trap& t) { return t.connection_.get(); }
    static unsigned long first_request(const Connection::Trap& t) { return t.first_request_; }
    static Connection::Trap* outer(const Connection::Trap& t) { return t.outer_; }
};
thread_local Connection::Trap* TrapAccess::current = nullptr;

namespace {

// A protocol error goes to the innermost trap of its connection on this thread that was open
// when the failed request went out; one that nobody trapped is dropped (the call that caused it
// sees its own failure). Errors come late: one of a request made before a trap (a window's damage
// freed with the window meanwhile) is read while a later trap waits, and is not that trap's.
int on_error(Display* display, XErrorEvent* event) {
    for (Connection::Trap* t = TrapAccess::current; t != nullptr; t = TrapAccess::outer(*t)) {
        if (TrapAccess::display(*t) == display && event->serial >= TrapAccess::first_request(*t)) {
            TrapAccess::record(*t, event->error_code);
            break;
        }
    }
    return 0;
}

int on_io_error(Display*) { return 0; }

void on_io_exit(Display*, void* state) { static_cast<Connection::State*>(state)->broken = true; }

// Several threads of this process use Xlib at once (each on its own connection, but Xlib's
// process-wide state is shared): its locking must be on before the first connection is opened,
// by whichever code opens it, so it is turned on as the program loads.
const bool threads_ready = XInitThreads() != 0;

// XOpenDisplay makes round trips of its own once connected, while the connection still has
// Xlib's default reaction to a lost server, which ends the process; and Xlib cannot go on
// inside XOpenDisplay after a handler that returns (it reads past its buffers). A server
// that goes away at that moment (a session ending, a display manager restarting it) must
// only fail the open. So an open of ours jumps out of Xlib from the lost-server handler,
// which a hook on Xlib's display set-up (the one step of XOpenDisplay it lets a program
// take part in) gives the display before its first round trip. The display left behind
// is never touched again: its socket is closed, its memory kept.
struct OpenAttempt {
    sigjmp_buf jump;
    Display* display = nullptr;
};
thread_local OpenAttempt* opening = nullptr;

[[noreturn]] void abandon_open(Display* display, void* attempt) {
    auto* a = static_cast<OpenAttempt*>(attempt);
    a->display = display;
    siglongjmp(a->jump, 1);
}

}  // namespace
}  // namespace velmora::platform::x11

// Xlib's hook, set by XInitThreads, that XOpenDisplay calls on each new display.
extern "C" int (*_XInitDisplayLock_fn)(Display* display);

namespace velmora::platform::x11 {
namespace {

int (*xlib_init_display_lock)(Display*) = nullptr;

int init_display_lock(Display* display) {
    const int status = xlib_init_display_lock != nullptr ? xlib_init_display_lock(display) : 0;
    if (opening != nullptr) XSetIOErrorExitHandler(display, abandon_open, opening);
    return status;
}

const bool open_hook_ready = [] {
    if (!threads_ready) return false;
    xlib_init_display_lock = _XInitDisplayLock_fn;
    _XInitDisplayLock_fn = init_display_lock;
    return true;
}();

std::mutex abandoned_lock;
std::vector<Display*> abandoned;

// Opens a display with the lost-server escape above; kept free of objects with destructors,
// which the jump would skip.
Display* open_display(const char* name) {
    OpenAttempt attempt;
    Display* volatile display = nullptr;
    opening = &attempt;
    if (sigsetjmp(attempt.jump, 0) == 0) display = XOpenDisplay(name);
    opening = nullptr;
    if (attempt.display != nullptr) {
        if (const int fd = ConnectionNumber(attempt.display); fd > STDERR_FILENO) ::close(fd);
        std::lock_guard hold(abandoned_lock);
        abandoned.push_back(attempt.display);
    }
    return display;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!threads_ready) XInitThreads();
        (void)open_hook_ready;
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

void ignore_io_exit(Display*, void*) {}

// libXi keeps the records of every display that used XInput in one process-wide table, which it
// frees, without a lock, when the last such display closes; the next use makes a new one. A
// thread closing its connection (its server gone) can then pull the table from under another
// thread that is reading XInput events or setting XInput up on a new connection: a crash in
// libXext's XextAddDisplay, or a thread looping in its display lookup while it holds Xlib's
// global lock, where every other thread then waits. One connection that is never closed, and
// never read again, keeps a record in the table, so the table lives as long as the process.
std::mutex keeper_lock;
Display* keeper = nullptr;

void keep_xinput_records(const std::string& display) {
    std::lock_guard hold(keeper_lock);
    if (keeper != nullptr) return;
    keeper = open_display(display.empty() ? nullptr : display.c_str());
    if (keeper == nullptr) return;
    XSetIOErrorExitHandler(keeper, ignore_io_exit, nullptr);
    // Makes libXi record the display, whether or not the server has XInput.
    int major = 2, minor = 0;
    (void)XIQueryVersion(keeper, &major, &minor);
}

}  // namespace

int kept_connection_descriptor() {
    std::lock_guard hold(keeper_lock);
    return keeper != nullptr ? ConnectionNumber(keeper) : -1;
}

Result<Connection> Connection::open(const std::string& display) {
    install_handlers();
    auto state = std::make_unique<State>();
    state->display = open_display(display.empty() ? nullptr : display.c_str());
    if (state->display == nullptr) {
        const char* env = display.empty() ? std::getenv("DISPLAY") : display.c_str();
        return fail("Cannot connect to the X server " + std::string(env != nullptr ? env : "(DISPLAY is not set)"));
    }
    state->name = DisplayString(state->display);
    XSetIOErrorExitHandler(state->display, on_io_exit, state.get());
    keep_xinput_records(display);
    return Connection(std::move(state));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Connection::~Connection() {
    if (state_ && state_->display != nullptr) XCloseDisplay(state_->display);
}

_XDisplay* Connection::get() const noexcept { return state_->display; }
bool Connection::broken() const noexcept { return state_->broken.load(); }
const std::string& Connection::name() const noexcept { return state_->name; }

bool Connection::wait_for_events(std::chrono::milliseconds timeout) const {
    if (broken()) return false;
    Display* d = state_->display;
    XFlush(d);
    if (XEventsQueued(d, QueuedAlready) > 0) return true;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const auto ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
    int n = 0;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n > 0 && !broken();
}

Connection::Trap::Trap(const Connection& connection)
    : connection_(connection), outer_(TrapAccess::current), first_request_(connection.get() != nullptr ? NextRequest(connection.get()) : 0) {
    TrapAccess::current = this;
}

Connection::Trap::~Trap() { TrapAccess::current = outer_; }

int Connection::Trap::sync() {
    if (connection_.broken()) return code_ != 0 ? code_ : BadImplementation;
    XSync(connection_.get(), False);
    if (connection_.broken() && code_ == 0) return BadImplementation;
    return code_;
}

int Connection::Trap::error() const noexcept {
    if (code_ == 0 && connection_.broken()) return BadImplementation;
    return code_;
}

std::string Connection::Trap::text() const {
    if (code_ == 0) return connection_.broken() ? "the X server connection was lost" : "no error";
    char buffer[256] = {};
    XGetErrorText(connection_.get(), code_, buffer, sizeof buffer);
    return buffer;
}

}  // namespace velmora::platform::x11
