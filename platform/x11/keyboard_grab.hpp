#pragma once
// The keyboard of the X display for the Viewer's keyboard helper, in the
// place of a low-level keyboard hook.
//
// While a window holds the claim and is in front, the helper holds an active
// keyboard grab on that window in synchronous mode: the server hands it each
// key event and then waits, and the helper either keeps the event
// (`XAllowEvents` with SyncKeyboard) or hands it back (ReplayKeyboard), after
// which the event goes to the window with the focus as if nothing had grabbed
// it. An active grab comes before the window manager's own key bindings, so
// Alt+Tab and the Windows-key combinations are the helper's to keep. A passive
// grab of every key would fail for the combinations the window manager grabbed
// already. Because the grab window is the claiming window, which has the
// focus, the grab moves no focus. When another window comes to the front the
// grab is let go, as a Windows hook would pass every key on there, and taken
// again when the claiming window is back in front.
//
// What this leaves undone next to a Windows hook:
// - Replaying an event ends the grab, and it is taken again at once; key
//   events the server had queued behind the replayed one are delivered
//   meanwhile without the helper, so a key that follows a passed-on key
//   within the same instant (not a person typing) can miss the decision.
// - While the grab holds, a replayed key also skips the window manager's
//   bindings, so the window manager's own shortcuts do nothing while the
//   claiming window is in front.
// - While the grab holds, no other client can grab the keyboard: a pop-up of
//   the claiming window's own that must (GTK's menus, WebKitGTK's drop-down
//   of a <select>) does not open. The webview shell draws a select's
//   drop-down as a popover inside the window for this reason.
// - A key pressed in the moment between the claiming window coming to the
//   front and the grab is not kept.
// - Without a claim, or while another window is in front, nothing is
//   grabbed: keys are only watched (XInput 2 raw events on the root), never
//   kept, and their modifier state is not known.
// - The X server never delivers Ctrl+Alt+Delete, and under Wayland there is
//   no grab of other programs' keys at all.
// - Events made with XTest are not told apart from typed ones.
// - The process of the window in front is the one its _NET_WM_PID names (GTK sets it for the
//   Viewer's windows), not asked of the server, so a window that does not say is nobody's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform::x11 {

struct KeyboardEvent {
    unsigned keycode = 0;
    unsigned long keysym = 0;  // without modifiers
    bool down = false;
    bool ctrl = false, alt = false, shift = false;
    unsigned long window = 0;  // the top-level window in front, 0 when none
    std::uint32_t pid = 0;     // its process, 0 when unknown
    bool grabbed = false;      // the event came through the grab and can be kept
};

struct KeyboardEvents {
    // Every key event; answers whether to keep it from the window in front (only a grabbed
    // event can be kept).
    std::function<bool(const KeyboardEvent&)> on_key;
};

class KeyboardGrab {
public:
    // Opens the display (DISPLAY) on a thread of its own; fails when it cannot.
    static Result<std::unique_ptr<KeyboardGrab>> start(KeyboardEvents events);
    ~KeyboardGrab();
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;

    // Grabs the keyboard for `window` while it is in front, again when it was lost (0 releases
    // it); does not wait.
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
