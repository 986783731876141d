#include "desktop/keyboard/x11_hook.hpp"

#include <unistd.h>

namespace velmora::desktop::keyboard {

Status X11KeyboardHook::start(std::uint32_t owner, CaptureState& state, OutputChannel& out) {
    state_ = &state;
    const std::uint32_t viewer = owner != 0 ? owner : static_cast<std::uint32_t>(::getpid());
    platform::x11::KeyboardEvents events;
    // Keys of a held capture go to its session at once.
    events.on_key = [&state, &out](unsigned keycode, unsigned long keysym, bool down) {
        const auto claim = state.claim();
        if (!claim) return;
        const auto k = platform::x11::windows_key(keycode, keysym);
        out.send(key_line(KeyEvent{claim->session, k.virtual_key, k.scan_code, k.extended, static_cast<std::uint8_t>(down)}));
    };
    events.on_ungrabbed_key = [&state, &out, viewer](unsigned, std::uint32_t foreground) {
        if (foreground == viewer && !state.claim()) out.send("missed\tno session had the keyboard");
    };
    auto grab = platform::x11::KeyboardGrab::start(std::move(events));
    if (!grab) return fail(grab.error().message());
    grab_ = std::move(*grab);
    return {};
}

void X11KeyboardHook::reinstall() {
    const auto claim = state_->claim();
    grab_->grab(claim && claim->flag ? static_cast<unsigned long>(claim->window) : 0);
}

void X11KeyboardHook::released() { grab_->grab(0); }

}  // namespace velmora::desktop::keyboard
