// The helper's key decision as a table: each row a sequence of events (and claim changes) with
// the lines each gives and whether it is kept from this PC.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/keyboard/helper.hpp"

namespace velmora::desktop::keyboard {
namespace {

constexpr std::uint64_t kClaimed = 42, kOther = 43;

struct Mods {
    bool ctrl = false, alt = false, shift = false;
};

KeyEvent key(std::uint16_t vk, std::uint16_t scan, bool down, Mods m = {}, std::uint64_t window = kClaimed,
             bool extended = false) {
    KeyEvent e;
    e.window = window;
    e.vk = vk;
    e.scan = scan;
    e.extended = extended;
    e.down = down;
    e.ctrl = m.ctrl;
    e.alt = m.alt;
    e.shift = m.shift;
    e.foreground = true;
    return e;
}
KeyEvent win(bool down, Mods m = {}, std::uint64_t window = kClaimed) { return key(kVkLWin, 91, down, m, window, true); }
KeyEvent away(KeyEvent e) {
    e.foreground = false;
    return e;
}
KeyEvent injected(KeyEvent e) {
    e.injected = true;
    return e;
}

struct Step {
    enum class Kind { event, claim, stop } kind = Kind::event;
    KeyEvent event;
    KeyClaim claim;
    bool consumed = false;
    std::vector<std::string> lines;
};
Step on(KeyEvent e, bool consumed, std::vector<std::string> lines = {}) {
    return Step{Step::Kind::event, e, {}, consumed, std::move(lines)};
}
Step claim(std::string session, std::int64_t window, bool stage) {
    return Step{Step::Kind::claim, {}, KeyClaim{std::move(session), window, "main", stage}, false, {}};
}
Step stop(std::vector<std::string> lines) { return Step{Step::Kind::stop, {}, {}, false, std::move(lines)}; }

struct Row {
    const char* name;
    std::vector<Step> steps;
};

constexpr Mods kAlt{false, true, false};
constexpr Mods kCtrl{true, false, false};
constexpr Mods kShift{false, false, true};
constexpr Mods kCtrlAlt{true, true, false};

const std::vector<Row> kRows = {
    {"alt tab with stage: only tab goes, both ways",
     {claim("s1", 42, true), on(key(kVkLMenu, 56, true), false), on(key(kVkTab, 15, true, kAlt), true, {"key\ts1\t9\t15\t0\t1"}),
      on(key(kVkTab, 15, false, kAlt), true, {"key\ts1\t9\t15\t0\t0"}), on(key(kVkLMenu, 56, false, kAlt), false)}},
    {"alt tab without stage: the held alt goes first, its key-up is written and passes",
     {claim("s1", 42, false), on(key(kVkLMenu, 56, true), false),
      on(key(kVkTab, 15, true, kAlt), true, {"key\ts1\t164\t56\t0\t1", "key\ts1\t9\t15\t0\t1"}),
      on(key(kVkTab, 15, false, kAlt), true, {"key\ts1\t9\t15\t0\t0"}),
      on(key(kVkLMenu, 56, false, kAlt), false, {"key\ts1\t164\t56\t0\t0"})}},
    {"stage false reports ctrl, alt and shift in that order, once",
     {claim("s1", 42, false),
      on(win(true, {true, true, true}), true,
         {"key\ts1\t162\t29\t0\t1", "key\ts1\t164\t56\t0\t1", "key\ts1\t160\t42\t0\t1", "key\ts1\t91\t91\t1\t1"}),
      on(key('D', 32, true, {true, true, true}), true, {"key\ts1\t68\t32\t0\t1"})}},
    {"right shift released while a synthetic left shift is held matches by family",
     {claim("s1", 42, false), on(win(true, kShift), true, {"key\ts1\t160\t42\t0\t1", "key\ts1\t91\t91\t1\t1"}),
      on(key(kVkRShift, 54, false, kShift), false, {"key\ts1\t161\t54\t0\t0"})}},
    {"auto-repeat writes every repeat and keeps one entry",
     {claim("s1", 42, true), on(win(true), true, {"key\ts1\t91\t91\t1\t1"}), on(win(true), true, {"key\ts1\t91\t91\t1\t1"}),
      on(win(true), true, {"key\ts1\t91\t91\t1\t1"}), on(win(false), true, {"key\ts1\t91\t91\t1\t0"}),
      on(key('D', 32, true), false)}},
    {"windows key without a claim in a Viewer window is missed and passes; its key-up says nothing",
     {on(win(true), false, {"missed\tno session had the keyboard"}), on(win(false), false)}},
    {"windows key without a claim in another program's window gives nothing",
     {on(away(win(true)), false), on(away(win(false)), false)}},
    {"windows key while another Viewer window holds the claim",
     {claim("s1", 42, true), on(win(true, {}, kOther), false, {"missed\tthe keyboard belonged to another Viewer window"}),
      on(away(win(true, {}, kOther)), false), on(win(false, {}, kOther), false)}},
    {"ctrl alt end in the claiming window is one sas line, both events kept",
     {claim("s1", 42, false), on(key(kVkEnd, 79, true, kCtrlAlt, kClaimed, true), true, {"sas\ts1\tmain"}),
      on(key(kVkEnd, 79, false, kCtrlAlt, kClaimed, true), true)}},
    {"ctrl alt end in another window passes",
     {claim("s1", 42, false), on(key(kVkEnd, 79, true, kCtrlAlt, kOther, true), false)}},
    {"win d: d is captured while the windows key is held",
     {claim("s1", 42, true), on(win(true), true, {"key\ts1\t91\t91\t1\t1"}), on(key('D', 32, true), true, {"key\ts1\t68\t32\t0\t1"}),
      on(key('D', 32, false), true, {"key\ts1\t68\t32\t0\t0"}), on(win(false), true, {"key\ts1\t91\t91\t1\t0"}),
      on(key('D', 32, true), false)}},
    {"the capture set",
     {claim("s1", 42, true), on(key(kVkSnapshot, 55, true, {}, kClaimed, true), true, {"key\ts1\t44\t55\t1\t1"}),
      on(key(kVkEscape, 1, true, kAlt), true, {"key\ts1\t27\t1\t0\t1"}),
      on(key(kVkSpace, 57, true, kAlt), true, {"key\ts1\t32\t57\t0\t1"}),
      on(key(kVkF4, 62, true, kAlt), true, {"key\ts1\t115\t62\t0\t1"}),
      on(key(kVkEscape, 1, true, kCtrl), true, {"key\ts1\t27\t1\t0\t1"}),
      on(key(kVkRWin, 92, true, {}, kClaimed, true), true, {"key\ts1\t92\t92\t1\t1"})}},
    {"keys outside the capture set reach the claiming window",
     {claim("s1", 42, true), on(key('A', 30, true), false), on(key(kVkEscape, 1, true), false),
      on(key(kVkTab, 15, true, kCtrl), false), on(key(kVkF4, 62, true, kCtrl), false), on(key('A', 30, false), false)}},
    {"a key in another window than the claiming one passes without a line",
     {claim("s1", 42, true), on(key(kVkTab, 15, true, kAlt, kOther), false), on(key(kVkSnapshot, 55, true, {}, kOther), false)}},
    {"a captured key-up with no held key is written and kept",
     {claim("s1", 42, true), on(key(kVkTab, 15, false, kAlt), true, {"key\ts1\t9\t15\t0\t0"})}},
    {"injected events are decided like typed ones",
     {claim("s1", 42, true), on(injected(key(kVkTab, 15, true, kAlt)), true, {"key\ts1\t9\t15\t0\t1"}),
      on(injected(key('A', 30, true)), false)}},
    {"a held key's key-up goes to its own session whatever the claim is now",
     {claim("s1", 42, true), on(win(true), true, {"key\ts1\t91\t91\t1\t1"}), claim("s2", 43, true),
      on(win(false, {}, kOther), true, {"key\ts1\t91\t91\t1\t0"})}},
    {"stop hands back every held key oldest first, each to its session, then keys pass",
     {claim("s1", 42, false), on(key(kVkTab, 15, true, kAlt), true, {"key\ts1\t164\t56\t0\t1", "key\ts1\t9\t15\t0\t1"}),
      claim("s2", 42, true), on(win(true), true, {"key\ts2\t91\t91\t1\t1"}),
      stop({"key\ts1\t164\t56\t0\t0", "key\ts1\t9\t15\t0\t0", "key\ts2\t91\t91\t1\t0"}),
      on(key(kVkTab, 15, false, kAlt), false), on(win(false), false)}},
};

TEST(KeyDecision, EveryRow) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        HookState state;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = row.steps[i];
            std::vector<std::string> lines;
            switch (s.kind) {
                case Step::Kind::claim:
                    state.claim = s.claim;
                    continue;
                case Step::Kind::stop:
                    for (const QueuedKey& k : take_queued_keys(state)) lines.push_back(key_line(k.session, k.event));
                    EXPECT_FALSE(state.claim);
                    break;
                case Step::Kind::event:
                    EXPECT_EQ(decide_key(state, s.event, lines), s.consumed);
                    break;
            }
            EXPECT_EQ(lines, s.lines);
        }
    }
}

TEST(KeyDecision, SameKeyByFamily) {
    EXPECT_TRUE(same_key(kVkShift, kVkRShift));
    EXPECT_TRUE(same_key(kVkLControl, kVkRControl));
    EXPECT_TRUE(same_key(kVkMenu, kVkLMenu));
    EXPECT_FALSE(same_key(kVkLShift, kVkLControl));
    EXPECT_FALSE(same_key(kVkLWin, kVkRWin));
    EXPECT_TRUE(same_key('A', 'A'));
}

TEST(KeyDecision, TheHandlerPassesEverythingUntilItsStateIsFilled) {
    OutputChannel out;
    KeyHandler handler(out);
    HelperCommand c;
    c.kind = HelperCommand::Kind::claim;
    c.claim = KeyClaim{"s1", 42, "main", true};
    EXPECT_TRUE(handler.apply(c).empty());
    EXPECT_FALSE(handler.on_key_event(win(true)));
    handler.fill();
    handler.apply(c);
    EXPECT_TRUE(handler.on_key_event(win(true)));
    out.close();
    EXPECT_EQ(out.next(), "key\ts1\t91\t91\t1\t1");
    EXPECT_EQ(out.next(), std::nullopt);
}

}  // namespace
}  // namespace velmora::desktop::keyboard
