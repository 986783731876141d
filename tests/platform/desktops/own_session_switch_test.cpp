// The desktop of a program inside the person's own session: its own display, and the input
// there while no other session is shown.

#include "platform/desktops/desktop_switch.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-login.h>

#include <cstdlib>

#include "support/scoped_env.hpp"

namespace velmora::platform {
namespace {

TEST(OwnSessionDesktopSwitch, ThreadsStartOnTheProgramsOwnDisplay) {
    velmora::test::ScopedEnv display{"DISPLAY", ":41"};
    EXPECT_EQ(OwnSessionDesktopSwitch().thread_desktop(), (desktop::InputDesktop{"Default", ":41"}));
    EXPECT_EQ(OwnSessionDesktopSwitch(":7").thread_desktop(), (desktop::InputDesktop{"Default", ":7"}));
}

TEST(OwnSessionDesktopSwitch, WithoutALogindSessionTheOwnDisplayTakesTheInput) {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) >= 0) {
        std::free(session);
        GTEST_SKIP() << "this test process runs inside a logind session, whose state it cannot choose";
    }
    EXPECT_EQ(OwnSessionDesktopSwitch(":7").input_desktop(), (desktop::InputDesktop{"Default", ":7"}));
}

}  // namespace
}  // namespace velmora::platform
