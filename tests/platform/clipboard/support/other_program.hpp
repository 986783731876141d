#pragma once
// Another X client written with plain Xlib, standing for any other program:
// one that owns CLIPBOARD with given targets, and one that asks its owner.
// Include after every other header: Xlib's macros (None, Status) clash.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/little_endian.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace velmora::platform::clipboard::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 2 x 1 picture, 24 bits a pixel, as CF_DIB holds it.
inline Bytes small_dib() {
    Bytes dib(40 + 8, 0);
    put_le<std::uint32_t>(dib.data(), 40);
    put_le<std::uint32_t>(dib.data() + 4, 2);
    put_le<std::uint32_t>(dib.data() + 8, 1);
    put_le<std::uint16_t>(dib.data() + 12, 1);
    put_le<std::uint16_t>(dib.data() + 14, 24);
    for (int i = 0; i < 6; ++i) dib[40 + i] = static_cast<std::uint8_t>(10 + i);
    return dib;
}

// Another program that owns CLIPBOARD and answers for the targets it was given. With a `step`,
// data larger than it goes in INCR steps of that size, announcing `announced` bytes (the real
// size when 0: the announcement is only a lower bound).
class OtherProgram {
public:
    OtherProgram(const std::string& display, std::map<std::string, Bytes> targets, std::size_t step = 0,
                 long announced = 0)
        : step_(step), announced_(announced) {
        d_ = XOpenDisplay(display.c_str());
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_atom_ = XInternAtom(d_, "TARGETS", False);
        for (auto& [name, bytes] : targets) targets_[XInternAtom(d_, name.c_str(), False)] = std::move(bytes);
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~OtherProgram() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
    }

private:
    void serve() {
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
                    next_step(e.xproperty.window, e.xproperty.atom);
                    continue;
                }
                if (e.type != SelectionRequest) continue;
                const XSelectionRequestEvent& r = e.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = r.requestor;
                reply.selection = r.selection;
                reply.target = r.target;
                reply.time = r.time;
                reply.property = r.property;
                if (r.target == targets_atom_) {
                    std::vector<Atom> list = {targets_atom_};
                    for (const auto& [atom, bytes] : targets_) list.push_back(atom);
                    XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                } else if (auto it = targets_.find(r.target); it != targets_.end() && step_ != 0 &&
                                                                it->second.size() > step_) {
                    XSelectInput(d_, r.requestor, PropertyChangeMask);
                    const long size = announced_ != 0 ? announced_ : static_cast<long>(it->second.size());
                    XChangeProperty(d_, r.requestor, r.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    transfers_[{r.requestor, r.property}] = {r.target, &it->second, 0};
                } else if (it != targets_.end()) {
                    XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace, it->second.data(),
                                    static_cast<int>(it->second.size()));
                } else {
                    reply.property = None;
                }
                XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
                XFlush(d_);
            }
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
    }

    void next_step(Window w, Atom property) {
        auto it = transfers_.find({w, property});
        if (it == transfers_.end()) return;
        Transfer& t = it->second;
        const std::size_t n = std::min(step_, t.data->size() - t.sent);
        XChangeProperty(d_, w, property, t.type, 8, PropModeReplace, t.data->data() + t.sent, static_cast<int>(n));
        XFlush(d_);
        t.sent += n;
        sent_ += n;
        if (n == 0) transfers_.erase(it);
    }

public:
    // Bytes of INCR steps sent so far.
    std::size_t sent() const { return sent_; }

private:
    struct Transfer {
        Atom type;
        const Bytes* data;
        std::size_t sent;
    };
    std::size_t step_;
    long announced_;
    std::map<std::pair<Window, Atom>, Transfer> transfers_;
    std::atomic<std::size_t> sent_{0};
    Display* d_;
    Window window_;
    Atom clipboard_, targets_atom_;
    std::map<Atom, Bytes> targets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another program that asks for a target and takes its INCR steps one at a time, or stops
// taking them, from one window and property.
class Requestor {
public:
    explicit Requestor(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, window_, PropertyChangeMask);
        property_ = XInternAtom(d_, "STEPS", False);
        XSync(d_, False);
    }
    ~Requestor() { XCloseDisplay(d_); }

    // Asks for `target`; whether the answer is INCR. The first step is then asked for.
    bool ask_incr(const std::string& target) {
        XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, target.c_str(), False), property_,
                          window_, CurrentTime);
        XFlush(d_);
        XEvent e;
        if (!wait(SelectionNotify, e) || e.xselection.property == None) return false;
        Atom type = 0;
        const Bytes value = read(type, True);
        return type == XInternAtom(d_, "INCR", False);
    }
    // The next step's first byte as it arrives, without asking for the one after; nothing when
    // none comes.
    std::optional<std::uint8_t> step_starts_with() {
        XEvent e;
        for (;;) {
            if (!wait(PropertyNotify, e)) return std::nullopt;
            if (e.xproperty.atom != property_ || e.xproperty.state != PropertyNewValue) continue;
            Atom type = 0;
            const Bytes value = read(type, False);
            // The notice of a value already taken (the INCR announcement) finds none.
            if (type == None) continue;
            if (value.empty()) return std::nullopt;
            return value.front();
        }
    }
    void destroy_window() {
        XDestroyWindow(d_, window_);
        XSync(d_, False);
    }

private:
    bool wait(int type, XEvent& e) {
        for (int i = 0; i < 250; ++i) {
            if (XCheckTypedWindowEvent(d_, window_, type, &e)) return true;
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        return false;
    }
    Bytes read(Atom& type, Bool remove) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property_, 0, 16, remove, AnyPropertyType, &type, &format, &items, &after, &data);
        Bytes out;
        if (data != nullptr) {
            out.assign(data, data + items * static_cast<unsigned long>(format / 8));
            XFree(data);
        }
        return out;
    }

    Display* d_;
    Window window_;
    Atom property_;
};

// Whether any program owns the display's CLIPBOARD.
inline bool clipboard_owned(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
    XCloseDisplay(d);
    return owned;
}

// Another program asking the owner of CLIPBOARD for one target; nothing when refused.
inline std::optional<Bytes> other_program_reads(const std::string& display, const std::string& target) {
    Display* d = XOpenDisplay(display.c_str());
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(d, "OTHER", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False), property, w, CurrentTime);
    XFlush(d);
    std::optional<Bytes> out;
    XEvent e;
    for (int i = 0; i < 250; ++i) {
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
            if (e.xselection.property != None) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(d, w, property, 0, 0x1000000, True, AnyPropertyType, &type, &format, &items, &after, &data);
                out = Bytes(data, data + items);
                XFree(data);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace velmora::platform::clipboard::test
