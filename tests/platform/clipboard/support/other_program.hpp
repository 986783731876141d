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

// Another program that owns CLIPBOARD and answers for the targets it was given.
class OtherProgram {
public:
    OtherProgram(const std::string& display, std::map<std::string, Bytes> targets) {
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
                } else if (auto it = targets_.find(r.target); it != targets_.end()) {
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

    Display* d_;
    Window window_;
    Atom clipboard_, targets_atom_;
    std::map<Atom, Bytes> targets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
