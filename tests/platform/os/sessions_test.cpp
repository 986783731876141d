#include "platform/os/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/support/daemons.hpp"

namespace velmora::os {
namespace {

std::string record_file(std::string_view fields) {
    return "# This is private data. Do not parse.\nUSER=nobody\nMONOTONIC=1\n" + std::string(fields);
}

// sd-login's own records, read in a private mount namespace so that the
// machine's own sessions stay out of it.
TEST(LogindSessionProvider, ReadsSdLoginsRecords) {
    testing::TempDir dir;
    const auto view = dir / "view";
    testing::write_text_file(view / "sessions" / "3",
                             record_file("UID=65534\nREALTIME=1700000000000123\nSTATE=active\nACTIVE=1\nCLASS=user\n"
                                         "TYPE=x11\nSEAT=seat0\nDISPLAY=:5\nREMOTE=0\nSCOPE=session-3.scope\n"));
    testing::write_text_file(view / "sessions" / "c1",
                             record_file("UID=101\nREALTIME=7\nSTATE=online\nACTIVE=0\nCLASS=greeter\nTYPE=x11\n"
                                         "SEAT=seat0\nREMOTE=0\nSCOPE=../c1.scope\n"));
    testing::write_text_file(view / "sessions" / "c5",
                             record_file("UID=0\nREALTIME=7\nSTATE=active\nACTIVE=1\nCLASS=background\nTYPE=unspecified\n"));
    testing::write_text_file(view / "sessions" / "9",
                             record_file("UID=65534\nREALTIME=7\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=tty\nREMOTE=1\n"));
    testing::write_text_file(view / "seats" / "seat0", "IS_SEAT0=1\nACTIVE=3\nACTIVE_UID=65534\n");
    const auto numbers = dir / "numbers" / "session-numbers";
    const testing::PrivateMounts mounts{
        .binds = {{(view / "sessions").string(), "/run/systemd/sessions"}, {(view / "seats").string(), "/run/systemd/seats"}},
        .hidden = {}};
    auto list = [&] {
        return testing::run_with_private_mounts(mounts, [&]() -> std::string {
            auto sessions = LogindSessionProvider(numbers).sessions();
            if (!sessions) return "error " + sessions.error().chain();
            std::string out;
            for (const SessionRecord& r : *sessions)
                out += std::to_string(r.id) + " " + r.name + " uid " + std::to_string(r.uid) +
                       (r.greeter ? " greeter" : " user") + (r.active ? " active" : " inactive") +
                       (r.console ? " console" : "") + " display " + r.display + " created " +
                       std::to_string(r.created_us) + " scope " + r.scope_group + "\n";
            return out;
        });
    };
    auto first = list();
    ASSERT_TRUE(first) << first.error().chain();
    // The text console over the network and the background session show no desktop. A scope
    // that is no unit name of the user's slice is none.
    EXPECT_EQ(*first,
              "3 3 uid 65534 user active console display :5 created 1700000000000123 scope "
              "/user.slice/user-65534.slice/session-3.scope\n"
              "65536 c1 uid 101 greeter inactive display  created 7 scope \n");
    // The number of "c1" lasts.
    auto again = list();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace velmora::os

namespace velmora::os {
namespace {

TEST(SessionText, TheRulesOfASessionsTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"a plain name", "anna", "anna"},
        {"a tab and a line break dropped", "an\tna\n", "anna"},
        {"C1 controls dropped", "an\xc2\x85na\x7f", "anna"},
        {"100 characters cut to 90", std::string(100, 'a'), std::string(90, 'a')},
        {"90 characters kept", std::string(90, 'b'), std::string(90, 'b')},
        {"255 characters still read", std::string(255, 'c'), std::string(90, 'c')},
        {"256 characters too many for the query", std::string(256, 'c'), std::nullopt},
        {"128 characters outside the basic plane are 256 units", [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xf0\x9f\x98\x80";
             return s;
         }(), std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "an\xffna", std::nullopt},
        {"only controls", "\t\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(session_info_text(c.text), c.kept) << c.name;
}

TEST(SessionText, TheAccountText) {
    using O = std::optional<std::string>;
    EXPECT_EQ(account_text(O("PC"), O("anna")), O("PC\\anna"));
    EXPECT_EQ(account_text(O(""), O("anna")), O("anna"));
    EXPECT_EQ(account_text(std::nullopt, O("anna")), O("anna"));
    EXPECT_EQ(account_text(O("PC"), O("")), std::nullopt);
    EXPECT_EQ(account_text(O("PC"), std::nullopt), std::nullopt);
}

TEST(SessionText, TheAccountOfASession) {
    testing::TempDir dir;
    SessionTableProvider table(dir / "sessions");
    const auto record = [](std::uint32_t id, std::uint32_t uid, bool greeter, std::string user) {
        SessionRecord r;
        r.id = id;
        r.name = std::to_string(id);
        r.uid = uid;
        r.greeter = greeter;
        r.active = !greeter;
        r.user_name = std::move(user);
        return r;
    };
    const SessionRecord named = record(3, 1000, false, "an\tna");
    const SessionRecord greeter = record(4, 101, true, "lightdm");
    const SessionRecord controls = record(5, 1001, false, "\n");
    ASSERT_TRUE(SessionTableProvider::write(dir / "sessions", {named, greeter, controls}));
    EXPECT_EQ(session_account(table, 3).value(), std::optional<std::string>("anna"));
    EXPECT_EQ(session_account(table, 4).value(), std::nullopt);
    EXPECT_EQ(session_account(table, 5).value(), std::nullopt);

    // The interactive session's account: none while two sessions are active or nobody is signed in.
    EXPECT_EQ(interactive_account(table), std::nullopt);
    ASSERT_TRUE(SessionTableProvider::write(dir / "sessions", {named, greeter}));
    EXPECT_EQ(interactive_account(table), std::optional<std::string>("anna"));
    ASSERT_TRUE(SessionTableProvider::write(dir / "sessions", {greeter}));
    EXPECT_EQ(interactive_account(table), std::nullopt);
}

}  // namespace
}  // namespace velmora::os

namespace velmora::os {
namespace {

// The sessions to serve: active ones, else the console's.
TEST(SessionsToServe, ActiveSessionsAndTheConsoleRule) {
    const auto session = [](std::uint32_t id, bool active, bool console) {
        SessionRecord r;
        r.id = id;
        r.name = std::to_string(id);
        r.uid = 1000 + id;
        r.active = active;
        r.console = console;
        r.user_name = "user" + std::to_string(id);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<SessionRecord> sessions;
        std::optional<std::uint32_t> interactive;  // none: refused
        std::vector<std::pair<std::uint32_t, bool>> active;
    };
    const std::vector<Case> cases = {
        {"session 3 active, the console at 1", {session(1, false, true), session(3, true, false)}, 3u,
         {{3, true}, {1, false}}},
        {"sessions 3 and 5 active", {session(3, true, false), session(5, true, true)}, std::nullopt,
         {{3, true}, {5, true}}},
        {"none active, the console at 1", {session(1, false, true), session(3, false, false)}, 1u,
         {{1, true}, {3, false}}},
        {"none at all", {}, std::nullopt, {{1, false}}},
        {"none active, the console in session 0", {session(0, false, true)}, std::nullopt, {{0, false}}},
        {"session 0 active and the console", {session(0, true, true)}, std::nullopt, {{0, false}}},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        ASSERT_TRUE(SessionTableProvider::write(dir / "sessions", c.sessions)) << c.name;
        SessionTableProvider table(dir / "sessions");
        auto got = interactive_session_id(table);
        EXPECT_EQ(got.has_value(), c.interactive.has_value()) << c.name;
        if (got && c.interactive) {
            EXPECT_EQ(*got, *c.interactive) << c.name;
        }
        for (const auto& [id, active] : c.active) EXPECT_EQ(session_is_active(table, id).value(), active) << c.name << " " << id;
    }
}

}  // namespace
}  // namespace velmora::os
