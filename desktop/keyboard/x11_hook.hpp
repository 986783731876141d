#pragma once
// The keyboard helper's hook on the X display (see platform/x11/keyboard_grab.hpp for what an X
// grab cannot do that a Windows low-level hook does).

#include <memory>

#include "desktop/keyboard/helper.hpp"
#include "platform/x11/keyboard_grab.hpp"

namespace velmora::desktop::keyboard {

class X11KeyboardHook : public KeyboardHook {
public:
    Status start(std::uint32_t owner, CaptureState& state, OutputChannel& out) override;
    void reinstall() override;
    void released() override;

private:
    CaptureState* state_ = nullptr;
    std::unique_ptr<platform::x11::KeyboardGrab> grab_;
};

}  // namespace velmora::desktop::keyboard
