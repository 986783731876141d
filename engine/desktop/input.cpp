#include "engine/desktop/input.hpp"

#include <algorithm>

#include "engine/capture/unavailable.hpp"
#include "engine/core/utf8.hpp"
#include "engine/pellwin_restart/question.hpp"

namespace velmora::desktop {
namespace {

constexpr std::uint16_t kVkTab = 0x09, kVkReturn = 0x0D, kVkLShift = 0xA0, kVkLControl = 0xA2, kVkRMenu = 0xA5;
constexpr std::int32_t kWheelLimit = 1200;

bool has_prefix(std::uint16_t scan_ex) { return scan_ex >= 0xE000 && scan_ex <= 0xE1FF; }

// A press and release of a control key (tab, Enter) through its scan code.
void push_control_key(KeyboardLayout& layout, std::uint16_t vk, std::vector<InputRecord>& out) {
    for (const bool up : {false, true}) {
        const std::uint16_t ex = layout.scan_code_ex(vk);
        std::uint32_t flags = has_prefix(ex) ? key_flag::extended : 0;
        if (up) flags |= key_flag::key_up;
        out.push_back(InputRecord::key(vk, static_cast<std::uint16_t>(ex & 0xFF), flags));
    }
}

void push_unit(char16_t unit, std::vector<InputRecord>& out) {
    out.push_back(InputRecord::key(0, unit, key_flag::unicode));
    out.push_back(InputRecord::key(0, unit, key_flag::unicode | key_flag::key_up));
}

void push_char(KeyboardLayout& layout, char32_t c, std::vector<InputRecord>& out) {
    if (c == U'\t') return push_control_key(layout, kVkTab, out);
    if (c == U'\n' || c == U'\r') return push_control_key(layout, kVkReturn, out);
    if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        push_unit(static_cast<char16_t>(0xD800 + (v >> 10)), out);
        push_unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)), out);
    } else {
        push_unit(static_cast<char16_t>(c), out);
    }
}

InputRecord layout_key(KeyboardLayout& layout, std::uint16_t vk, bool up, bool extended) {
    std::uint32_t flags = extended ? key_flag::extended : 0;
    if (up) flags |= key_flag::key_up;
    return InputRecord::key(vk, static_cast<std::uint16_t>(layout.scan_code_ex(vk) & 0xFF), flags);
}

// Types one character with the layout's keys where a key gives exactly that character.
void push_layout_char(KeyboardLayout& layout, bool caps, char32_t c, std::vector<InputRecord>& out) {
    if (c == U'\t' || c == U'\n' || c == U'\r' || c >= 0x10000) return push_char(layout, c, out);
    const auto unit = static_cast<char16_t>(c);
    const std::uint16_t mapped = layout.key_for(unit);
    const std::uint8_t state = mapped >> 8;
    if (mapped == 0xFFFF || (state != 0 && state != 1 && state != 6 && state != 7)) return push_char(layout, c, out);
    const auto vk = static_cast<std::uint16_t>(mapped & 0xFF);
    const bool altgr = state >= 6;
    bool shift = (state & 1) != 0;
    if (layout.character(vk, shift, altgr, caps) != unit) {
        if (layout.character(vk, !shift, altgr, caps) != unit) return push_char(layout, c, out);
        shift = !shift;
    }
    const bool extended = native::is_extended_key(vk);
    if (shift) out.push_back(layout_key(layout, kVkLShift, false, false));
    if (altgr) {
        out.push_back(layout_key(layout, kVkLControl, false, false));
        out.push_back(layout_key(layout, kVkRMenu, false, true));
    }
    out.push_back(layout_key(layout, vk, false, extended));
    out.push_back(layout_key(layout, vk, true, extended));
    if (altgr) {
        out.push_back(layout_key(layout, kVkRMenu, true, true));
        out.push_back(layout_key(layout, kVkLControl, true, false));
    }
    if (shift) out.push_back(layout_key(layout, kVkLShift, true, false));
}

InputRecord pointer_record(const session::Command::Pointer& p, const Display& d, const VirtualScreen& v) {
    const std::int64_t px = d.left + std::int64_t{p.x} * (d.width - 1) / 65535;
    const std::int64_t py = d.top + std::int64_t{p.y} * (d.height - 1) / 65535;
    const auto dx = static_cast<std::int32_t>((px - v.left) * 65535 / (v.width - 1));
    const auto dy = static_cast<std::int32_t>((py - v.top) * 65535 / (v.height - 1));
    std::uint32_t flags = mouse_flag::move | mouse_flag::virtual_desk | mouse_flag::absolute;
    std::int32_t data = 0;
    switch (p.button) {
        case 1: flags |= p.down ? mouse_flag::left_down : mouse_flag::left_up; break;
        case 2: flags |= p.down ? mouse_flag::right_down : mouse_flag::right_up; break;
        case 3: flags |= p.down ? mouse_flag::middle_down : mouse_flag::middle_up; break;
        case 4:
        case 5:
            flags |= p.down ? mouse_flag::x_down : mouse_flag::x_up;
            data = p.button - 3;
            break;
        default: break;
    }
    return InputRecord::mouse(dx, dy, data, flags);
}

}  // namespace

namespace native {

bool is_extended_key(std::uint16_t vk) noexcept {
    return (vk >= 0x21 && vk <= 0x28) || vk == 0x2C || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
           vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5 || (vk >= 0xA6 && vk <= 0xB7);
}

void push_text_events(KeyboardLayout& layout, std::string_view text, std::vector<InputRecord>& records) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        push_char(layout, c == utf8::kIllFormed ? U'\uFFFD' : c, records);
    }
}

Result<std::vector<InputRecord>> translate(const session::Command& command, const Display& display,
                                           const VirtualScreen& screen, KeyboardLayout& layout) {
    std::vector<InputRecord> out;
    if (const auto* p = std::get_if<session::Command::Pointer>(&command)) {
        if (p->x < 0 || p->y < 0 || p->x > 65535 || p->y > 65535) return fail("Invalid pointer coordinate");
        if (screen.width < 2 || screen.height < 2) return fail(capture::unavailable());
        out.push_back(pointer_record(*p, display, screen));
    } else if (const auto* k = std::get_if<session::Command::Key>(&command)) {
        if (k->scan != 0) {
            std::uint32_t flags = key_flag::scancode;
            if (k->extended) flags |= key_flag::extended;
            if (!k->down) flags |= key_flag::key_up;
            out.push_back(InputRecord::key(0, k->scan, flags));
        } else {
            const std::uint16_t ex = layout.scan_code_ex(k->code);
            std::uint32_t flags = (is_extended_key(k->code) || has_prefix(ex)) ? key_flag::extended : 0;
            if (!k->down) flags |= key_flag::key_up;
            out.push_back(InputRecord::key(k->code, static_cast<std::uint16_t>(ex & 0xFF), flags));
        }
    } else if (const auto* w = std::get_if<session::Command::Wheel>(&command)) {
        out.push_back(InputRecord::mouse(0, 0, std::clamp(w->delta, -kWheelLimit, kWheelLimit),
                                         w->horizontal ? mouse_flag::hwheel : mouse_flag::wheel));
    } else if (const auto* t = std::get_if<session::Command::Text>(&command)) {
        if (!t->keys) {
            push_text_events(layout, t->text, out);
        } else {
            const bool caps = layout.caps_lock();
            for (std::size_t at = 0; at < t->text.size();) {
                const char32_t c = utf8::next(t->text, at);
                push_layout_char(layout, caps, c == utf8::kIllFormed ? U'\uFFFD' : c, out);
            }
        }
    } else {
        return fail("Not an input command");
    }
    return out;
}

Status send_input(InputInjector& injector, const session::Command& command, const Display& display) {
    // Deliberately a success: the restart question belongs to the person at the PC.
    if (pellwin_restart::RESTART_QUESTION_OPEN.load()) return {};
    VirtualScreen screen;
    if (std::holds_alternative<session::Command::Pointer>(command)) {
        auto v = injector.virtual_screen();
        if (!v) return fail(v.error());
        screen = *v;
    }
    auto records = translate(command, display, screen, injector.layout());
    if (!records) return fail(records.error());
    if (records->empty()) return {};
    return injector.inject(*records);
}

}  // namespace native

void PressedInput::record(const session::Command& command, std::uint64_t screen) {
    screen_ = screen;
    if (const auto* k = std::get_if<session::Command::Key>(&command)) {
        const HeldKey held{k->code, k->scan, k->extended};
        if (k->down)
            keys_.insert(held);
        else
            keys_.erase(held);
    } else if (const auto* p = std::get_if<session::Command::Pointer>(&command)) {
        x_ = p->x;
        y_ = p->y;
        if (p->button != 0) {
            if (p->down)
                buttons_.insert(p->button);
            else
                buttons_.erase(p->button);
        }
    }
}

void PressedInput::release(InputInjector& injector, std::span<const Display> displays) {
    if (displays.empty()) return;
    const Display& display = screen_ < displays.size() ? displays[screen_] : displays.front();
    for (auto it = keys_.begin(); it != keys_.end();) {
        const session::Command up = session::Command::Key{.code = it->code, .down = false, .scan = it->scan,
                                                          .extended = it->extended};
        if (native::send_input(injector, up, display))
            it = keys_.erase(it);
        else
            ++it;
    }
    for (auto it = buttons_.begin(); it != buttons_.end();) {
        const session::Command up = session::Command::Pointer{.x = x_, .y = y_, .button = *it, .down = false};
        if (native::send_input(injector, up, display))
            it = buttons_.erase(it);
        else
            ++it;
    }
}

}  // namespace velmora::desktop
