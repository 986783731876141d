/*
 * Follows login sessions from logind's records to the decision whether a desktop is available. The
 * mapping from records to observations is tested as a table, without a running system, and a
 * scripted observer feeds the decision itself. The real observer reads session files through
 * sd-login and the lock hint over D-Bus, so its test starts a bus and a logind of its own. Two
 * sets of records are in play there: the reader sees files mounted over the system's folders,
 * while logind is given a separate record of session c2.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/desktop_availability.hpp"
#include "platform/logind/logind_sessions.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {
namespace {

using session::LockState;
using session::SessionObservation;

// Leaving out locked means that the hint could not be read, which is not the same as a hint of
// false.
LogindSession make(std::string id, std::string cls, std::string type, std::string state, std::string seat,
                   bool remote, bool active, std::optional<bool> locked = std::nullopt) {
    return {.id = std::move(id), .session_class = std::move(cls), .type = std::move(type), .state = std::move(state),
            .seat = std::move(seat), .remote = remote, .active = active, .locked_hint = locked};
}

TEST(LogindSessions, MapsSessionsToObservations) {
    // console is the id of the session shown on the seat, or empty when none is shown.
    struct Case {
        const char* what;
        std::vector<LogindSession> sessions;
        std::string console;
        std::vector<SessionObservation> expected;
    };
    const SessionObservation console_unlocked{.active = true, .has_user = true, .console = true,
                                              .lock_state = LockState::unlocked};
    // The console is found by id and not by seat: session 5 is on seat0, but c1 is shown, so 5 is
    // not the console and its hint of true is not reported. A hint counts for a graphical user
    // session: false gives unlocked on wayland but unknown on a tty. A lock-screen session is
    // locked without a hint. Among those left out, 9 is dropped for closing although it has a
    // seat, and 10 because it has neither a seat nor a remote end.
    const Case cases[] = {
        {"greeter on the console", {make("c1", "greeter", "x11", "active", "seat0", false, true)}, "c1",
         {{.active = true, .has_user = false, .console = true}}},
        {"graphical console user, hint unlocked", {make("2", "user", "wayland", "active", "seat0", false, true, false)},
         "2", {console_unlocked}},
        {"graphical console user, hint locked", {make("2", "user", "x11", "active", "seat0", false, true, true)}, "2",
         {{.active = true, .has_user = true, .console = true, .lock_state = LockState::locked}}},
        {"hint unreadable", {make("2", "user", "x11", "active", "seat0", false, true)}, "2",
         {{.active = true, .has_user = true, .console = true, .lock_state = LockState::unknown}}},
        {"text console: no lock state to observe", {make("3", "user", "tty", "active", "seat0", false, true, false)},
         "3", {{.active = true, .has_user = true, .console = true, .lock_state = LockState::unknown}}},
        {"lock screen on the console", {make("4", "lock-screen", "x11", "active", "seat0", false, true)}, "4",
         {{.active = true, .has_user = true, .console = true, .lock_state = LockState::locked}}},
        {"user switched away: on the seat, not shown",
         {make("5", "user", "x11", "online", "seat0", false, false, true),
          make("c1", "greeter", "x11", "active", "seat0", false, true)},
         "c1", {{.has_user = true}, {.active = true, .has_user = false, .console = true}}},
        {"remote desktop", {make("6", "user", "x11", "active", "", true, true)}, "",
         {{.remote = true, .active = true, .has_user = true}}},
        {"SSH shell, background session, closing session: left out",
         {make("7", "user", "tty", "active", "", true, true), make("8", "background", "unspecified", "active", "", false, true),
          make("9", "user", "x11", "closing", "seat0", false, false), make("10", "user", "x11", "active", "", false, true)},
         "", {}},
        {"no session shown on seat0: nothing is the console", {make("2", "user", "x11", "online", "seat0", false, false)}, "",
         {{.has_user = true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Observations come in the order of the sessions, and the whole list is compared, so a
        // session wrongly kept or dropped fails the case.
        EXPECT_EQ(observe_logind_sessions(c.sessions, c.console), c.expected);
    }
}

TEST(ScriptedSessionObserver, FeedsTheDecision) {
    ScriptedSessionObserver sessions(std::vector<SessionObservation>{
        {.active = true, .has_user = true, .console = true, .lock_state = LockState::locked}});
    EXPECT_EQ(session::desktop_unavailable_reason(sessions), session::desktop_reason::kLocked);
    // Replaces the scripted answer with a failure. The decision must then say unknown; a failed
    // listing is not the same as having no sessions.
    sessions.script(fail(Error::platform("Could not list the login sessions", ENOENT)));
    EXPECT_EQ(session::desktop_unavailable_reason(sessions), session::desktop_reason::kUnknown);
}

// Each observation as "remote active user console lock", sorted: sd-login lists in no fixed order.
std::string describe(const Result<std::vector<SessionObservation>>& observed) {
    // An error becomes text too, so it takes the same way back as a result and shows up in the
    // comparison.
    if (!observed) return "error: " + observed.error().chain();
    std::vector<std::string> lines;
    for (const SessionObservation& o : *observed) {
        const char* lock = o.lock_state == LockState::locked ? "locked" : o.lock_state == LockState::unlocked ? "unlocked" : "unknown";
        lines.push_back(std::string(o.remote ? "remote" : "local") + (o.active ? " active" : " inactive") +
                        (o.has_user ? " user" : " nobody") + (o.console ? " console " : " other ") + lock);
    }
    std::ranges::sort(lines);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Puts the lines common to the session records ahead of the given fields, which bring their own
// line breaks.
std::string session_file(std::string_view fields) {
    return "# This is private data. Do not parse.\nUID=0\nUSER=root\nREALTIME=1\nMONOTONIC=1\n" + std::string(fields);
}

// The real reader: sd-login over logind's session records, and LockedHint from a real logind on
// a bus of the test's own. sd-login reads the records in a private mount namespace, so the
// machine's own sessions stay out of it.
TEST(LogindSessionObserver, ReadsSdLoginAndTheLockHintOfARealLogind) {
    testing::TempDir dir;
    // A living process to serve as the leader of session c2; it has to last as long as logind is
    // being asked about that session.
    auto leader = testing::Daemon::start({"/bin/sleep", "600"}, {}, dir / "leader.log");
    ASSERT_TRUE(leader.has_value()) << leader.error().chain();

    // What the reader sees.
    const auto view = dir / "view";
    // Of the six records three should come through: c1 the greeter, c2 the user on the console and
    // c3 the remote desktop. c4 is a remote shell, c5 a background session and c6 is closing.
    testing::write_text_file(view / "sessions" / "c1",
                             session_file("STATE=online\nACTIVE=0\nCLASS=greeter\nTYPE=x11\nSEAT=seat0\nREMOTE=0\n"));
    testing::write_text_file(view / "sessions" / "c2",
                             session_file("STATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\nREMOTE=0\n"));
    testing::write_text_file(view / "sessions" / "c3",
                             session_file("STATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nREMOTE=1\nREMOTE_HOST=192.0.2.7\n"));
    testing::write_text_file(view / "sessions" / "c4",
                             session_file("STATE=active\nACTIVE=1\nCLASS=user\nTYPE=tty\nREMOTE=1\nREMOTE_HOST=192.0.2.8\n"));
    testing::write_text_file(view / "sessions" / "c5", session_file("STATE=active\nACTIVE=1\nCLASS=background\nTYPE=unspecified\n"));
    testing::write_text_file(view / "sessions" / "c6",
                             session_file("STATE=closing\nACTIVE=0\nCLASS=user\nTYPE=x11\nSEAT=seat0\nREMOTE=0\n"));
    // ACTIVE names the session shown on the seat. This makes c2 the console, while c1 on the same
    // seat counts as other.
    testing::write_text_file(view / "seats" / "seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=0\n");

    // logind knows session c2.
    const auto binds = testing::write_logind_session(dir.path(), "c2", leader->pid());
    const std::string bus_address = "unix:path=" + (dir / "system-bus").string();
    auto dbus = testing::start_dbus(dir.path(), "system", dir / "system-bus");
    ASSERT_TRUE(dbus.has_value()) << dbus.error().chain();
    auto logind = testing::start_logind(dir.path(), bus_address, binds);
    ASSERT_TRUE(logind.has_value()) << logind.error().chain();
    auto bus = testing::connect_bus(bus_address);
    ASSERT_TRUE(bus.has_value()) << bus.error().chain();
    // Returns ok or the bus error's text, so that the wait below can compare it and a failed
    // assertion shows the reason.
    auto set_locked_hint = [&](bool locked) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // For the type b, sd-bus takes an int from the variable arguments, hence the cast.
        const int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1/session/c2",
                                         "org.freedesktop.login1.Session", "SetLockedHint", &error, nullptr, "b",
                                         static_cast<int>(locked));
        // Copied before sd_bus_error_free, which releases the text that error.message points to.
        const std::string message = error.message != nullptr ? error.message : "";
        sd_bus_error_free(&error);
        return r >= 0 ? std::string("ok") : message;
    };
    // Right after its start logind may not answer or know c2 yet, so the call is repeated until it
    // is accepted. It also sets the hint to false, the state that the first observation expects.
    ASSERT_TRUE(logind->wait_until([&] { return set_locked_hint(false) == "ok"; }, "session c2 restored").has_value())
        << logind->output();

    const testing::PrivateMounts mounts{
        .binds = {{(view / "sessions").string(), "/run/systemd/sessions"}, {(view / "seats").string(), "/run/systemd/seats"}},
        .hidden = {}};
    // The observer is created and read inside the private mounts, since outside them it would see
    // the machine's own sessions. The address is a parameter so that the last case can name a bus
    // that does not exist.
    auto observe = [&](const std::string& address) {
        return testing::run_with_private_mounts(mounts, [&] { return describe(LogindSessionObserver(address).observe_sessions()); });
    };
    // These are c1 and c3. In sorted order local active comes before local inactive, and that
    // before remote, so the console's line is first whatever its lock state is.
    const std::string others = "local inactive nobody other unknown\nremote active user other unknown\n";

    auto unlocked = observe(bus_address);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().chain();
    EXPECT_EQ(*unlocked, "local active user console unlocked\n" + others);

    // The session files stay as they were, so the change from unlocked to locked can come from the
    // hint alone.
    ASSERT_EQ(set_locked_hint(true), "ok");
    auto locked = observe(bus_address);
    ASSERT_TRUE(locked.has_value()) << locked.error().chain();
    EXPECT_EQ(*locked, "local active user console locked\n" + others);

    // Without logind on the bus the hint cannot be read: the lock state is unknown, nothing is guessed.
    auto no_bus = observe("unix:path=" + (dir / "no-bus").string());
    ASSERT_TRUE(no_bus.has_value()) << no_bus.error().chain();
    EXPECT_EQ(*no_bus, "local active user console unknown\n" + others);
}

}  // namespace
}  // namespace velmora::platform
