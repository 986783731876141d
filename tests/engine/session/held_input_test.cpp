#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/session/held_input.hpp"
#include "poison_lock.hpp"

namespace velmora::session {
namespace {

using C = Command;

C press(std::uint16_t code, std::uint16_t scan = 0, bool extended = false) {
    return C::Key{.code = code, .down = true, .scan = scan, .extended = extended};
}
C lift(std::uint16_t code, std::uint16_t scan = 0, bool extended = false) {
    return C::Key{.code = code, .down = false, .scan = scan, .extended = extended};
}
C pointer(std::int32_t x, std::int32_t y, std::uint8_t button = 0, bool down = false) {
    return C::Pointer{.x = x, .y = y, .button = button, .down = down};
}

// A release as text: "key 65/30/e" or "button 2 at 10,20"; anything else is a fault.
std::string describe(const Command& c) {
    if (const auto* k = std::get_if<C::Key>(&c.variant())) {
        if (k->down) return "press?";
        return "key " + std::to_string(k->code) + "/" + std::to_string(k->scan) + (k->extended ? "/e" : "");
    }
    if (const auto* p = std::get_if<C::Pointer>(&c.variant())) {
        if (p->down) return "press?";
        return "button " + std::to_string(p->button) + " at " + std::to_string(p->x) + "," + std::to_string(p->y);
    }
    return "other?";
}

// The releases in the order given, each group of keys and of buttons sorted
// (their order within a group carries no meaning), keys required to come first.
std::vector<std::string> releases(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const Command& c : commands) out.push_back(describe(c));
    const auto first_button = std::ranges::find_if(out, [](const std::string& s) { return s.starts_with("button"); });
    EXPECT_TRUE(std::all_of(first_button, out.end(), [](const std::string& s) { return s.starts_with("button"); }))
        << "a key release after a button release";
    std::sort(out.begin(), first_button);
    std::sort(first_button, out.end());
    return out;
}

std::vector<std::string> releases_with_screens(const std::vector<std::pair<Command, std::uint64_t>>& answer) {
    std::vector<std::string> out;
    for (const auto& [c, screen] : answer) out.push_back(describe(c) + " on " + std::to_string(screen));
    std::sort(out.begin(), out.end());
    return out;
}

void feed(const HeldInputRecord& record, std::initializer_list<Command> commands, std::uint64_t screen = 0) {
    auto held = record->lock();
    for (const Command& c : commands) held->note(c, screen);
}

bool empty(const HeldInputRecord& record) {
    auto held = record->lock();
    return held->held_keys.empty() && held->held_buttons.empty();
}

using testing_support::poison;

TEST(HeldInput, NotesPressesAndReleases) {
    HeldInput h;
    h.note(pointer(10, 20, 1, true), 1);
    h.note(pointer(30, 40), 1);
    h.note(pointer(50, 60, 1, false), 2);
    EXPECT_TRUE(h.held_buttons.empty());
    EXPECT_EQ(std::pair(h.last_x, h.last_y), std::pair(50, 60));
    EXPECT_EQ(h.last_screen, 2u);

    // A button pressed twice is held once; a release of what is not held changes nothing.
    h.note(pointer(0, 0, 2, true), 0);
    h.note(pointer(0, 0, 2, true), 0);
    h.note(pointer(0, 0, 3, false), 0);
    EXPECT_EQ(h.held_buttons.size(), 1u);

    // A release that names the key otherwise leaves it held.
    h.note(press(65, 30), 0);
    h.note(lift(65, 0), 0);
    h.note(lift(65, 30, true), 0);
    EXPECT_EQ(h.held_keys.size(), 1u);
    EXPECT_TRUE(h.held_keys.contains(KeyIdentity{65, 30, false}));

    // Other commands only move the input screen.
    h.note(C::Text{.text = "x"}, 5);
    h.note(C::Wheel{.delta = 120}, 6);
    EXPECT_EQ(h.last_screen, 6u);
    EXPECT_EQ(std::pair(h.last_x, h.last_y), std::pair(0, 0));
    EXPECT_EQ(releases(release_events(h)), (std::vector<std::string>{"key 65/30", "button 2 at 0,0"}));
}

TEST(HeldInput, ReleaseEventsKeysFirstThenButtonsAtTheLastPosition) {
    HeldInput h;
    for (const C& c : {press(17), press(65, 30), press(91, 91, true), pointer(300, 400, 2, true)}) h.note(c, 3);
    h.note(pointer(700, 800), 3);
    EXPECT_EQ(releases(release_events(h)),
              (std::vector<std::string>{"key 17/0", "key 65/30", "key 91/91/e", "button 2 at 700,800"}));
    EXPECT_TRUE(h.held_keys.empty());
    EXPECT_TRUE(h.held_buttons.empty());
    EXPECT_EQ(std::pair(h.last_x, h.last_y), std::pair(700, 800));
    EXPECT_EQ(h.last_screen, 3u);
    EXPECT_TRUE(release_events(h).empty());
}

TEST(HeldInput, ReleaseAllOnceByTheFirstHolder) {
    HeldInputList list;
    const auto a = HeldInput::register_in(list);
    const auto b = HeldInput::register_in(list);
    const auto c = HeldInput::register_in(list);
    feed(a, {press(17), pointer(5, 6, 2, true)}, 1);
    feed(b, {press(17), press(18), pointer(7, 8, 2, true), pointer(7, 8, 3, true)}, 2);
    feed(c, {press(18)}, 4);
    EXPECT_EQ(
        releases_with_screens(release_all_held_input(list)),
        (std::vector<std::string>{"button 2 at 5,6 on 1", "button 3 at 7,8 on 2", "key 17/0 on 1", "key 18/0 on 2"}));
    EXPECT_TRUE(empty(a) && empty(b) && empty(c));
    EXPECT_TRUE(release_all_held_input(list).empty());
}

TEST(HeldInput, ReleaseOfOneViewerKeepsWhatOthersHold) {
    HeldInputList list;
    const auto a = HeldInput::register_in(list);
    const auto b = HeldInput::register_in(list);
    feed(a, {press(5), pointer(1, 2, 2, true), press(6)}, 3);
    feed(b, {pointer(9, 9, 2, true), press(6)}, 1);
    const ViewerRelease released = release_input_of(list, a);
    EXPECT_EQ(releases(released.commands), std::vector<std::string>{"key 5/0"});
    EXPECT_EQ(released.screen, 3u);
    EXPECT_TRUE(empty(a));
    {
        auto held = b->lock();
        EXPECT_TRUE(held->held_buttons.contains(2));
        EXPECT_TRUE(held->held_keys.contains(KeyIdentity{6, 0, false}));
    }
    // B leaves later and releases what is still down.
    EXPECT_EQ(releases(release_input_of(list, b).commands), (std::vector<std::string>{"key 6/0", "button 2 at 9,9"}));
}

TEST(HeldInput, ListMembershipByIdentity) {
    HeldInputList list;
    const auto a = HeldInput::register_in(list);
    const auto stranger = std::make_shared<Guarded<HeldInput>>();
    HeldInput::unregister(list, stranger);
    EXPECT_EQ(list.lock()->size(), 1u);
    list.lock()->push_back(a);  // entered twice: both entries go
    const auto b = HeldInput::register_in(list);
    HeldInput::unregister(list, a);
    ASSERT_EQ(list.lock()->size(), 1u);
    EXPECT_EQ(list.lock()->front(), b);

    // A viewer outside the list: what the listed viewers hold stays down.
    feed(stranger, {press(1)});
    feed(b, {press(1)});
    EXPECT_TRUE(release_input_of(list, stranger).commands.empty());
}

TEST(HeldInput, PoisonedLocks) {
    {
        HeldInputList list;
        poison(list);
        const auto r = HeldInput::register_in(list);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(list.lock()->size(), 0u);
        list.lock()->push_back(r);
        HeldInput::unregister(list, r);
        EXPECT_EQ(list.lock()->size(), 1u);
        feed(r, {press(1)});
        EXPECT_TRUE(release_all_held_input(list).empty());
        // A poisoned list counts as one without other viewers.
        EXPECT_EQ(releases(release_input_of(list, r).commands), std::vector<std::string>{"key 1/0"});
    }
    {
        HeldInputList list;
        const auto a = HeldInput::register_in(list);
        const auto b = HeldInput::register_in(list);
        feed(a, {press(1), press(2)}, 1);
        feed(b, {press(1)}, 2);
        poison(*a);
        // A's record is skipped: the key it shares with B is released by B.
        EXPECT_EQ(releases_with_screens(release_all_held_input(list)), std::vector<std::string>{"key 1/0 on 2"});
        const ViewerRelease none = release_input_of(list, a);
        EXPECT_TRUE(none.commands.empty());
        EXPECT_EQ(none.screen, 0u);
        feed(b, {press(2)}, 2);
        EXPECT_EQ(releases(release_input_of(list, b).commands), std::vector<std::string>{"key 2/0"});
    }
}

}  // namespace
}  // namespace velmora::session
