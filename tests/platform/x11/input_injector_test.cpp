// Injected input as a client window on a real X server receives it: pointer,
// buttons, wheel, keys by scan code and by virtual key, Unicode typing and
// layout typing on the US and German layouts, with Caps Lock.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "engine/desktop/input.hpp"
#include "platform/x11/input_injector.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/x11/client_window.hpp"

#define Status int  // Xlib's, taken away by the client window's header
#include <X11/XKBlib.h>
#undef Status
#include <X11/keysym.h>

namespace velmora::platform::x11 {
namespace {

using session::Command;
using testing::ClientWindow;

class XTestInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        auto server = testing::start_xvfb(dir_->path(), display_);
        ASSERT_TRUE(server) << server.error().chain();
        server_ = new testing::Daemon(std::move(*server));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override {
        window_ = std::make_unique<ClientWindow>(display_);
        auto injector = XTestInjector::open(display_);
        ASSERT_TRUE(injector) << injector.error().chain();
        injector_ = std::move(*injector);
    }
    void send(const Command& c) {
        auto done = desktop::native::send_input(*injector_, c, screen_);
        ASSERT_TRUE(done) << done.error().chain();
    }
    void layout(const std::string& name) {
        ASSERT_EQ(testing::run_program({"/usr/bin/setxkbmap", "-display", display_, name}, {"PATH=/usr/bin:/bin"})
                      .value_or(-1),
                  0);
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::Daemon* server_ = nullptr;
    static inline std::string display_;
    const desktop::Display screen_{"Screen 1", 0, 0, 640, 480};
    std::unique_ptr<ClientWindow> window_;
    std::unique_ptr<XTestInjector> injector_;
};

TEST_F(XTestInjection, PointerButtonsAndWheel) {
    using E = ClientWindow::Event;
    send(Command::Pointer{65535, 65535, 0, false});
    send(Command::Pointer{0, 0, 1, true});
    send(Command::Pointer{32768, 0, 1, false});
    send(Command::Pointer{0, 0, 5, true});
    send(Command::Pointer{0, 0, 5, false});
    send(Command::Wheel{240, false});
    send(Command::Wheel{-60, true});
    send(Command::Wheel{-60, true});
    // 32768 of 65535 across 640 pixels is pixel 319 (truncated).
    EXPECT_EQ(window_->take(13),
              (std::vector<E>{{MotionNotify, 0, 639, 479, 0}, {MotionNotify, 0, 0, 0, 0}, {ButtonPress, 1, 0, 0, 0},
                              {MotionNotify, 0, 319, 0, 0}, {ButtonRelease, 1, 0, 0, 0}, {MotionNotify, 0, 0, 0, 0},
                              {ButtonPress, 9, 0, 0, 0}, {ButtonRelease, 9, 0, 0, 0}, {ButtonPress, 4, 0, 0, 0},
                              {ButtonRelease, 4, 0, 0, 0}, {ButtonPress, 4, 0, 0, 0}, {ButtonRelease, 4, 0, 0, 0},
                              {ButtonPress, 6, 0, 0, 0}}));
}

TEST_F(XTestInjection, KeysByScanCodeAndVirtualKey) {
    send(Command::Key{.code = 0x41, .down = true, .scan = 0x1E});
    send(Command::Key{.code = 0x41, .down = false, .scan = 0x1E});
    send(Command::Key{.code = 0x27, .down = true});
    send(Command::Key{.code = 0x27, .down = false});
    send(Command::Key{.code = 0x11, .down = true, .scan = 0x1D, .extended = true});
    send(Command::Key{.code = 0x11, .down = false, .scan = 0x1D, .extended = true});
    const auto events = window_->take(6);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].keysym, XK_a);
    EXPECT_EQ(events[2].keysym, XK_Right);
    EXPECT_EQ(events[4].keysym, XK_Control_R);
    EXPECT_EQ(events[1].type, KeyRelease);
}

TEST_F(XTestInjection, TypingOnTheUsLayoutWithCapsLock) {
    layout("us");
    send(Command::Text{"!a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false});
    EXPECT_EQ(window_->typed(5), (std::vector<KeySym>{XK_exclam, XK_a, XK_eacute, XK_EuroSign, 0x0101F600}));
    // Layout typing: "!" is Shift with the 1 key.
    send(Command::Text{"!", true});
    const auto events = window_->take(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].keysym, XK_Shift_L);
    EXPECT_EQ(events[1].keysym, XK_exclam);
    EXPECT_EQ(events[1].detail, 10u);  // evdev KEY_1 + 8

    // With Caps Lock on, "a" is typed with Shift; Unicode typing is not changed by it.
    send(Command::Key{.code = 0x14, .down = true});
    send(Command::Key{.code = 0x14, .down = false});
    window_->drain();
    send(Command::Text{"aA", true});
    const auto caps = window_->take(6);
    ASSERT_EQ(caps.size(), 6u);
    // "a" is Shift with the A key, "A" the A key alone.
    EXPECT_EQ(caps[0].keysym, XK_Shift_L);
    EXPECT_EQ(caps[1].keysym, XK_a);
    EXPECT_EQ(caps[4].keysym, XK_A);
    EXPECT_EQ(caps[4].detail, 38u);
    send(Command::Text{"b", false});
    EXPECT_EQ(window_->typed(1), (std::vector<KeySym>{XK_b}));
    send(Command::Key{.code = 0x14, .down = true});
    send(Command::Key{.code = 0x14, .down = false});
    window_->drain();
}

TEST_F(XTestInjection, TypingOnTheGermanLayout) {
    layout("de");
    // The euro sign is AltGr with E; "z" sits where the US layout has "y".
    send(Command::Text{"\xE2\x82\xAC" "z", true});
    const auto events = window_->take(8);
    std::vector<std::pair<unsigned, KeySym>> presses;
    for (const auto& e : events)
        if (e.type == KeyPress) presses.emplace_back(e.detail, e.keysym);
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_EQ(presses[0].second, XK_Control_L);
    EXPECT_EQ(presses[1].first, 108u);  // right Alt's place, AltGr on this layout
    EXPECT_EQ(presses[2], (std::pair<unsigned, KeySym>{26, XK_EuroSign}));
    EXPECT_EQ(presses[3], (std::pair<unsigned, KeySym>{29, XK_z}));
    layout("us");
}

// Keys down on the server now, by key code.
std::vector<unsigned> keys_down(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    std::vector<unsigned> down;
    for (unsigned code = 0; code < 256; ++code)
        if ((keys[code / 8] >> (code % 8)) & 1) down.push_back(code);
    return down;
}

void lock_group(const std::string& display, unsigned group) {
    Display* d = XOpenDisplay(display.c_str());
    XkbLockGroup(d, XkbUseCoreKbd, group);
    XSync(d, False);
    XCloseDisplay(d);
}

// "Привет мир" and "hello world", and the characters a client reads from key symbols: the
// Russian layout's own, Unicode ones (of keys lent to characters) and Latin-1 ones.
constexpr char kPrivet[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80";
const std::u32string kPrivetText = U"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440";
std::u32string characters(const std::vector<KeySym>& syms) {
    const std::map<KeySym, char32_t> russian = {{XK_Cyrillic_PE, U'\u041F'}, {XK_Cyrillic_er, U'\u0440'},
                                                {XK_Cyrillic_i, U'\u0438'},  {XK_Cyrillic_ve, U'\u0432'},
                                                {XK_Cyrillic_ie, U'\u0435'}, {XK_Cyrillic_te, U'\u0442'},
                                                {XK_Cyrillic_em, U'\u043C'}};
    std::u32string out;
    for (KeySym k : syms) {
        if (auto it = russian.find(k); it != russian.end())
            out.push_back(it->second);
        else if ((k & 0xFF000000) == 0x01000000)
            out.push_back(static_cast<char32_t>(k & 0xFFFFFF));
        else
            out.push_back(k <= 0xFF ? static_cast<char32_t>(k) : U'?');
    }
    return out;
}

// More characters than a few that the layout has no key for, read by a client only after all
// of them were sent: no key lent to one is lent to another before that.
TEST_F(XTestInjection, ManyCharactersTheLayoutLacksAreTypedRight) {
    layout("us");
    window_->drain();
    send(Command::Text{kPrivet, false});
    EXPECT_EQ(characters(window_->typed(10)), kPrivetText);
    send(Command::Text{"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x87", false});
    EXPECT_EQ(window_->typed(6), (std::vector<KeySym>{XK_Agrave, XK_Eacute, XK_Icircumflex, XK_Otilde, XK_Udiaeresis,
                                                      XK_Ccedilla}));
}

// With the Russian group of "us,ru" active, Latin and Russian text come out as sent, by Unicode
// input and by layout typing, also after the layout changed under keys lent on the old one.
TEST_F(XTestInjection, TypingWithAnotherGroupActive) {
    // Keys lent on the layout before are gone with it.
    layout("us");
    window_->drain();
    send(Command::Text{kPrivet, false});
    EXPECT_EQ(characters(window_->typed(10)), kPrivetText);
    ASSERT_EQ(testing::run_program({"/usr/bin/setxkbmap", "-display", display_, "-layout", "us,ru"}, {"PATH=/usr/bin:/bin"})
                  .value_or(-1),
              0);
    lock_group(display_, 1);
    window_->drain();
    for (bool by_layout : {false, true}) {
        send(Command::Text{"hello world", by_layout});
        EXPECT_EQ(characters(window_->typed(11)), U"hello world") << by_layout;
        send(Command::Text{kPrivet, by_layout});
        EXPECT_EQ(characters(window_->typed(10)), kPrivetText) << by_layout;
    }
    Display* d = XOpenDisplay(display_.c_str());
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    EXPECT_EQ(state.group, 1) << "the active group is as it was";
    lock_group(display_, 0);
    layout("us");
}

// A key sent by virtual key and held while the layout changes is released on the key it pressed.
TEST_F(XTestInjection, AKeyHeldWhileTheLayoutChangesIsReleased) {
    layout("us");
    window_->drain();
    send(Command::Key{.code = 0x5A, .down = true});
    EXPECT_EQ(keys_down(display_), (std::vector<unsigned>{52}));
    layout("de");
    send(Command::Key{.code = 0x5A, .down = false});
    EXPECT_EQ(keys_down(display_), std::vector<unsigned>{});
    window_->drain();
    // Pressed anew, it goes by the layout of now: "z" is where the US layout has "y".
    send(Command::Key{.code = 0x5A, .down = true});
    send(Command::Key{.code = 0x5A, .down = false});
    EXPECT_EQ(window_->typed(1), (std::vector<KeySym>{XK_z}));
    EXPECT_EQ(keys_down(display_), std::vector<unsigned>{});
    layout("us");
}

}  // namespace
}  // namespace velmora::platform::x11
