#pragma once
// The keyboard helper's hook on the X display (see platform/x11/keyboard_grab.hpp for the grab
// it uses and what that leaves undone next to a Windows hook).

#include <memory>

#include "desktop/keyboard/helper.hpp"
#include "platform/x11/keyboard_grab.hpp"

namespace velmora::desktop::keyboard {

// The hook's view of one X key event.
KeyEvent key_event(const platform::x11::KeyboardEvent& x, std::uint32_t viewer);

class X11KeyboardHook : public KeyboardHook {
public:
    Status start(std::uint32_t owner, KeyHandler& handler) override;
    // Grabs the keyboard for the claiming window while it is in front, or lets it go when
    // nothing is claimed.
    void reinstall() override;

private:
    KeyHandler* handler_ = nullptr;
    std::unique_ptr<platform::x11::KeyboardGrab> grab_;
};

}  // namespace velmora::desktop::keyboard
