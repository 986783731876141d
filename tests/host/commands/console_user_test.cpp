// Who a run "as the signed-in person" runs as, over the file-backed session
// table: the person named by the account, at the PC's own screen, never root.

#include "host/commands/console_user.hpp"

#include <gtest/gtest.h>

#include "host/os/windows_target.hpp"
#include "support/process.hpp"

namespace velmora::commands {
namespace {

os::SessionRecord session(std::uint32_t id, std::uint32_t uid, bool console, bool greeter = false) {
    os::SessionRecord s;
    s.id = id;
    s.uid = uid;
    s.active = true;
    s.console = console;
    s.greeter = greeter;
    s.created_us = 1000 + id;
    s.user_name = "person-" + std::to_string(uid);
    return s;
}

class UserRunToken : public ::testing::Test {
protected:
    // The account text of the person signed in to `id` now.
    std::string account_of(std::uint32_t id) {
        auto token = os::session_user_token(sessions, id);
        EXPECT_TRUE(token) << token.error().message();
        if (!token) return {};
        auto epoch = os::sign_in_epoch(*token);
        EXPECT_TRUE(epoch);
        return std::to_string(id) + ":" + (epoch ? *epoch : std::string());
    }
    void write(const std::vector<os::SessionRecord>& records) {
        ASSERT_TRUE(os::SessionTableProvider::write(dir.path() / "sessions", records));
    }

    test::TempDir dir;
    os::SessionTableProvider sessions{dir.path() / "sessions"};
};

TEST_F(UserRunToken, ThePersonAtTheScreenAndTheRefusals) {
    write({session(2, 1000, true), session(3, 1001, false)});
    const std::string at_screen = account_of(2);
    const std::string remote = account_of(3);

    auto token = user_run_token(sessions, at_screen);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, 1000u);
    EXPECT_EQ(token->session_id, 2u);

    const RunRefusal gone = run_refusal(ConsoleRefusal::not_signed_in);
    EXPECT_EQ(user_run_token(sessions, remote).error(), run_refusal(ConsoleRefusal::remote_desktop));
    EXPECT_EQ(user_run_token(sessions, "").error(), gone);
    EXPECT_EQ(user_run_token(sessions, "2:" + std::string(64, '0')).error(), gone);  // another sign-in
    EXPECT_EQ(user_run_token(sessions, "9:" + std::string(64, '0')).error(), gone);  // no such session

    // The same person signed in again: the account's sign-in is over.
    os::SessionRecord again = session(2, 1000, true);
    again.created_us = 5555;
    write({again});
    EXPECT_EQ(user_run_token(sessions, at_screen).error(), gone);

    // Root at the screen has no token without the rights.
    write({session(2, 0, true)});
    EXPECT_EQ(user_run_token(sessions, account_of(2)).error(),
              (RunRefusal{std::string(kNeedsAdministrator), "refused_policy"}));
    // Nobody at the screen, only its sign-in screen.
    write({session(2, 1000, true, /*greeter=*/true)});
    EXPECT_EQ(user_run_token(sessions, at_screen).error(), gone);
}

}  // namespace
}  // namespace velmora::commands
