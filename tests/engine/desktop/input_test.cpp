// The translation of input commands into input records, with a keyboard
// layout scripted as the US and German layouts type the characters used here.

#include <gtest/gtest.h>

#include <map>

#include "engine/capture/unavailable.hpp"
#include "engine/desktop/input.hpp"
#include "engine/pellwin_restart/question.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
using R = InputRecord;

// A layout with the keys of a few characters: (virtual key, shift state) and
// what the key gives for each Shift state (and with Caps Lock for letters).
class ScriptedLayout final : public KeyboardLayout {
public:
    struct Key {
        std::uint16_t vk;
        std::uint8_t state;
    };
    std::map<char16_t, Key> keys;
    std::map<std::uint16_t, std::uint16_t> scans = {{0x09, 0x0F}, {0x0D, 0x1C}, {0xA0, 0x2A}, {0xA2, 0x1D},
                                                    {0xA5, 0xE038}, {0x27, 0xE04D}, {0x41, 0x1E}, {0x31, 0x02},
                                                    {0x45, 0x12}};
    bool caps = false;
    // Letters follow Caps Lock; '1' gives '!' with Shift; 'E' gives the euro sign with AltGr.
    std::uint16_t scan_code_ex(std::uint16_t vk) override { return scans.contains(vk) ? scans[vk] : 0; }
    std::uint16_t key_for(char16_t unit) override {
        auto it = keys.find(unit);
        return it == keys.end() ? 0xFFFF : static_cast<std::uint16_t>(it->second.state << 8 | it->second.vk);
    }
    std::optional<char16_t> character(std::uint16_t vk, bool shift, bool altgr, bool caps_lock) override {
        if (vk == 0x41 && !altgr) return (shift != caps_lock) ? u'A' : u'a';
        if (vk == 0x31 && !altgr) return shift ? u'!' : u'1';
        if (vk == 0x45) return altgr ? std::optional<char16_t>(u'\u20AC') : ((shift != caps_lock) ? u'E' : u'e');
        return std::nullopt;  // a dead key
    }
    bool caps_lock() override { return caps; }
};

const Display kScreen{"Screen 1", 0, 0, 1920, 1080};
const VirtualScreen kDesk{0, 0, 1920, 1080};

std::vector<R> translated(const Command& c, KeyboardLayout& layout, const Display& d = kScreen,
                          const VirtualScreen& v = kDesk) {
    auto r = native::translate(c, d, v, layout);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::vector<R>{};
}

TEST(InputTranslation, PointerPositionsAndButtons) {
    ScriptedLayout layout;
    struct Case {
        Command::Pointer p;
        R record;
    } cases[] = {
        {{0, 0, 0, false}, R::mouse(0, 0, 0, 0xC001)},
        {{65535, 65535, 0, false}, R::mouse(65535, 65535, 0, 0xC001)},
        {{0, 0, 1, true}, R::mouse(0, 0, 0, 0xC003)},
        {{0, 0, 1, false}, R::mouse(0, 0, 0, 0xC005)},
        {{0, 0, 2, true}, R::mouse(0, 0, 0, 0xC009)},
        {{0, 0, 2, false}, R::mouse(0, 0, 0, 0xC011)},
        {{0, 0, 3, true}, R::mouse(0, 0, 0, 0xC021)},
        {{0, 0, 3, false}, R::mouse(0, 0, 0, 0xC041)},
        {{0, 0, 4, true}, R::mouse(0, 0, 1, 0xC081)},
        {{0, 0, 5, false}, R::mouse(0, 0, 2, 0xC101)},
        {{0, 0, 9, true}, R::mouse(0, 0, 0, 0xC001)},
    };
    for (const auto& c : cases) EXPECT_EQ(translated(c.p, layout), std::vector<R>{c.record}) << int{c.p.button};

    // The second of two displays side by side: its corners land on its first and last pixel.
    const Display right{"Screen 2", 1920, 0, 1280, 720};
    const VirtualScreen both{0, 0, 3200, 1080};
    EXPECT_EQ(translated(Command::Pointer{0, 0, 0, false}, layout, right, both)[0].dx, 1920 * 65535 / 3199);
    const R last = translated(Command::Pointer{65535, 65535, 0, false}, layout, right, both)[0];
    EXPECT_EQ(last.dx, 3199 * 65535 / 3199);
    EXPECT_EQ(last.dy, 719 * 65535 / 1079);

    auto bad = native::translate(Command::Pointer{65536, 0, 0, false}, kScreen, kDesk, layout);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid pointer coordinate");
    auto narrow = native::translate(Command::Pointer{0, 0, 0, false}, kScreen, {0, 0, 1, 1080}, layout);
    ASSERT_FALSE(narrow);
    EXPECT_TRUE(capture::is_unavailable(narrow.error()));
}

TEST(InputTranslation, KeysWheelAndOthers) {
    ScriptedLayout layout;
    // By code: the right arrow is an extended key; the scan code is the mapped value's low byte.
    EXPECT_EQ(translated(Command::Key{.code = 0x27, .down = true}, layout), (std::vector<R>{R::key(0x27, 0x4D, 0x1)}));
    EXPECT_EQ(translated(Command::Key{.code = 0x41, .down = false, .extended = true}, layout),
              (std::vector<R>{R::key(0x41, 0x1E, 0x2)}));
    // Right Alt is extended by its mapped prefix; by scan code the command's flag counts.
    EXPECT_EQ(translated(Command::Key{.code = 0xA5, .down = true}, layout), (std::vector<R>{R::key(0xA5, 0x38, 0x1)}));
    EXPECT_EQ(translated(Command::Key{.code = 0x11, .down = true, .scan = 0x1D, .extended = true}, layout),
              (std::vector<R>{R::key(0, 0x1D, 0x9)}));
    EXPECT_EQ(translated(Command::Key{.code = 0x11, .down = false, .scan = 0x1D}, layout),
              (std::vector<R>{R::key(0, 0x1D, 0xA)}));

    EXPECT_EQ(translated(Command::Wheel{5000, false}, layout), (std::vector<R>{R::mouse(0, 0, 1200, 0x0800)}));
    EXPECT_EQ(translated(Command::Wheel{-5000, true}, layout), (std::vector<R>{R::mouse(0, 0, -1200, 0x1000)}));
    EXPECT_EQ(translated(Command::Wheel{-120, false}, layout), (std::vector<R>{R::mouse(0, 0, -120, 0x0800)}));

    auto other = native::translate(Command::Chat{"hi"}, kScreen, kDesk, layout);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Not an input command");
}

TEST(InputTranslation, UnicodeTextWithLineBreaksAndSurrogates) {
    ScriptedLayout layout;
    std::vector<R> records;
    native::push_text_events(layout, "a\r\nb", records);
    EXPECT_EQ(records, (std::vector<R>{R::key(0, 'a', 4), R::key(0, 'a', 6), R::key(0x0D, 0x1C, 0),
                                       R::key(0x0D, 0x1C, 2), R::key(0x0D, 0x1C, 0), R::key(0x0D, 0x1C, 2),
                                       R::key(0, 'b', 4), R::key(0, 'b', 6)}));
    records.clear();
    native::push_text_events(layout, "\t\xF0\x9F\x98\x80", records);  // tab, U+1F600
    EXPECT_EQ(records, (std::vector<R>{R::key(0x09, 0x0F, 0), R::key(0x09, 0x0F, 2), R::key(0, 0xD83D, 4),
                                       R::key(0, 0xD83D, 6), R::key(0, 0xDE00, 4), R::key(0, 0xDE00, 6)}));
    EXPECT_EQ(translated(Command::Text{"\xF0\x9F\x98\x80", false}, layout).size(), 4u);
}

TEST(InputTranslation, LayoutTyping) {
    ScriptedLayout layout;
    layout.keys = {{u'!', {0x31, 1}}, {u'\u20AC', {0x45, 6}}, {u'a', {0x41, 0}}, {u'^', {0xDC, 0}},
                   {u'x', {0x58, 2}}};
    // "!" on a US layout: the 1 key inside left Shift.
    EXPECT_EQ(translated(Command::Text{"!", true}, layout),
              (std::vector<R>{R::key(0xA0, 0x2A, 0), R::key(0x31, 0x02, 0), R::key(0x31, 0x02, 2),
                              R::key(0xA0, 0x2A, 2)}));
    // The euro sign on a German layout: the E key inside left Control and right Alt.
    EXPECT_EQ(translated(Command::Text{"\xE2\x82\xAC", true}, layout),
              (std::vector<R>{R::key(0xA2, 0x1D, 0), R::key(0xA5, 0x38, 1), R::key(0x45, 0x12, 0),
                              R::key(0x45, 0x12, 2), R::key(0xA5, 0x38, 3), R::key(0xA2, 0x1D, 2)}));
    // A dead key, an unused shift state and a character without a key go by Unicode input.
    EXPECT_EQ(translated(Command::Text{"^x\xC3\xA9", true}, layout),
              (std::vector<R>{R::key(0, '^', 4), R::key(0, '^', 6), R::key(0, 'x', 4), R::key(0, 'x', 6),
                              R::key(0, 0xE9, 4), R::key(0, 0xE9, 6)}));
    // "a" while Caps Lock is on: the A key inside left Shift.
    layout.caps = true;
    EXPECT_EQ(translated(Command::Text{"a\n", true}, layout),
              (std::vector<R>{R::key(0xA0, 0x2A, 0), R::key(0x41, 0x1E, 0), R::key(0x41, 0x1E, 2),
                              R::key(0xA0, 0x2A, 2), R::key(0x0D, 0x1C, 0), R::key(0x0D, 0x1C, 2)}));
}

TEST(InputTranslation, ExtendedKeys) {
    for (std::uint16_t vk = 0; vk < 256; ++vk) {
        const bool expected = (vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) || vk == 0x5B ||
                              vk == 0x5C || vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 ||
                              (vk >= 0xA5 && vk <= 0xB7);
        EXPECT_EQ(native::is_extended_key(vk), expected) << vk;
    }
}

// Records what it was asked to inject, failing the batches it is told to.
class RecordingInjector final : public InputInjector {
public:
    ScriptedLayout keyboard;
    std::vector<std::vector<R>> batches;
    int failures = 0;
    Result<VirtualScreen> virtual_screen() override { return kDesk; }
    KeyboardLayout& layout() override { return keyboard; }
    Status inject(std::span<const R> records) override {
        if (failures > 0) {
            --failures;
            return fail(capture::unavailable());
        }
        batches.emplace_back(records.begin(), records.end());
        return {};
    }
};

TEST(SendInput, OneBatchPerCommandAndNothingWhileTheRestartQuestionIsOpen) {
    RecordingInjector injector;
    ASSERT_TRUE(native::send_input(injector, Command::Text{"ab", false}, kScreen));
    ASSERT_EQ(injector.batches.size(), 1u);
    EXPECT_EQ(injector.batches[0].size(), 4u);
    ASSERT_TRUE(native::send_input(injector, Command::Text{"", false}, kScreen));
    EXPECT_EQ(injector.batches.size(), 1u);

    pellwin_restart::RESTART_QUESTION_OPEN = true;
    for (const Command& c : {Command{Command::Pointer{1, 1, 1, true}}, Command{Command::Key{.code = 0x41}},
                             Command{Command::Wheel{120, false}}, Command{Command::Text{"a", true}}})
        EXPECT_TRUE(native::send_input(injector, c, kScreen));
    pellwin_restart::RESTART_QUESTION_OPEN = false;
    EXPECT_EQ(injector.batches.size(), 1u);
}

TEST(PressedInput, RecordsAndReleasesWhatIsHeld) {
    RecordingInjector injector;
    PressedInput held;
    held.record(Command::Key{.code = 0x41, .down = true}, 1);
    held.record(Command::Key{.code = 0x11, .down = true, .scan = 0x1D, .extended = true}, 1);
    held.record(Command::Key{.code = 0x41, .down = false}, 1);
    held.record(Command::Pointer{65535, 0, 2, true}, 1);
    held.record(Command::Wheel{120, false}, 1);
    EXPECT_EQ(held.keys().size(), 1u);
    EXPECT_EQ(held.buttons().size(), 1u);
    EXPECT_EQ(held.input_screen(), 1u);

    // Without displays everything stays held.
    held.release(injector, {});
    EXPECT_EQ(held.keys().size(), 1u);

    // A failed "up" keeps the key held; the button's goes out at the last position, on the first
    // display when the input screen index is stale.
    injector.failures = 1;
    const std::vector<Display> one = {kScreen};
    held.release(injector, one);
    EXPECT_EQ(held.keys().size(), 1u);
    EXPECT_TRUE(held.buttons().empty());
    ASSERT_EQ(injector.batches.size(), 1u);
    EXPECT_EQ(injector.batches[0], (std::vector<R>{R::mouse(65535, 0, 0, 0xC011)}));
    held.release(injector, one);
    EXPECT_TRUE(held.keys().empty());
    EXPECT_EQ(injector.batches[1], (std::vector<R>{R::key(0, 0x1D, 0xB)}));
}

}  // namespace
}  // namespace velmora::desktop
