#pragma once
// The keyboard of the X display for the Viewer's keyboard helper: while a
// capture holds, an active grab on the capturing window brings every key to it
// (the Windows-key and Alt+Tab combinations included, which the window manager
// would otherwise take); XInput2 raw events tell of keys pressed while no
// capture holds the keyboard.
//
// What it cannot do that a low-level Windows hook does: it cannot swallow or
// pass on keys one by one for other programs (a grab takes the whole keyboard
// or nothing), it cannot see the secure attention sequence (the X server never
// delivers Ctrl+Alt+Delete as keys), and another client's grab makes it fail
// rather than run first in a chain.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform::x11 {

struct KeyboardEvents {
    // A key of the grabbed keyboard: the X key code, its keysym without modifiers, press or release.
    std::function<void(unsigned keycode, unsigned long keysym, bool down)> on_key;
    // A key pressed while nothing was grabbed, with the process id of the window in front
    // (0 when unknown).
    std::function<void(unsigned keycode, std::uint32_t foreground_pid)> on_ungrabbed_key;
};

class KeyboardGrab {
public:
    // Opens the display (DISPLAY) on a thread of its own; fails when it cannot.
    static Result<std::unique_ptr<KeyboardGrab>> start(KeyboardEvents events);
    ~KeyboardGrab();
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;

    // Grabs the keyboard for `window` (0 releases it); does not wait.
    void grab(unsigned long window);

    struct Impl;

private:
    explicit KeyboardGrab(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Windows virtual-key code, set-1 scan code and extended flag of an X key.
struct WindowsKey {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint8_t extended = 0;
};
WindowsKey windows_key(unsigned keycode, unsigned long keysym);

}  // namespace velmora::platform::x11
