#include "host/os/windows_target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "platform/os/account.hpp"
#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

// The session table in a file of the test's own, with a count of the queries made.
class Table final : public SessionProvider {
public:
    Table() : file_(dir_ / "sessions") { set({}); }
    void set(std::vector<SessionRecord> records) {
        records_ = std::move(records);
        ASSERT_TRUE(SessionTableProvider::write(file_, records_));
    }
    std::vector<SessionRecord>& records() { return records_; }
    void save() { set(records_); }
    Result<std::vector<SessionRecord>> sessions() override {
        ++queries;
        return SessionTableProvider(file_).sessions();
    }
    int queries = 0;

private:
    test::TempDir dir_;
    std::filesystem::path file_;
    std::vector<SessionRecord> records_;
};

// A user session of uid 65534 (nobody), or one of a uid without an account.
SessionRecord user_session(std::uint32_t id, std::uint64_t created, std::string name = "person") {
    SessionRecord r;
    r.id = id;
    r.uid = 65534;
    r.active = true;
    r.console = true;
    r.display = ":" + std::to_string(id);
    r.runtime_dir = "/run/user/65534";
    r.created_us = created;
    r.user_name = std::move(name);
    return r;
}

SessionRecord greeter(std::uint32_t id) {
    SessionRecord r = user_session(id, 1, "");
    r.greeter = true;
    r.uid = 101;
    return r;
}

TEST(WindowsTargets, SignInSignOutAndInAgainGiveThreeEpochs) {
    Table table;
    table.set({greeter(2)});
    auto at_sign_in_screen = windows_target_of_session(table, 2);
    ASSERT_TRUE(at_sign_in_screen) << at_sign_in_screen.error().chain();
    EXPECT_EQ(at_sign_in_screen->epoch, security::sign_in_screen_epoch(2));

    table.set({user_session(2, 1'700'000'000'000'001)});
    auto first = windows_target_of_session(table, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->epoch, security::sign_in_epoch(account_sid(65534), 2, static_cast<std::uint32_t>(1'700'000'000'000'001ULL & 0xFFFFFFFF)));

    // The same person signs out and in again: a new logon.
    table.set({user_session(2, 1'700'000'050'000'007)});
    auto second = windows_target_of_session(table, 2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->epoch, first->epoch);
    EXPECT_NE(second->epoch, at_sign_in_screen->epoch);

    ManualClock clock;
    for (const WindowsTarget& old : {*at_sign_in_screen, *first}) {
        TargetGuard guard(old, true, clock);
        auto r = check_windows_target(table, guard, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Windows sign-in changed; request a new support session");
    }
    TargetGuard current(*second, true, clock);
    EXPECT_TRUE(check_windows_target(table, current, true));
}

TEST(WindowsTargets, InactiveSessionsAreRefusedWithTheirTexts) {
    Table table;
    SessionRecord other = user_session(3, 5);
    other.active = false;
    other.console = false;
    table.set({user_session(2, 5), other});
    auto built = windows_target_of_session(table, 3);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "Selected Windows session is no longer active");

    ManualClock clock;
    TargetGuard guard(WindowsTarget{3, "x"}, true, clock);
    auto checked = check_windows_target(table, guard, true);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "Selected Windows session ended");

    // The inactive session's request falls back to the one interactive session.
    auto fallback = windows_target_or_console(table, 3);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->id, 2u);
}

TEST(WindowsTargets, InteractiveSessionRules) {
    struct Case {
        const char* name;
        std::vector<SessionRecord> sessions;
        Result<std::uint32_t> expected;
    };
    SessionRecord idle = user_session(4, 1);
    idle.active = false;
    SessionRecord second = user_session(5, 1);
    second.console = false;
    SessionRecord idle_session0 = user_session(0, 1);
    idle_session0.active = false;
    const std::vector<Case> cases = {
        {"one active", {user_session(4, 1)}, 4u},
        {"none active: the console", {idle}, 4u},
        {"two active", {user_session(4, 1), second},
         fail("Multiple Windows sessions are active; select a session before connecting")},
        {"none at all", {}, fail("No interactive Windows session available")},
        {"console is session 0", {idle_session0}, fail("No interactive Windows session available")},
    };
    for (const Case& c : cases) {
        Table table;
        table.set(c.sessions);
        auto got = interactive_session_id(table);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got)
            EXPECT_EQ(*got, *c.expected) << c.name;
        else
            EXPECT_EQ(got.error().message(), c.expected.error().message()) << c.name;
    }
}

class SessionList : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "listing the sessions needs root (the LocalSystem service's account)";
    }
};

TEST_F(SessionList, NoActiveSessionListsTheConsoleAlone) {
    Table table;
    SessionRecord idle = user_session(7, 1, "console person");
    idle.active = false;
    table.set({idle});
    auto list = list_windows_sessions(table);
    ASSERT_TRUE(list) << list.error().chain();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].session_id, 7u);
    EXPECT_EQ((*list)[0].label, "console person (session 7)");
    EXPECT_TRUE((*list)[0].is_console);
}

TEST_F(SessionList, ThirtyTwoAreListedAndThirtyThreeRefused) {
    Table table;
    std::vector<SessionRecord> many;
    for (std::uint32_t id = 1; id <= 33; ++id) {
        many.push_back(user_session(id, id));
        many.back().console = id == 1;
    }
    table.set(many);
    auto refused = list_windows_sessions(table);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Too many Windows sessions");

    many.pop_back();
    table.set(many);
    auto listed = list_windows_sessions(table);
    ASSERT_TRUE(listed) << listed.error().chain();
    ASSERT_EQ(listed->size(), 32u);
    EXPECT_TRUE((*listed)[0].is_console);
    EXPECT_FALSE((*listed)[1].is_console);
    EXPECT_EQ((*listed)[31].session_id, 32u);
}

TEST_F(SessionList, LabelsKeepNinetyCharactersAndDropControls) {
    struct Case {
        std::string name;
        std::string label;
    };
    const std::string ninety_five(95, 'n');
    const std::vector<Case> cases = {
        {ninety_five, std::string(90, 'n') + " (session 9)"},
        {"\x01\x02\x1f\x7f\xc2\x85", "Windows sign-in (session 9)"},
        {"an\tn\xc2\x9f" "a", "anna (session 9)"},
        // Characters count, not bytes: 90 two-byte letters stay whole.
        {std::string(), "Windows sign-in (session 9)"},
    };
    for (const Case& c : cases) {
        Table table;
        SessionRecord r = user_session(9, 1, c.name);
        if (c.name.empty()) r.uid = 4'000'000'000u;  // a uid without an account: no name
        table.set({r});
        auto list = list_windows_sessions(table);
        ASSERT_TRUE(list) << list.error().chain();
        EXPECT_EQ((*list)[0].label, c.label) << c.name;
    }
    Table wide;
    std::string letters;
    for (int i = 0; i < 95; ++i) letters += "\xc3\xa9";
    wide.set({user_session(9, 1, letters)});
    auto list = list_windows_sessions(wide);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].label, letters.substr(0, 180) + " (session 9)");
}

TEST(WindowsTargets, CheckedOnceWithinFiveHundredMillisecondsAndForgottenOnFailure) {
    Table table;
    table.set({user_session(2, 11)});
    auto target = windows_target_of_session(table, 2);
    ASSERT_TRUE(target);
    ManualClock clock;
    TargetGuard guard(*target, true, clock);

    table.queries = 0;
    ASSERT_TRUE(check_windows_target_cached(table, guard));
    const int one_check = table.queries;
    EXPECT_GT(one_check, 0);
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(check_windows_target_cached(table, guard));
    EXPECT_EQ(table.queries, one_check);
    clock.advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(check_windows_target_cached(table, guard));
    EXPECT_EQ(table.queries, 2 * one_check);

    // Signed out and in again: the check fails, and the next one runs again at once.
    clock.advance(std::chrono::milliseconds(600));
    table.set({user_session(2, 12)});
    EXPECT_FALSE(check_windows_target_cached(table, guard));
    EXPECT_FALSE(guard.checked_recently());
    table.set({user_session(2, 11)});
    const int before = table.queries;
    EXPECT_TRUE(check_windows_target_cached(table, guard));
    EXPECT_GT(table.queries, before);
}

// A provider whose query throws, as a check that ends in a fault.
class Throwing final : public SessionProvider {
public:
    Result<std::vector<SessionRecord>> sessions() override { throw std::runtime_error("fault"); }
};

TEST(WindowsTargets, AsyncCheckRunsOnTheBlockingPoolAndReportsAFault) {
    Table table;
    table.set({user_session(2, 11)});
    auto target = windows_target_of_session(table, 2);
    ASSERT_TRUE(target);
    ManualClock clock;
    TargetGuard guard(*target, true, clock);
    boost::asio::thread_pool pool(1);
    const async::BlockingPool blocking = async::blocking_pool(pool);
    boost::asio::io_context io;
    const auto run = [&](SessionProvider& provider) {
        auto done = boost::asio::co_spawn(io, check_windows_target_async(provider, guard, blocking), boost::asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    table.queries = 0;
    EXPECT_TRUE(run(table));
    EXPECT_GT(table.queries, 0);
    const int after_one = table.queries;
    EXPECT_TRUE(run(table));  // recent: no query
    EXPECT_EQ(table.queries, after_one);
    clock.advance(std::chrono::seconds(1));
    Throwing throwing;
    auto fault = run(throwing);
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().message(), "The Windows sign-in check failed: fault");
    pool.join();
}

TEST(SessionTable, MalformedLineFailsTheListing) {
    test::TempDir dir;
    const auto file = dir / "sessions";
    {
        std::ofstream(file) << "2\t65534\t0\t1\t1\t:2\t\t/run/user/65534\t5\tperson\n3\tnobody\n";
    }
    SessionTableProvider provider(file);
    auto r = provider.sessions();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The session table is damaged");
}

TEST(SessionTable, UserTokenCarriesOnlyTheSessionsEnvironment) {
    Table table;
    SessionRecord r = user_session(2, 1);
    r.xauthority = "/tmp/xauth-2";
    table.set({r, greeter(3)});
    auto token = session_user_token(table, 2);
    ASSERT_TRUE(token);
    std::vector<std::string> keys;
    for (const std::string& e : token->environment) keys.push_back(e.substr(0, e.find('=')));
    EXPECT_EQ(keys, (std::vector<std::string>{"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                              "XDG_SESSION_ID", "HOME", "USER", "LOGNAME", "SHELL", "PATH"}));
    EXPECT_EQ(token->environment[4], "XDG_SESSION_ID=2") << "the session's locks are named by it";
    auto none = session_user_token(table, 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), kErrorNoToken);
    auto missing = session_user_token(table, 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), kErrorNoSuchLogonSession);
}

}  // namespace
}  // namespace velmora::os
