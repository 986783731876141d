#include <gtest/gtest.h>

#include "engine/desktop/reach.hpp"

namespace velmora::desktop {
namespace {

TEST(DesktopReach, FromPermissionsAndNames) {
    EXPECT_EQ(reach_of(0x40 | 0x80), DesktopReach::AnyDesktop);
    EXPECT_EQ(reach_of(0x80 | 0x3), DesktopReach::WinlogonDesktop);
    EXPECT_EQ(reach_of(0x3F), DesktopReach::DefaultDesktop);
    struct Case {
        DesktopReach reach;
        const char* name;
        bool matches;
    } cases[] = {
        {DesktopReach::DefaultDesktop, "Default", true},  {DesktopReach::DefaultDesktop, "DEFAULT", true},
        {DesktopReach::DefaultDesktop, "Defaults", false}, {DesktopReach::DefaultDesktop, "Winlogon", false},
        {DesktopReach::WinlogonDesktop, "WinLogon", true}, {DesktopReach::WinlogonDesktop, "Default", false},
        {DesktopReach::AnyDesktop, "Screen-saver", true},  {DesktopReach::DefaultDesktop, "D\xC3\xA9" "fault", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_name_matches(c.reach, c.name), c.matches) << c.name;
}

class ScriptedSwitch final : public DesktopSwitch {
public:
    InputDesktop start{"Default", ":1"};
    Result<InputDesktop> current = InputDesktop{"Default", ":1"};
    Result<InputDesktop> thread_desktop() override { return start; }
    Result<InputDesktop> input_desktop() override { return current; }
};

TEST(FollowInputDesktop, ReachCheckedBeforeTheSameNameCheck) {
    ScriptedSwitch desktops;
    auto record = ThreadDesktop::start(desktops, DesktopReach::DefaultDesktop);
    ASSERT_TRUE(record);
    EXPECT_EQ(native::follow_input_desktop(desktops, *record), false);

    desktops.current = InputDesktop{"Winlogon", ":2"};
    for (int i = 0; i < 2; ++i) {
        auto r = native::follow_input_desktop(desktops, *record);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "This session's permissions do not reach the Winlogon desktop");
        EXPECT_EQ(record->desktop.name, "Default");
    }
    // The same name in other letter case matches the reach but is a different desktop.
    desktops.current = InputDesktop{"DEFAULT", ":1"};
    EXPECT_EQ(native::follow_input_desktop(desktops, *record), true);
    EXPECT_TRUE(record->owned);

    auto any = ThreadDesktop::start(desktops, DesktopReach::AnyDesktop);
    desktops.current = InputDesktop{"Winlogon", ":2"};
    EXPECT_EQ(native::follow_input_desktop(desktops, *any), true);
    EXPECT_EQ(any->desktop, (InputDesktop{"Winlogon", ":2"}));
    desktops.current = InputDesktop{"Default", ":1"};
    EXPECT_EQ(native::follow_input_desktop(desktops, *any), true);
    EXPECT_EQ(native::follow_input_desktop(desktops, *any), false);
    // The user's desktop of another display server is another desktop.
    desktops.current = InputDesktop{"Default", ":3"};
    EXPECT_EQ(native::follow_input_desktop(desktops, *any), true);

    desktops.current = fail("The input desktop file cannot be read");
    EXPECT_EQ(native::follow_input_desktop(desktops, *any).error().message(), "The input desktop file cannot be read");
}

}  // namespace
}  // namespace velmora::desktop
