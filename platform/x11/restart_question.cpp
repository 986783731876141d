#include "platform/x11/restart_question.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status  // Xlib's, which hides ours

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <vector>

#include "platform/x11/connection.hpp"
#include "platform/x11/input_blocker.hpp"
#include "platform/x11/text_wrap.hpp"

namespace velmora::platform::x11 {
namespace {

constexpr std::string_view kWindowFailure = "Could not create the restart question's own window";
constexpr std::string_view kButtonFailure = "Could not create the restart question's own button";
constexpr std::string_view kMouseFailure = "Could not install the restart question's own mouse filter";
constexpr std::string_view kKeyboardFailure = "Could not install the restart question's own keyboard filter";

// The text's box and the buttons, in the window's own coordinates.
constexpr int kTextLeft = 20, kTextTop = 16, kTextRight = 420, kTextBottom = 130;
constexpr int kFontPixels = 18;

struct Button {
    int id;
    const char* caption;
    int x, y, width, height;
};
// Cancel first: it is the default, which Return presses.
constexpr std::array<Button, 2> kButtons = {{{kCancelButton, "Cancel", 110, 150, 120, 34},
                                             {kRestartButton, "Restart", 250, 150, 120, 34}}};

enum class Answer : std::uint8_t { none = 0, restart = 1, no = 2 };

std::string grab_status_text(int status) {
    switch (status) {
        case AlreadyGrabbed: return "another program holds it";
        case GrabFrozen: return "it is frozen by another program's grab";
        case GrabInvalidTime: return "the grab's time is invalid";
        case GrabNotViewable: return "the window is not viewable";
        default: return "status " + std::to_string(status);
    }
}

class Question final : public RestartQuestionControl {
public:
    Question(Connection x, std::string text) : x_(std::move(x)), text_(std::move(text)) {}

    ~Question() override {
        Display* d = x_.get();
        if (!x_.broken()) {
            for (const int device : grabbed_) XIUngrabDevice(d, device, CurrentTime);
            if (font_ != nullptr) XftFontClose(d, font_);
            if (window_ != 0) XDestroyWindow(d, window_);
            XSync(d, False);
        }
    }

    void command(int id) override {
        if (id == kRestartButton) answer(Answer::restart);
        if (id == kCancelButton) answer(Answer::no);
    }
    void close() override { answer(Answer::no); }

    velmora::Status create() {
        Display* d = x_.get();
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
            return fail(std::string(kMouseFailure), Error("The X server has no XInput extension"));
        }
        int major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) != Success) {
            return fail(std::string(kMouseFailure), Error("The X server has no XInput 2"));
        }
        const int screen = DefaultScreen(d);
        const Window root = RootWindow(d, screen);
        const QuestionPlacement at = restart_question_placement(DisplayWidth(d, screen), DisplayHeight(d, screen));
        Connection::Trap trap(x_);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0xF0F0F0;
        attributes.border_pixel = BlackPixel(d, screen);
        attributes.event_mask = ExposureMask | StructureNotifyMask;
        window_ = XCreateWindow(d, root, at.x, at.y, kRestartQuestionWidth, kRestartQuestionHeight, 1, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
        if (const int code = trap.sync(); code != 0 || window_ == 0) {
            window_ = 0;
            return fail(std::string(kWindowFailure), Error(trap.text()));
        }
        describe(at);
        for (const Button& b : kButtons) {
            XSetWindowAttributes look{};
            look.background_pixel = 0xE1E1E1;
            look.border_pixel = b.id == kCancelButton ? 0x0078D7 : 0xADADAD;
            look.event_mask = ExposureMask;
            const Window child = XCreateWindow(d, window_, b.x, b.y, static_cast<unsigned>(b.width),
                                               static_cast<unsigned>(b.height), 1, CopyFromParent, InputOutput,
                                               CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &look);
            if (const int code = trap.sync(); code != 0 || child == 0) {
                return fail(std::string(kButtonFailure), Error(trap.text()));
            }
            buttons_[child] = b;
        }
        font_ = XftFontOpen(d, screen, XFT_FAMILY, XftTypeString, "Segoe UI", XFT_PIXEL_SIZE, XftTypeDouble,
                            static_cast<double>(kFontPixels), nullptr);
        return grab(root);
    }

    // Shows the window and reads events until it is answered or `timeout` passes.
    bool run(std::chrono::milliseconds timeout, const std::function<void(RestartQuestionControl&)>& on_shown) {
        Display* d = x_.get();
        XMapRaised(d, window_);
        XMapSubwindows(d, window_);
        XSync(d, False);
        if (on_shown) on_shown(*this);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (answer_.load() == Answer::none) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || x_.broken()) {
                answer(Answer::no);
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (!x_.wait_for_events(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)))) continue;
            while (answer_.load() == Answer::none && !x_.broken() && XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                handle(e);
            }
        }
        return answer_.load() == Answer::restart;
    }

private:
    // The first answer wins; the window goes with it.
    void answer(Answer a) {
        Answer none = Answer::none;
        if (!answer_.compare_exchange_strong(none, a)) return;
        if (window_ != 0 && !x_.broken()) {
            XDestroyWindow(x_.get(), window_);
            XFlush(x_.get());
        }
        window_ = 0;
    }

    void describe(QuestionPlacement at) {
        Display* d = x_.get();
        XStoreName(d, window_, "Velmora");
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("Velmora"), 7);
        std::string class_name(kRestartQuestionClass);
        std::string instance = "velmora";
        XClassHint hint{instance.data(), class_name.data()};
        XSetClassHint(d, window_, &hint);
        XSizeHints size{};
        size.flags = USPosition | PPosition | PMinSize | PMaxSize;
        size.x = at.x;
        size.y = at.y;
        size.min_width = size.max_width = kRestartQuestionWidth;
        size.min_height = size.max_height = kRestartQuestionHeight;
        XSetWMNormalHints(d, window_, &size);
        delete_window_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(d, window_, &delete_window_, 1);
        const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&above), 1);
        const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dialog), 1);
    }

    // Every master pointer, then every master keyboard, held for this client on the root window,
    // so that their events come here whatever lies under the pointer.
    velmora::Status grab(Window root) {
        Display* d = x_.get();
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &count);
        std::vector<int> pointers, keyboards;
        for (int i = 0; i < count; ++i) {
            if (info[i].use == XIMasterPointer) pointers.push_back(info[i].deviceid);
            if (info[i].use == XIMasterKeyboard) keyboards.push_back(info[i].deviceid);
        }
        if (info != nullptr) XIFreeDeviceInfo(info);
        const auto hold = [&](const std::vector<int>& devices, std::initializer_list<int> events,
                              std::string_view failure) -> velmora::Status {
            if (devices.empty()) return fail(std::string(failure), Error("The X server has no such device"));
            std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
            for (const int e : events) XISetMask(bits.data(), e);
            XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
            for (const int device : devices) {
                const int status = XIGrabDevice(d, device, root, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                                                False, &mask);
                if (status != GrabSuccess) return fail(std::string(failure), Error(grab_status_text(status)));
                grabbed_.push_back(device);
            }
            return {};
        };
        if (auto s = hold(pointers, {XI_ButtonPress, XI_ButtonRelease}, kMouseFailure); !s) return s;
        if (auto s = hold(keyboards, {XI_KeyPress}, kKeyboardFailure); !s) {
            for (const int device : grabbed_) XIUngrabDevice(d, device, CurrentTime);
            grabbed_.clear();
            return s;
        }
        return {};
    }

    bool from_xtest(int source) {
        auto known = xtest_.find(source);
        if (known != xtest_.end()) return known->second;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(x_.get(), source, &count);
        // A source the server no longer lists cannot be told apart: its event is dropped.
        const bool injected = info == nullptr || count < 1 || is_xtest(info[0].name);
        if (info != nullptr) XIFreeDeviceInfo(info);
        xtest_[source] = injected;
        return injected;
    }

    // The button under a point of the root window, or 0.
    int button_at(double root_x, double root_y) {
        int x = 0, y = 0;
        Window child = 0;
        Display* d = x_.get();
        if (!XTranslateCoordinates(d, DefaultRootWindow(d), window_, static_cast<int>(root_x),
                                   static_cast<int>(root_y), &x, &y, &child)) {
            return 0;
        }
        for (const Button& b : kButtons) {
            if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return b.id;
        }
        return 0;
    }

    void handle(XEvent& e) {
        Display* d = x_.get();
        if (e.type == Expose && e.xexpose.count == 0) {
            paint(e.xexpose.window);
        } else if (e.type == ClientMessage && e.xclient.window == window_ &&
                   static_cast<Atom>(e.xclient.data.l[0]) == delete_window_) {
            close();
        } else if (e.type == DestroyNotify && e.xdestroywindow.window == window_) {
            window_ = 0;
            answer(Answer::no);
        } else if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ && XGetEventData(d, &e.xcookie)) {
            const auto* device = static_cast<const XIDeviceEvent*>(e.xcookie.data);
            if (!from_xtest(device->sourceid)) input(e.xcookie.evtype, *device);
            XFreeEventData(d, &e.xcookie);
        }
    }

    void input(int type, const XIDeviceEvent& e) {
        if (type == XI_ButtonPress && e.detail == 1) {
            pressed_ = button_at(e.root_x, e.root_y);
        } else if (type == XI_ButtonRelease && e.detail == 1) {
            const int id = button_at(e.root_x, e.root_y);
            if (id != 0 && id == std::exchange(pressed_, 0)) command(id);
        } else if (type == XI_KeyPress) {
            const KeySym key = XkbKeycodeToKeysym(x_.get(), static_cast<KeyCode>(e.detail), 0, 0);
            if (key == XK_Return || key == XK_KP_Enter || key == XK_space) {
                command(focus_);
            } else if (key == XK_Escape) {
                close();
            } else if (key == XK_Tab || key == XK_Left || key == XK_Right) {
                focus_ = focus_ == kCancelButton ? kRestartButton : kCancelButton;
                for (const auto& [w, b] : buttons_) {
                    XSetWindowBorder(x_.get(), w, b.id == focus_ ? 0x0078D7 : 0xADADAD);
                    XClearWindow(x_.get(), w);
                    paint(w);
                }
            }
        }
    }

    int text_width(const std::string& s) {
        XGlyphInfo g{};
        XftTextExtentsUtf8(x_.get(), font_, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &g);
        return g.xOff;
    }

    void paint(Window w) {
        if (font_ == nullptr || window_ == 0) return;
        Display* d = x_.get();
        const int screen = DefaultScreen(d);
        XftDraw* draw = XftDrawCreate(d, w, DefaultVisual(d, screen), DefaultColormap(d, screen));
        if (draw == nullptr) return;
        XRenderColor black{0, 0, 0, 0xFFFF};
        XftColor colour{};
        XftColorAllocValue(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &black, &colour);
        const auto draw_line = [&](const std::string& line, int x, int y) {
            XftDrawStringUtf8(draw, &colour, font_, x, y, reinterpret_cast<const FcChar8*>(line.data()),
                              static_cast<int>(line.size()));
        };
        if (auto b = buttons_.find(w); b != buttons_.end()) {
            const std::string caption = b->second.caption;
            draw_line(caption, (b->second.width - text_width(caption)) / 2,
                      (b->second.height + font_->ascent - font_->descent) / 2);
        } else if (w == window_) {
            int y = kTextTop + font_->ascent;
            for (const std::string& line : wrap_text(text_, kTextRight - kTextLeft,
                                                     [this](const std::string& s) { return text_width(s); })) {
                if (y + font_->descent > kTextBottom) break;
                draw_line(line, kTextLeft, y);
                y += font_->ascent + font_->descent;
            }
        }
        XftColorFree(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &colour);
        XftDrawDestroy(draw);
    }

    Connection x_;
    std::string text_;
    Window window_ = 0;
    Atom delete_window_ = 0;
    int xi_opcode_ = 0;
    std::map<Window, Button> buttons_;
    std::vector<int> grabbed_;
    std::map<int, bool> xtest_;
    XftFont* font_ = nullptr;
    std::atomic<Answer> answer_{Answer::none};
    int pressed_ = 0;
    int focus_ = kCancelButton;
};

}  // namespace

QuestionPlacement restart_question_placement(int screen_width, int screen_height) noexcept {
    return {std::max(0, (screen_width - kRestartQuestionWidth) / 2),
            std::max(0, (screen_height - kRestartQuestionHeight) / 2)};
}

std::uint32_t restart_question_timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
    constexpr std::uint64_t kMax = 4'294'967'295u;
    const std::uint64_t from_nanos = nanoseconds / 1'000'000u;
    if (seconds > (kMax - from_nanos) / 1000u) return static_cast<std::uint32_t>(kMax);
    return static_cast<std::uint32_t>(std::min(kMax, seconds * 1000u + from_nanos));
}

Result<bool> ask_restart(std::string_view text, std::chrono::nanoseconds timeout, const RestartQuestionOptions& options) {
    auto x = Connection::open(options.display);
    if (!x) return fail(std::string(kWindowFailure), std::move(x.error()));
    const auto limit = std::max(timeout, std::chrono::nanoseconds::zero());
    const auto whole = std::chrono::floor<std::chrono::seconds>(limit);
    const std::uint32_t ms = restart_question_timeout_ms(static_cast<std::uint64_t>(whole.count()),
                                                         static_cast<std::uint32_t>((limit - whole).count()));
    Question question(std::move(*x), std::string(text));
    if (auto made = question.create(); !made) return fail(std::move(made.error()));
    return question.run(std::chrono::milliseconds(ms), options.on_shown);
}

}  // namespace velmora::platform::x11
