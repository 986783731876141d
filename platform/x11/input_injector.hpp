#pragma once
// Input injection into an X server through XTest. The records keep the
// forms the Viewer speaks (set-1 scan codes, Windows virtual keys, UTF-16
// units) and are mapped here onto the server's own keyboard mapping (XKB):
// scan codes by position (evdev code + 8), virtual keys of letters and digits
// through the keysym the layout puts on a key, the other virtual keys by
// position, Unicode units through the key that gives them in the present
// state or, where no key does, through a spare key code mapped to the
// character for the moment. The layout questions of layout typing are
// answered from the same mapping with the server's Caps Lock state.
//
// One object per thread; it owns its own connection to the server.

#include <memory>
#include <string>

#include "engine/desktop/input.hpp"

namespace velmora::platform::x11 {

class XTestInjector final : public desktop::InputInjector {
public:
    // Connects to `display` (DISPLAY when empty); fails when the server lacks XTest or XKB.
    static Result<std::unique_ptr<XTestInjector>> open(const std::string& display);
    ~XTestInjector() override;

    Result<desktop::VirtualScreen> virtual_screen() override;
    desktop::KeyboardLayout& layout() override;
    Status inject(std::span<const desktop::InputRecord> records) override;

    struct Impl;

private:
    explicit XTestInjector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The evdev key code of a set-1 scan code (with its 0xE0 prefix when `extended`); 0 for none.
unsigned evdev_of_scan(unsigned scan, bool extended) noexcept;
// The set-1 scan code of an evdev key code, 0xE0 in the high byte for extended keys; 0 for none.
unsigned scan_of_evdev(unsigned evdev) noexcept;
// The evdev key code at the position of a virtual key on a US keyboard; 0 for none.
unsigned evdev_of_virtual_key(unsigned vk) noexcept;

}  // namespace velmora::platform::x11
