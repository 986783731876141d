// Carrying out a verified power request against scripted sessions, message boxes and shutdown:
// the audit event first, the restart and power-off at 60 s, and the sign-out with its notice,
// its 30 s wait and its checks before and after; and the notice box of every restart the Host makes.

#include <gtest/gtest.h>

#include <type_traits>

#include "host/os/windows_target.hpp"
#include "host/power/noticed_shutdown.hpp"
#include "host/power/power_actions.hpp"
#include "support/recording_log.hpp"
#include "support/text.hpp"

namespace velmora::power {
namespace {

using namespace std::chrono_literals;
using testing_support::repeat;

// Hands out a copy of records at the time of the call. A test that edits records between two calls
// therefore changes what the later check sees, which is how a sign-out during the wait is played.
struct Sessions final : os::SessionProvider {
    std::vector<os::SessionRecord> records;
    Result<std::vector<os::SessionRecord>> sessions() override { return records; }
};

// Builds an active console session whose name and display follow from the id: id 2 gives name "2"
// and display ":2". All sessions share one creation time. A greeter differs by its uid and its
// empty user name.
os::SessionRecord user_session(std::uint32_t id, bool greeter = false) {
    os::SessionRecord r;
    r.id = id;
    r.name = std::to_string(id);
    r.uid = greeter ? 101 : 65534;
    r.greeter = greeter;
    r.active = true;
    r.console = true;
    r.display = ":" + std::to_string(id);
    r.runtime_dir = "/run/user/65534";
    r.created_us = 1'700'000'000'000'001;
    r.user_name = greeter ? "" : "person";
    return r;
}

// Flattens each call into one string: session, title, style, timeout, then "wait" if asked for,
// then the text. A box that waited for an answer would thus fail the comparisons below, which have
// no "wait" in them.
struct Broker final : os::PromptBroker {
    std::vector<std::string> shown;
    Result<int> send_message(std::uint32_t session, std::string_view title, std::string_view text, std::uint32_t style,
                             std::uint32_t timeout, bool wait) override {
        shown.push_back(std::to_string(session) + " " + std::string(title) + " " + std::to_string(style) + " " +
                        std::to_string(timeout) + (wait ? " wait " : " ") + std::string(text));
        // The same answer whatever wait says, so no person's reply is played here.
        return os::kIdAsync;
    }
};

struct Shutdown final : os::Shutdown {
    std::vector<os::ShutdownRequest> asked;
    bool refuse = false;
    Status initiate(const os::ShutdownRequest& r) override {
        // Noted before the refusal is looked at, so a refused request still appears in asked.
        asked.push_back(r);
        if (refuse) return fail("logind refused to schedule the shutdown");
        return {};
    }
};

struct Harness {
    Sessions sessions;
    Broker broker;
    testing::RecordingLog log;
    Shutdown shutdown;
    // Built from the three doubles above, so it must be declared after them: members are
    // initialised in the order of declaration.
    NoticedShutdown noticed{shutdown, sessions, broker};
    std::vector<std::string> steps;
    std::function<void()> during_wait;

    // The closures hold this, so the services must not outlive the Harness, nor may the Harness be
    // moved while they are in use. Both closures write to the one steps list, which is what lets a
    // test check their order.
    PowerRequestServices services() {
        PowerRequestServices s(noticed);
        s.log = &log;
        s.sessions = &sessions;
        s.prompts = &broker;
        s.sleep = [this](std::chrono::seconds d) {
            // Noted before during_wait runs, so the wait is on record even when the hook makes the
            // request fail afterwards.
            steps.push_back("sleep " + std::to_string(d.count()));
            if (during_wait) during_wait();
        };
        s.sign_out = [this](std::uint32_t id) -> Status {
            steps.push_back("sign out " + std::to_string(id));
            return {};
        };
        return s;
    }
};

// Every power request has a shutdown layer to ask: none cannot be given.
static_assert(!std::is_default_constructible_v<PowerRequestServices>);

// Sets neither a Windows target nor a password seal. That is enough for a restart or shutdown, but
// a logoff made here is refused until the test adds one of them.
Offer request(std::string kind, std::string requested_by = "Ana Example") {
    Offer o;
    o.id = repeat("c3", 16);
    o.kind = std::move(kind);
    o.requested_by = std::move(requested_by);
    return o;
}

TEST(PowerRequestRun, TextsOfEachKind) {
    const std::string id = repeat("c3", 16);
    EXPECT_EQ(describe_power_request(request("restart")), "Restart without a session, requested by Ana Example; request " + id);
    EXPECT_EQ(describe_power_request(request("shutdown")), "Shut down without a session, requested by Ana Example; request " + id);
    // An unknown kind is worded as a sign-out, not refused. The refusal is left to
    // run_power_request, as the "hibernate" request in SignOutRefusals shows.
    EXPECT_EQ(describe_power_request(request("other")), "Sign out without a session, requested by Ana Example; request " + id);
    EXPECT_EQ(describe_power_request(request("restart", repeat("x", 100))),
              "Restart without a session, requested by " + repeat("x", 100) + "; request " + id);
    // The notice shortens a long name where the audit text keeps it whole: 100 characters become
    // 79 and an ellipsis, 80 in all.
    EXPECT_EQ(power_request_notice(request("restart", repeat("x", 100))),
              "Velmora: " + repeat("x", 79) + "… is restarting this PC in 1 minute. Please save your work.");
    EXPECT_EQ(power_request_notice(request("shutdown")),
              "Velmora: Ana Example is shutting down this PC in 1 minute. Please save your work.");
    EXPECT_EQ(power_request_notice(request("logoff")),
              "Velmora: Ana Example is signing you out of Windows in 30 seconds. Please save your work now.");
}

// The notice goes to logind as its wall message and, once the shutdown is coming, in a box to
// each person signed in (not to a sign-in screen).
TEST(PowerRequestRun, RestartAndShutdownAfterTheAuditEvent) {
    for (const bool restart : {true, false}) {
        Harness h;
        // Session 3 is a sign-in screen, so the one box expected below is for session 2.
        h.sessions.records = {user_session(2), user_session(3, true)};
        const Offer r = request(restart ? "restart" : "shutdown");
        ASSERT_TRUE(run_power_request(h.services(), "host-1", r));
        ASSERT_EQ(h.log.lines.size(), 1u);
        EXPECT_EQ(h.log.lines[0], "host=host-1 power=" + r.id + " event=host.power " + describe_power_request(r));
        // Comparing the whole list also proves that the shutdown was asked for exactly once.
        EXPECT_EQ(h.shutdown.asked, (std::vector{os::ShutdownRequest{restart, 60s, power_request_notice(r), false}}));
        EXPECT_EQ(h.broker.shown, (std::vector<std::string>{"2 Velmora 65584 60 " + power_request_notice(r)}));
    }
    Harness h;
    h.sessions.records = {user_session(2)};
    // A refused shutdown must come back with its own message and leave no box on screen, since
    // people would otherwise be told of a restart that is not coming.
    h.shutdown.refuse = true;
    const auto refused = run_power_request(h.services(), "host-1", request("restart"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "logind refused to schedule the shutdown");
    EXPECT_TRUE(h.broker.shown.empty());
}

// The technician's restarts in a session, the gentle restart and a forced retry each warn the
// people at the screen once, with the restart's own notice and grace; a refusal warns nobody.
TEST(NoticedShutdown, EveryRestartShowsItsNoticeOnceInEachSignedInSession) {
    // refusals holds the platform codes the inner shutdown answers with, one per call, before it
    // starts to accept. An empty list accepts at once.
    struct Case {
        const char* name;
        std::function<Status(os::Shutdown&)> restart;
        std::string_view notice;
        std::chrono::seconds grace;
        std::vector<int> refusals;
        bool succeeds;
    };
    // The last two cases meet the same first refusal. The forced one asks again and succeeds, so
    // its people see one box although initiate ran twice; the gentle one gives up and shows none.
    const Case cases[] = {
        {"technician", restart_for_technician, kTechnicianNotice, kTechnicianGrace, {}, true},
        {"gentle", request_gentle_restart, kGentleNotice, kGentleGrace, {}, true},
        {"forced after others refused",
         [](os::Shutdown& s) {
             return os::initiate_shutdown(s, true, 60s, "Velmora: restarting.", os::OtherSessions::kForceAfterRefusal);
         },
         "Velmora: restarting.", 60s, {os::kOtherUsersSignedIn}, true},
        {"gentle refused for others", request_gentle_restart, kGentleNotice, kGentleGrace,
         {os::kOtherUsersSignedIn}, false},
    };
    for (const Case& c : cases) {
        // Plays its refusals in order and then accepts. With one code in the list, call 0 is
        // refused and raises calls to 1; call 1 finds no code left and succeeds.
        struct Refusing final : os::Shutdown {
            std::vector<int> refusals;
            int calls = 0;
            Status initiate(const os::ShutdownRequest&) override {
                if (static_cast<std::size_t>(calls) < refusals.size())
                    return fail(Error::platform("refused", refusals[static_cast<std::size_t>(calls++)]));
                ++calls;
                return {};
            }
        } inner;
        inner.refusals = c.refusals;
        Sessions sessions;
        // Two people with a sign-in screen between them: boxes are expected for 2 and 4, in that
        // order, and none for 3.
        sessions.records = {user_session(2), user_session(3, true), user_session(4)};
        Broker broker;
        NoticedShutdown noticed(inner, sessions, broker);
        EXPECT_EQ(static_cast<bool>(c.restart(noticed)), c.succeeds) << c.name;
        const std::string box = " Velmora 65584 " + std::to_string(c.grace.count()) + " " + std::string(c.notice);
        const std::vector<std::string> expected =
            c.succeeds ? std::vector<std::string>{"2" + box, "4" + box} : std::vector<std::string>{};
        EXPECT_EQ(broker.shown, expected) << c.name;
    }
}

TEST(PowerRequestRun, AFailedAuditDoesNothingElse) {
    Harness h;
    h.log.refuse = true;
    h.sessions.records = {user_session(2)};
    // The two kinds take different paths, one to the shutdown layer and one to the sign-out. They
    // share one Harness, so the checks after the loop cover both.
    for (const char* kind : {"restart", "logoff"}) {
        Offer r = request(kind);
        // A logoff without a target is refused anyway. Naming one leaves the audit as the only
        // reason to stop.
        if (std::string_view(kind) == "logoff") r.windows_target = *os::windows_target_of_session(h.sessions, 2);
        auto out = run_power_request(h.services(), "host-1", r);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "Windows audit failed: the event log is full");
    }
    EXPECT_TRUE(h.shutdown.asked.empty());
    EXPECT_TRUE(h.broker.shown.empty());
    EXPECT_TRUE(h.steps.empty());
}

TEST(PowerRequestRun, SignOutShowsItsNoticeWaitsAndChecksAgain) {
    Harness h;
    // The second person is there to show that the box and the sign-out reach only the session
    // named in the request.
    h.sessions.records = {user_session(2), user_session(3)};
    Offer r = request("logoff");
    r.windows_target = *os::windows_target_of_session(h.sessions, 3);
    ASSERT_TRUE(run_power_request(h.services(), "host-1", r));
    EXPECT_EQ(h.broker.shown, (std::vector<std::string>{"3 Velmora 65584 30 " + power_request_notice(r)}));
    // The wait comes before the sign-out and is as long as the box's own timeout of 30.
    EXPECT_EQ(h.steps, (std::vector<std::string>{"sleep 30", "sign out 3"}));
}

TEST(PowerRequestRun, SignOutRefusals) {
    struct Case {
        const char* name;
        // Runs on a Harness that has one person in session 2 and on a bare logoff request, and may
        // change both.
        std::function<void(Harness&, Offer&)> arrange;
        std::string error;
        // Shows how far the run got: empty means it was refused before the wait, and "sleep 30"
        // alone means that the check after the wait stopped it.
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"neither target nor password", [](Harness&, Offer&) {}, "No Windows sign-in named", {}},
        {"the user signs out during the wait",
         [](Harness& h, Offer& r) {
             r.windows_target = *os::windows_target_of_session(h.sessions, 2);
             // The target is read first, while the session still exists, and the session goes only
             // once the wait has begun. No "sign out 2" may follow.
             h.during_wait = [&h] { h.sessions.records.clear(); };
         },
         "Selected Windows session ended", {"sleep 30"}},
        {"another sign-in before the notice",
         [](Harness& h, Offer& r) {
             r.windows_target = *os::windows_target_of_session(h.sessions, 2);
             // The id still matches session 2, so the epoch alone tells this sign-in from the one
             // the request was made for.
             r.windows_target->epoch = repeat("0", 64);
         },
         "Windows sign-in changed; request a new support session", {}},
        {"password, sign-in screen",
         [](Harness& h, Offer& r) {
             // A request with a password names no session, so one has to be found among those
             // present. A sign-in screen does not count as a person, even on the console.
             h.sessions.records = {user_session(2, true)};
             r.password_seal = "sealed";
         },
         "No one is signed in to Windows on this PC", {}},
        {"password, two sessions",
         [](Harness& h, Offer& r) {
             h.sessions.records = {user_session(2), user_session(3)};
             // Being the only one on the console does not settle the choice: two people signed in
             // are still too many.
             h.sessions.records[1].console = false;
             r.password_seal = "sealed";
         },
         "Multiple Windows sessions are active; select a session before connecting", {}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.sessions.records = {user_session(2)};
        Offer r = request("logoff");
        c.arrange(h, r);
        auto out = run_power_request(h.services(), "host-1", r);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message(), c.error) << c.name;
        EXPECT_EQ(h.steps, c.steps) << c.name;
    }
    Harness unknown;
    auto out = run_power_request(unknown.services(), "host-1", request("hibernate"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Unknown verified power request");
}

}  // namespace
}  // namespace velmora::power
