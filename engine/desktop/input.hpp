#pragma once
// Input injection: one input command of a session (pointer, key, wheel, text)
// becomes one batch of input records for one display, in the forms the
// Viewer speaks (normalised pointer positions, Windows virtual keys and scan
// codes, UTF-16 Unicode typing). The platform's injector turns a batch into
// its own events in one go; the translation here is pure and keeps no state.
// `PressedInput` remembers what the technician holds down so that it can be
// let go when control ends or the desktop changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/desktop/display.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop {

namespace mouse_flag {
inline constexpr std::uint32_t move = 0x0001, left_down = 0x0002, left_up = 0x0004, right_down = 0x0008,
                               right_up = 0x0010, middle_down = 0x0020, middle_up = 0x0040, x_down = 0x0080,
                               x_up = 0x0100, wheel = 0x0800, hwheel = 0x1000, virtual_desk = 0x4000,
                               absolute = 0x8000;
}
namespace key_flag {
inline constexpr std::uint32_t extended = 0x1, key_up = 0x2, unicode = 0x4, scancode = 0x8;
}

// One input record: a mouse record (dx, dy, mouse_data, flags) or a keyboard
// record (vk, scan, flags).
struct InputRecord {
    enum class Type : std::uint8_t { mouse = 0, keyboard = 1 };
    Type type = Type::mouse;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;

    static InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
        return {Type::mouse, dx, dy, data, 0, 0, flags};
    }
    static InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
        return {Type::keyboard, 0, 0, 0, vk, scan, flags};
    }
    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The whole desktop spanned by all displays, in pixels.
struct VirtualScreen {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// What layout typing asks of the keyboard layout of the window in front.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // The scan code of a virtual key, with 0xE0 or 0xE1 in the high byte for
    // extended keys; 0 when the key has none.
    virtual std::uint16_t scan_code_ex(std::uint16_t vk) = 0;
    // The virtual key (low byte) and shift state (high byte: 1 Shift, 2 Ctrl,
    // 4 Alt) that type `unit`; 0xFFFF when no key does.
    virtual std::uint16_t key_for(char16_t unit) = 0;
    // The one character a key gives with these modifiers held, or nothing
    // (a dead key, several characters or none).
    virtual std::optional<char16_t> character(std::uint16_t vk, bool shift, bool altgr, bool caps_lock) = 0;
    // Caps Lock of the window in front.
    virtual bool caps_lock() = 0;
};

// What the input side injects through: the platform's input facility on the
// input desktop.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // The virtual screen as the injector sees it now.
    virtual Result<VirtualScreen> virtual_screen() = 0;
    virtual KeyboardLayout& layout() = 0;
    // Injects the batch as one unbroken sequence; `Unavailable` when the
    // desktop cannot take it.
    virtual Status inject(std::span<const InputRecord> records) = 0;
};

namespace native {

// The virtual keys that are sent as extended keys.
bool is_extended_key(std::uint16_t vk) noexcept;

// Appends the records that type `text` by Unicode input.
void push_text_events(KeyboardLayout& layout, std::string_view text, std::vector<InputRecord>& records);

// The records of one input command on `display`; "Not an input command" for any other.
Result<std::vector<InputRecord>> translate(const session::Command& command, const Display& display,
                                           const VirtualScreen& screen, KeyboardLayout& layout);

// Translates and injects one input command. While the restart question is on
// the screen this answers success at once and injects nothing: the person at
// the PC alone answers it (a deliberate success, not a lost failure).
Status send_input(InputInjector& injector, const session::Command& command, const Display& display);

}  // namespace native

// What the technician holds down, to let go of later.
class PressedInput {
public:
    struct HeldKey {
        std::uint16_t code = 0;
        std::uint16_t scan = 0;
        bool extended = false;
        friend bool operator==(const HeldKey&, const HeldKey&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const HeldKey& k) const noexcept {
            return (std::size_t{k.code} << 17) ^ (std::size_t{k.scan} << 1) ^ std::size_t{k.extended};
        }
    };

    // After a successful injection of `command` on screen `screen`.
    void record(const session::Command& command, std::uint64_t screen);
    // Sends an "up" for everything held; an entry whose "up" failed stays held.
    void release(InputInjector& injector, std::span<const Display> displays);

    const std::unordered_set<HeldKey, KeyHash>& keys() const noexcept { return keys_; }
    const std::unordered_set<std::uint8_t>& buttons() const noexcept { return buttons_; }
    std::uint64_t input_screen() const noexcept { return screen_; }

private:
    std::unordered_set<HeldKey, KeyHash> keys_;
    std::unordered_set<std::uint8_t> buttons_;
    std::int32_t x_ = 0, y_ = 0;
    std::uint64_t screen_ = 0;
};

}  // namespace velmora::desktop
