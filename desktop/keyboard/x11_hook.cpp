#include "desktop/keyboard/x11_hook.hpp"

#include <unistd.h>

namespace velmora::desktop::keyboard {

KeyEvent key_event(const platform::x11::KeyboardEvent& x, std::uint32_t viewer) {
    const auto k = platform::x11::windows_key(x.keycode, x.keysym);
    KeyEvent e;
    e.window = x.window;
    e.vk = k.virtual_key;
    e.scan = k.scan_code;
    e.extended = k.extended != 0;
    e.down = x.down;
    e.alt = x.alt;
    e.ctrl = x.ctrl;
    e.shift = x.shift;
    e.foreground = x.pid != 0 && x.pid == viewer;
    return e;
}

Status X11KeyboardHook::start(std::uint32_t owner, KeyHandler& handler) {
    handler_ = &handler;
    const std::uint32_t viewer = owner != 0 ? owner : static_cast<std::uint32_t>(::getpid());
    platform::x11::KeyboardEvents events;
    events.on_key = [&handler, viewer](const platform::x11::KeyboardEvent& x) {
        const KeyEvent e = key_event(x, viewer);
        // A key seen without the grab reaches this PC whatever is decided: only its key-ups
        // (a held key let go) and the Windows keys (a missed key) matter then.
        if (!x.grabbed && e.down && e.vk != kVkLWin && e.vk != kVkRWin) return false;
        return handler.on_key_event(e);
    };
    auto grab = platform::x11::KeyboardGrab::start(std::move(events));
    if (!grab) return fail(grab.error().message());
    grab_ = std::move(*grab);
    return {};
}

void X11KeyboardHook::reinstall() {
    const auto claim = handler_->claim();
    grab_->grab(claim ? static_cast<unsigned long>(claim->window) : 0);
}

}  // namespace velmora::desktop::keyboard
