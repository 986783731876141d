#include "platform/x11/input_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#undef Status  // Xlib's, which hides ours

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capture/unavailable.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/root_size.hpp"

namespace velmora::platform::x11 {

using desktop::InputRecord;
namespace key_flag = desktop::key_flag;
namespace mouse_flag = desktop::mouse_flag;

namespace {

// Set-1 scan codes behind 0xE0 and their evdev codes.
constexpr std::pair<unsigned, unsigned> kExtendedScans[] = {
    {0x1C, KEY_KPENTER}, {0x1D, KEY_RIGHTCTRL}, {0x35, KEY_KPSLASH}, {0x37, KEY_SYSRQ},  {0x38, KEY_RIGHTALT},
    {0x47, KEY_HOME},    {0x48, KEY_UP},        {0x49, KEY_PAGEUP},  {0x4B, KEY_LEFT},   {0x4D, KEY_RIGHT},
    {0x4F, KEY_END},     {0x50, KEY_DOWN},      {0x51, KEY_PAGEDOWN}, {0x52, KEY_INSERT}, {0x53, KEY_DELETE},
    {0x5B, KEY_LEFTMETA}, {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE}, {0x20, KEY_MUTE},   {0x2E, KEY_VOLUMEDOWN},
    {0x30, KEY_VOLUMEUP}, {0x19, KEY_NEXTSONG}, {0x10, KEY_PREVIOUSSONG}, {0x24, KEY_STOPCD}, {0x22, KEY_PLAYPAUSE},
};
// Plain scan codes above the range where scan code and evdev code agree.
constexpr std::pair<unsigned, unsigned> kHighScans[] = {
    {0x70, KEY_KATAKANAHIRAGANA}, {0x73, KEY_RO}, {0x79, KEY_HENKAN}, {0x7B, KEY_MUHENKAN}, {0x7D, KEY_YEN},
};

// Virtual keys and the evdev code at their place on a US keyboard.
constexpr std::pair<unsigned, unsigned> kVirtualKeys[] = {
    {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB}, {0x0C, KEY_KP5}, {0x0D, KEY_ENTER}, {0x10, KEY_LEFTSHIFT},
    {0x11, KEY_LEFTCTRL}, {0x12, KEY_LEFTALT}, {0x13, KEY_PAUSE}, {0x14, KEY_CAPSLOCK}, {0x1B, KEY_ESC},
    {0x20, KEY_SPACE}, {0x21, KEY_PAGEUP}, {0x22, KEY_PAGEDOWN}, {0x23, KEY_END}, {0x24, KEY_HOME},
    {0x25, KEY_LEFT}, {0x26, KEY_UP}, {0x27, KEY_RIGHT}, {0x28, KEY_DOWN}, {0x2C, KEY_SYSRQ}, {0x2D, KEY_INSERT},
    {0x2E, KEY_DELETE}, {0x30, KEY_0}, {0x31, KEY_1}, {0x32, KEY_2}, {0x33, KEY_3}, {0x34, KEY_4}, {0x35, KEY_5},
    {0x36, KEY_6}, {0x37, KEY_7}, {0x38, KEY_8}, {0x39, KEY_9}, {0x41, KEY_A}, {0x42, KEY_B}, {0x43, KEY_C},
    {0x44, KEY_D}, {0x45, KEY_E}, {0x46, KEY_F}, {0x47, KEY_G}, {0x48, KEY_H}, {0x49, KEY_I}, {0x4A, KEY_J},
    {0x4B, KEY_K}, {0x4C, KEY_L}, {0x4D, KEY_M}, {0x4E, KEY_N}, {0x4F, KEY_O}, {0x50, KEY_P}, {0x51, KEY_Q},
    {0x52, KEY_R}, {0x53, KEY_S}, {0x54, KEY_T}, {0x55, KEY_U}, {0x56, KEY_V}, {0x57, KEY_W}, {0x58, KEY_X},
    {0x59, KEY_Y}, {0x5A, KEY_Z}, {0x5B, KEY_LEFTMETA}, {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},
    {0x60, KEY_KP0}, {0x61, KEY_KP1}, {0x62, KEY_KP2}, {0x63, KEY_KP3}, {0x64, KEY_KP4}, {0x65, KEY_KP5},
    {0x66, KEY_KP6}, {0x67, KEY_KP7}, {0x68, KEY_KP8}, {0x69, KEY_KP9}, {0x6A, KEY_KPASTERISK}, {0x6B, KEY_KPPLUS},
    {0x6D, KEY_KPMINUS}, {0x6E, KEY_KPDOT}, {0x6F, KEY_KPSLASH}, {0x70, KEY_F1}, {0x71, KEY_F2}, {0x72, KEY_F3},
    {0x73, KEY_F4}, {0x74, KEY_F5}, {0x75, KEY_F6}, {0x76, KEY_F7}, {0x77, KEY_F8}, {0x78, KEY_F9},
    {0x79, KEY_F10}, {0x7A, KEY_F11}, {0x7B, KEY_F12}, {0x90, KEY_NUMLOCK}, {0x91, KEY_SCROLLLOCK},
    {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT}, {0xA2, KEY_LEFTCTRL}, {0xA3, KEY_RIGHTCTRL},
    {0xA4, KEY_LEFTALT}, {0xA5, KEY_RIGHTALT}, {0xAD, KEY_MUTE}, {0xAE, KEY_VOLUMEDOWN}, {0xAF, KEY_VOLUMEUP},
    {0xB0, KEY_NEXTSONG}, {0xB1, KEY_PREVIOUSSONG}, {0xB2, KEY_STOPCD}, {0xB3, KEY_PLAYPAUSE},
    {0xBA, KEY_SEMICOLON}, {0xBB, KEY_EQUAL}, {0xBC, KEY_COMMA}, {0xBD, KEY_MINUS}, {0xBE, KEY_DOT},
    {0xBF, KEY_SLASH}, {0xC0, KEY_GRAVE}, {0xDB, KEY_LEFTBRACE}, {0xDC, KEY_BACKSLASH}, {0xDD, KEY_RIGHTBRACE},
    {0xDE, KEY_APOSTROPHE}, {0xE2, KEY_102ND},
};

constexpr unsigned kEvdevOffset = 8;
// How long a client is given to read a lent key's press before the key is lent to another symbol.
constexpr auto kSettle = std::chrono::milliseconds(100);

bool letter_or_digit(unsigned vk) { return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A); }

// The keysym of a UTF-16 unit outside the surrogates.
KeySym keysym_of(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    if (c == 0x20AC) return XK_EuroSign;
    return 0x01000000 | c;
}

std::optional<char32_t> character_of(KeySym k) {
    if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<char32_t>(k);
    if (k == XK_EuroSign) return U'\u20AC';
    if ((k & 0xFF000000) == 0x01000000) return static_cast<char32_t>(k & 0x00FFFFFF);
    return std::nullopt;
}

}  // namespace

unsigned evdev_of_scan(unsigned scan, bool extended) noexcept {
    if (extended) {
        for (auto [s, e] : kExtendedScans)
            if (s == scan) return e;
        return 0;
    }
    if (scan >= 1 && scan <= 0x58) return scan;
    for (auto [s, e] : kHighScans)
        if (s == scan) return e;
    return 0;
}

unsigned scan_of_evdev(unsigned evdev) noexcept {
    for (auto [s, e] : kExtendedScans)
        if (e == evdev) return 0xE000 | s;
    if (evdev >= 1 && evdev <= 0x58) return evdev;
    for (auto [s, e] : kHighScans)
        if (e == evdev) return s;
    return 0;
}

unsigned evdev_of_virtual_key(unsigned vk) noexcept {
    for (auto [v, e] : kVirtualKeys)
        if (v == vk) return e;
    return 0;
}

struct XTestInjector::Impl final : desktop::KeyboardLayout {
    Connection connection;
    XkbDescPtr xkb = nullptr;
    unsigned level3_mask = 0;
    int wheel_rest[2] = {0, 0};  // vertical, horizontal: wheel units not yet sent as a click
    std::map<char16_t, std::pair<KeyCode, bool>> typed;  // Unicode unit held down: its key and Shift
    std::map<unsigned, KeyCode> held_vk;  // virtual key held down: the key it pressed
    char16_t high_surrogate = 0;
    std::vector<KeyCode> spare;  // key codes without symbols, for characters no key gives
    std::map<KeyCode, KeySym> lent;
    // When each spare was last pressed, and which were pressed since the last sync: a client
    // reads a key's symbol from the mapping it fetches when it gets to the event, so a spare is
    // lent anew only once its last press has had time to be read.
    std::map<KeyCode, std::chrono::steady_clock::time_point> pressed_at;
    std::set<KeyCode> unsynced;

    explicit Impl(Connection c) : connection(std::move(c)) {}
    ~Impl() override {
        Display* d = connection.get();
        if (!connection.broken()) {
            for (auto& [code, sym] : lent) {
                KeySym none[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(d, code, 2, none, 1);
            }
            XSync(d, False);
        }
        if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    }

    Display* display() const { return connection.get(); }
    int xkb_event = 0;

    std::pair<int, int> root{0, 0};  // the root window's size, kept by its configure events

    // Takes in keyboard mapping changes and screen size changes made since the last batch.
    void follow_mapping() {
        bool changed = false;
        while (XPending(display()) > 0) {
            XEvent e;
            XNextEvent(display(), &e);
            if (e.type == ConfigureNotify && e.xconfigure.window == DefaultRootWindow(display())) {
                root = {e.xconfigure.width, e.xconfigure.height};
            } else if (e.type == xkb_event) {
                XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&e));
                changed = true;
            } else if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                changed = true;
            }
        }
        if (changed) refresh_map();
    }

    void refresh_map() {
        if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
        xkb = XkbGetMap(display(), XkbAllClientInfoMask, XkbUseCoreKbd);
        level3_mask = XkbKeysymToModifiers(display(), XK_ISO_Level3_Shift);
        if (level3_mask == 0) level3_mask = Mod5Mask;
        find_spares();
    }

    // A new keymap (another layout) drops what was lent and may use other key codes: a key
    // still lends only while it gives its symbol, and every key code without one can be lent.
    void find_spares() {
        spare.clear();
        if (xkb == nullptr || xkb->map == nullptr) return;
        std::erase_if(lent, [&](const auto& l) {
            return XkbKeyNumSyms(xkb, l.first) == 0 || XkbKeySymEntry(xkb, l.first, 0, 0) != l.second;
        });
        for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code)
            if (XkbKeyNumSyms(xkb, code) == 0 || lent.contains(static_cast<KeyCode>(code)))
                spare.push_back(static_cast<KeyCode>(code));
    }

    XkbStateRec state() {
        XkbStateRec s{};
        XkbGetState(display(), XkbUseCoreKbd, &s);
        return s;
    }

    KeyCode keycode_of_evdev(unsigned evdev) const {
        return evdev == 0 ? 0 : static_cast<KeyCode>(evdev + kEvdevOffset);
    }

    KeyCode keycode_of_vk(unsigned vk) {
        if (letter_or_digit(vk)) {
            const KeySym sym = (vk >= 0x41) ? XK_a + (vk - 0x41) : XK_0 + (vk - 0x30);
            if (KeyCode code = XKeysymToKeycode(display(), sym); code != 0) return code;
        }
        return keycode_of_evdev(evdev_of_virtual_key(vk));
    }

    unsigned vk_of_keycode(KeyCode code, int group) {
        const KeySym base = XkbKeycodeToKeysym(display(), code, group, 0);
        if (base >= XK_a && base <= XK_z) return 0x41 + static_cast<unsigned>(base - XK_a);
        if (base >= XK_A && base <= XK_Z) return 0x41 + static_cast<unsigned>(base - XK_A);
        if (base >= XK_0 && base <= XK_9) return 0x30 + static_cast<unsigned>(base - XK_0);
        const unsigned evdev = code - kEvdevOffset;
        for (auto [v, e] : kVirtualKeys)
            if (e == evdev && !letter_or_digit(v)) return v;
        return 0;
    }

    KeySym translate(KeyCode code, unsigned mods) { return translate_in(code, mods, state().group); }

    KeySym translate_in(KeyCode code, unsigned mods, int group) {
        if (xkb == nullptr) refresh_map();
        unsigned used = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb, code, mods | (static_cast<unsigned>(group) << 13), &used, &sym)) return NoSymbol;
        return sym;
    }

    // KeyboardLayout
    std::uint16_t scan_code_ex(std::uint16_t vk) override {
        const KeyCode code = keycode_of_vk(vk);
        return code == 0 ? 0 : static_cast<std::uint16_t>(scan_of_evdev(code - kEvdevOffset));
    }
    std::uint16_t key_for(char16_t unit) override {
        const KeySym want = keysym_of(unit);
        const int group = state().group;
        constexpr std::uint8_t kStates[4] = {0, 1, 6, 7};
        int min = 0, max = 0;
        XDisplayKeycodes(display(), &min, &max);
        for (int level = 0; level < 4; ++level)
            for (int code = min; code <= max; ++code)
                if (XkbKeycodeToKeysym(display(), static_cast<KeyCode>(code), group, level) == want) {
                    const unsigned vk = vk_of_keycode(static_cast<KeyCode>(code), group);
                    if (vk != 0) return static_cast<std::uint16_t>(kStates[level] << 8 | vk);
                }
        return 0xFFFF;
    }
    std::optional<char16_t> character(std::uint16_t vk, bool shift, bool altgr, bool caps) override {
        const KeyCode code = keycode_of_vk(vk);
        if (code == 0) return std::nullopt;
        const unsigned mods = (shift ? ShiftMask : 0) | (caps ? LockMask : 0) | (altgr ? level3_mask : 0);
        const auto c = character_of(translate(code, mods));
        if (!c || *c > 0xFFFF) return std::nullopt;
        return static_cast<char16_t>(*c);
    }
    bool caps_lock() override { return (state().locked_mods & LockMask) != 0; }

    struct Placed {
        KeyCode code = 0;
        bool shift = false;
        int group = 0;
    };

    // The key, Shift and group that give `sym` in the present lock state, the active group
    // first; nothing when no key of any group gives it.
    std::optional<Placed> placed(KeySym sym) {
        if (xkb == nullptr) refresh_map();
        const XkbStateRec now = state();
        const unsigned locked = now.locked_mods & (LockMask | Mod2Mask);
        int groups = 1;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            groups = std::max<int>(groups, XkbKeyNumGroups(xkb, code));
        for (int step = 0; step < groups; ++step) {
            const int group = (now.group + step) % groups;
            for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                const auto k = static_cast<KeyCode>(code);
                if (lent.contains(k) || (step > 0 && XkbKeyNumGroups(xkb, code) <= group)) continue;
                if (translate_in(k, locked, group) == sym) return Placed{k, false, group};
                if (translate_in(k, locked | ShiftMask, group) == sym) return Placed{k, true, group};
            }
        }
        return std::nullopt;
    }

    // A spare key lent to `sym`: one lent to it already, else the one pressed longest ago that
    // is not held. One pressed so recently that a client may not have read its press yet is
    // lent anew only after a sync and a pause.
    KeyCode lend(KeySym sym) {
        for (auto& [code, lent_sym] : lent)
            if (lent_sym == sym) return code;
        std::optional<KeyCode> pick;
        for (KeyCode code : spare) {
            if (std::any_of(typed.begin(), typed.end(), [&](const auto& t) { return t.second.first == code; })) continue;
            if (!pick || pressed_at[code] < pressed_at[*pick]) pick = code;
        }
        if (!pick) return 0;
        const auto settled = pressed_at[*pick] + kSettle;
        if (unsynced.contains(*pick) || std::chrono::steady_clock::now() < settled) {
            XSync(display(), False);
            unsynced.clear();
            std::this_thread::sleep_until(settled);
        }
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(display(), *pick, 2, both, 1);
        XSync(display(), False);
        lent[*pick] = sym;
        refresh_map();
        return *pick;
    }

    void key(KeyCode code, bool down) {
        if (code != 0) XTestFakeKeyEvent(display(), code, down ? True : False, CurrentTime);
    }

    void unicode(const InputRecord& r) {
        const bool up = (r.flags & key_flag::key_up) != 0;
        const char16_t unit = static_cast<char16_t>(r.scan);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!up) high_surrogate = unit;
            return;  // the character goes with its low surrogate
        }
        char32_t c = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high_surrogate == 0) return;
            c = 0x10000 + ((char32_t{high_surrogate} - 0xD800) << 10) + (unit - 0xDC00);
        }
        const KeyCode shift = XKeysymToKeycode(display(), XK_Shift_L);
        if (!up) {
            const KeySym sym = keysym_of(c);
            const int group = state().group;
            Placed at{0, false, group};
            if (auto p = placed(sym)) {
                at = *p;
            } else {
                at.code = lend(sym);
                pressed_at[at.code] = std::chrono::steady_clock::now();
                unsynced.insert(at.code);
            }
            // Another group's key is typed with that group locked for its press.
            if (at.group != group) XkbLockGroup(display(), XkbUseCoreKbd, static_cast<unsigned>(at.group));
            if (at.shift) key(shift, true);
            key(at.code, true);
            if (at.group != group) XkbLockGroup(display(), XkbUseCoreKbd, static_cast<unsigned>(group));
            typed[unit] = {at.code, at.shift};
            return;
        }
        if (unit >= 0xDC00) high_surrogate = 0;
        auto it = typed.find(unit);
        if (it == typed.end()) return;
        key(it->second.first, false);
        if (it->second.second) key(shift, false);
        typed.erase(it);
    }

    // A key by virtual key: released on the key it pressed, whatever the layout became meanwhile.
    void virtual_key(unsigned vk, bool down) {
        if (down) {
            auto [it, fresh] = held_vk.try_emplace(vk, keycode_of_vk(vk));
            key(it->second, true);
            return;
        }
        auto it = held_vk.find(vk);
        const KeyCode code = it != held_vk.end() ? it->second : keycode_of_vk(vk);
        if (it != held_vk.end()) held_vk.erase(it);
        key(code, false);
    }

    void button(unsigned b, bool down) { XTestFakeButtonEvent(display(), b, down ? True : False, CurrentTime); }

    void wheel(int axis, std::int32_t delta) {
        // Clicks of 120 units; what is left waits for the next turn the same way.
        int& rest = wheel_rest[axis];
        if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
        rest += delta;
        const unsigned forward = axis == 0 ? 4 : 7, back = axis == 0 ? 5 : 6;
        while (rest >= 120 || rest <= -120) {
            const unsigned b = rest > 0 ? forward : back;
            button(b, true);
            button(b, false);
            rest += rest > 0 ? -120 : 120;
        }
    }

    void mouse(const InputRecord& r, const desktop::VirtualScreen& v) {
        if ((r.flags & mouse_flag::wheel) != 0) return wheel(0, r.mouse_data);
        if ((r.flags & mouse_flag::hwheel) != 0) return wheel(1, r.mouse_data);
        if ((r.flags & mouse_flag::move) != 0 && (r.flags & mouse_flag::absolute) != 0) {
            // The inverse of the normalisation: the pixel whose normalised value this is.
            const auto px = v.left + static_cast<int>((std::int64_t{r.dx} * (v.width - 1) + 65534) / 65535);
            const auto py = v.top + static_cast<int>((std::int64_t{r.dy} * (v.height - 1) + 65534) / 65535);
            XTestFakeMotionEvent(display(), -1, px, py, CurrentTime);
        }
        constexpr std::pair<std::uint32_t, unsigned> kButtons[] = {
            {mouse_flag::left_down, 1},   {mouse_flag::left_up, 1},    {mouse_flag::right_down, 3},
            {mouse_flag::right_up, 3},    {mouse_flag::middle_down, 2}, {mouse_flag::middle_up, 2}};
        for (std::size_t i = 0; i < std::size(kButtons); ++i)
            if ((r.flags & kButtons[i].first) != 0) button(kButtons[i].second, i % 2 == 0);
        if ((r.flags & (mouse_flag::x_down | mouse_flag::x_up)) != 0)
            button(r.mouse_data == 2 ? 9 : 8, (r.flags & mouse_flag::x_down) != 0);
    }
};

Result<std::unique_ptr<XTestInjector>> XTestInjector::open(const std::string& display) {
    auto connection = Connection::open(display);
    if (!connection) return fail(connection.error());
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->get(), &event, &error, &major, &minor))
        return fail("The X server " + connection->name() + " cannot take injected input (no XTest)");
    int opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(connection->get(), &opcode, &event, &error, &xkb_major, &xkb_minor))
        return fail("The X server " + connection->name() + " has no keyboard extension (XKB)");
    auto impl = std::make_unique<Impl>(std::move(*connection));
    impl->xkb_event = event;
    XkbSelectEvents(impl->display(), XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    impl->refresh_map();
    // The size is read once here and then kept from the root's configure events: no round trip per move.
    XSelectInput(impl->display(), DefaultRootWindow(impl->display()), StructureNotifyMask);
    impl->root = root_size(impl->display());
    return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(impl)));
}

XTestInjector::XTestInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestInjector::~XTestInjector() = default;

Result<desktop::VirtualScreen> XTestInjector::virtual_screen() {
    if (impl_->connection.broken()) return fail(capture::unavailable());
    impl_->follow_mapping();
    return desktop::VirtualScreen{0, 0, impl_->root.first, impl_->root.second};
}

desktop::KeyboardLayout& XTestInjector::layout() {
    if (!impl_->connection.broken()) impl_->follow_mapping();
    return *impl_;
}

Status XTestInjector::inject(std::span<const InputRecord> records) {
    if (impl_->connection.broken()) return fail(capture::unavailable());
    Connection::Trap trap(impl_->connection);
    auto screen = virtual_screen();
    if (!screen) return fail(screen.error());
    for (const auto& r : records) {
        if (r.type == InputRecord::Type::mouse) {
            impl_->mouse(r, *screen);
            continue;
        }
        const bool down = (r.flags & key_flag::key_up) == 0;
        if ((r.flags & key_flag::unicode) != 0)
            impl_->unicode(r);
        else if ((r.flags & key_flag::scancode) != 0)
            impl_->key(impl_->keycode_of_evdev(evdev_of_scan(r.scan, (r.flags & key_flag::extended) != 0)), down);
        else
            impl_->virtual_key(r.vk, down);
    }
    const int code = trap.sync();
    impl_->unsynced.clear();
    if (impl_->connection.broken()) return fail(capture::unavailable());
    if (code != 0)
        return fail("Windows refused input (Win32 error " + std::to_string(code) +
                    "; check desktop and integrity permissions)");
    return {};
}

}  // namespace velmora::platform::x11
