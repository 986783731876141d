// The Host action step against the development server's action routes, with actions signed by
// the server's issuer for the live session: control, the echoed acknowledgement, the audit line
// before anything runs, the action on the blocking pool and its completion.

#include "host/daemon/host_actions_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/session/host/fake_desktop.hpp"
#include "host/power/power_actions.hpp"
#include "support/recording_log.hpp"
#include "support/text.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/logind_schedule.hpp"
#include "tests/platform/support/seeded_logind.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using testing_support::repeat;

// Signed action envelopes are put through daemon::handle_host_actions, and the outcome is read
// from what the server received, the audit log, the callback counters, the status text and the
// consumed keys. payload() builds the claims, offered() has the server sign and keep them, and
// step() wraps the envelopes as the server lists them and runs the coroutine to its end. The
// dependencies in `d`, with the live session inside, and the callbacks in `setup` are shared by
// these helpers, so a test changes them before it calls step(). calls() then gives the server's
// side as short lines in order.
const std::string kId1 = repeat("a", 32);
const std::string kId2 = repeat("b", 32);

class HostActionsStepTest : public ServerWorkTest {
public:
    HostActionsStepTest() {
        d.pool = async::blocking_pool(threads);
        d.log = &log;
        daemon::LiveSession live;
        live.id = "session-1";
        // The grant must agree with the claims that payload() writes: tenant, host, host key,
        // session and policy version 7. An action whose session id differs is rejected as
        // differing from the active grant.
        live.grant.tenant_id = "tenant-1";
        live.grant.client_id = "client-1";
        live.grant.host_id = "host-1";
        live.grant.host_key = "host-key";
        live.grant.session_id = "session-1";
        live.grant.policy_version = 7;
        live.grant.permissions = 0x1FF;
        // The Ctrl+Alt+Delete callback expects this id 2, which shows that the step hands on the
        // session's own target.
        live.facts.target = security::WindowsTarget{2, "epoch-of-2"};
        *live.desktop->lock() = std::make_shared<session::host::test::FakeDesktop>(runtime.io().get_executor());
        *live.control->participants.lock() = {{"tech-1", "Ana", true, true}, {"tech-2", "Ben", false, false}};
        d.session = std::move(live);
        setup.send_ctrl_alt_delete = [this](const security::WindowsTarget& target) -> Status {
            ++sas;
            EXPECT_EQ(target.id, 2u);
            return sas_outcome;
        };
        setup.request_gentle_restart = [this]() -> Status {
            ++restarts;
            return {};
        };
    }
    ~HostActionsStepTest() override {
        // The fake desktop was built on the runtime's executor, so it is released here, before the
        // base class and its members are destroyed.
        if (d.session) d.session->desktop->lock()->reset();
    }

    // Gives a valid action by default: asked for by tech-1, who has control, and valid for 60
    // seconds from kNow. With nullopt the requestedBy claim is left out, not written as null.
    json::Object payload(std::string id, std::string kind, std::optional<std::string> by = "tech-1") {
        json::Object p = json::object({{"version", 1},           {"purpose", "olvenar-host-action"},
                                       {"id", std::move(id)},    {"tenantId", "tenant-1"},
                                       {"hostId", "host-1"},     {"hostKey", "host-key"},
                                       {"sessionId", "session-1"}, {"kind", std::move(kind)},
                                       {"policyVersion", 7},     {"expiresAt", kNow + 60}});
        if (by) p.emplace("requestedBy", *by);
        return p;
    }
    // Registers the action with the server as well as signing it, which signed_by_server() alone
    // does not do; the acknowledgement can echo the envelope because of that. It throws because a
    // gtest ASSERT cannot be used in a function that returns a value.
    std::string offered(const json::Object& p) {
        auto envelope = server->offer_host_action("tenant-1", "host-1", json::Value(p));
        if (!envelope) throw std::runtime_error(envelope.error().chain());
        return *envelope;
    }
    // The returned Status tells whether the daemon's loop may go on, not whether the action ran:
    // refused, rejected and failed actions still give success here.
    Status step(std::vector<std::string> envelopes) {
        json::Array list;
        for (auto& e : envelopes) list.push_back(json::Object{{"signedRequest", std::move(e)}});
        // The step receives a pointer to this value, so it has to stay alive until run() has
        // finished the coroutine.
        const json::Value member(std::move(list));
        return runtime.run(daemon::handle_host_actions(d, &member, setup));
    }
    // Shortens each report to the first letter of the action id and the step, such as "a/accept"
    // for kId1; one letter is enough because the ids are one letter repeated. The body is added
    // for "complete", where the outcome is. Earlier steps of the same test stay in the list.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : reports_of("actions")) {
            std::string line = r.id.substr(0, 1) + "/" + r.step;
            if (r.step == "complete") line += " " + json::to_text(r.body);
            out.push_back(line);
        }
        return out;
    }

    testing::RecordingLog log;
    daemon::HostActionSetup setup;
    asio::thread_pool threads{2};
    // The counters are atomic because the callbacks run on pool threads while the test reads them
    // from its own.
    std::atomic<int> sas{0};
    std::atomic<int> restarts{0};
    // Success unless a test sets it. It is not atomic, so it has to be set before step() starts
    // the action.
    Status sas_outcome;
};

TEST_F(HostActionsStepTest, CtrlAltDeleteIsAuditedSentAndCompletedOnce) {
    const std::string envelope = offered(payload(kId1, "sas"));
    ASSERT_TRUE(step({envelope}));
    // The second pass succeeds without a second accept, audit line or completion, so the consumed
    // key is looked up before the server is contacted.
    ASSERT_TRUE(step({envelope}));  // listed again: consumed
    EXPECT_EQ(sas, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Authorized sas: session=session-1 action=" + kId1});
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept", R"(a/complete {"completed":true,"detail":null,"restarting":false})"}));
    EXPECT_TRUE(daemon::is_consumed_key(d.config, "action:" + kId1));
    EXPECT_FALSE(d.session->control->cancel.is_cancelled());
}

TEST_F(HostActionsStepTest, ARestartEndsTheSessionAndAFailureIsCompletedWithItsText) {
    sas_outcome = fail("The policy does not let services send Ctrl+Alt+Delete");
    // The failing action is listed first, to show that its failure does not keep the next one in
    // the same list from running.
    ASSERT_TRUE(step({offered(payload(kId2, "sas")), offered(payload(kId1, "restart"))}));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "b/accept",
                           R"(b/complete {"completed":false,"detail":"The policy does not let services send Ctrl+Alt+Delete","restarting":false})",
                           "a/accept", R"(a/complete {"completed":true,"detail":null,"restarting":true})"}));
    // The status left at the end is the restart's, not the text of the failure before it.
    EXPECT_EQ(problem(), daemon::kRestartRequested);
    EXPECT_TRUE(d.session->control->cancel.is_cancelled());
}

// The restart through the one shutdown layer to the test's own logind, which holds the reboot at
// 30 s with the gentle notice as its message while only this account is signed in.
TEST_F(HostActionsStepTest, ARestartIsHeldByLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    // The one seeded session belongs to uid 0, the account this test runs as, so no other account
    // stands in the way of the restart.
    auto logind = testing::SeededLogind::start({{"2", 0, "root"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown shutdown((*logind)->bus_address());
    setup.request_gentle_restart = [&shutdown] { return power::request_gentle_restart(shutdown); };
    // Taken before the step, so that the scheduled time can be bounded on both sides: no earlier
    // than this plus the grace, and no later than the time of the check plus the grace.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(step({offered(payload(kId1, "restart"))}));
    const auto [kind, at_us] = testing::scheduled_shutdown((*logind)->bus());
    const std::string wall = testing::wall_message((*logind)->bus());
    // Withdrawn as soon as both values are read and before they are compared, so a failed
    // expectation leaves no reboot pending.
    testing::cancel_scheduled_shutdown((*logind)->bus());
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept", R"(a/complete {"completed":true,"detail":null,"restarting":true})"}));
    EXPECT_EQ(kind, "reboot");
    EXPECT_EQ(wall, power::kGentleNotice);
    const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(at_us));
    EXPECT_GE(at, before + power::kGentleGrace);
    EXPECT_LE(at, std::chrono::system_clock::now() + power::kGentleGrace);
    EXPECT_EQ(problem(), daemon::kRestartRequested);
    EXPECT_TRUE(d.session->control->cancel.is_cancelled());
}

// With another account's session open the restart that promised to force nothing is refused
// with 1191, nothing is scheduled and the session goes on.
TEST_F(HostActionsStepTest, ARestartIsRefusedWhileAnotherAccountIsSignedIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    // Session "6" with uid 65534 is the other account; it is the one difference in the seed from
    // the test in which the restart is held.
    auto logind = testing::SeededLogind::start({{"2", 0, "root"}, {"6", 65534, "nobody"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown shutdown((*logind)->bus_address());
    setup.request_gentle_restart = [&shutdown] { return power::request_gentle_restart(shutdown); };
    ASSERT_TRUE(step({offered(payload(kId1, "restart"))}));
    EXPECT_EQ(testing::scheduled_shutdown((*logind)->bus()).first, "");
    // The action is acknowledged first, and the refusal comes back from the restart call itself.
    // The raw string needs its delimiter j because the text contains a parenthesis followed by a
    // quote, which would end a plain one.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept",
                           R"j(a/complete {"completed":false,"detail":"Windows refused the restart (error 1191)","restarting":false})j"}));
    EXPECT_FALSE(d.session->control->cancel.is_cancelled());
}

TEST_F(HostActionsStepTest, ATechnicianWithoutControlIsRefused) {
    // tech-2 is listed but has no control. Without requestedBy the session's own id is the one
    // that asks, and it is not among the participants listed.
    for (const std::optional<std::string>& by : {std::optional<std::string>("tech-2"), std::optional<std::string>()}) {
        SCOPED_TRACE(by.value_or("(session)"));
        ASSERT_TRUE(step({offered(payload(by ? kId1 : kId2, "sas", by))}));
    }
    EXPECT_EQ(sas, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept", R"(a/complete {"completed":false,"detail":"The technician who asked does not have control","restarting":false})",
                           "b/accept", R"(b/complete {"completed":false,"detail":"The technician who asked does not have control","restarting":false})"}));
    EXPECT_EQ(problem(), daemon::kActionRefused);
    // A refusal does not consume the action, which is why kId2 can be offered again below and then
    // run.
    EXPECT_FALSE(daemon::is_consumed_key(d.config, "action:" + kId1));

    // With nobody listed the session's own id holds control.
    d.session->control->participants.lock()->clear();
    ASSERT_TRUE(step({offered(payload(kId2, "sas", std::nullopt))}));
    EXPECT_EQ(sas, 1);
}

TEST_F(HostActionsStepTest, WhatIsNotRunAndWhy) {
    // Not this server's: the acknowledgement does not echo it.
    ASSERT_TRUE(step({signed_by_server(json::Value(payload(kId1, "sas")))}));
    EXPECT_EQ(problem(), daemon::kActionAckDiffers);
    EXPECT_FALSE(daemon::is_consumed_key(d.config, "action:" + kId1));

    // Another session's action.
    json::Object other = payload(kId1, "sas");
    // Everything else still matches the grant, and kId1 is not yet consumed, so the session id
    // alone causes the rejection.
    other["sessionId"] = "session-9";
    ASSERT_TRUE(step({offered(other)}));
    EXPECT_EQ(problem(), "Host action rejected: Host action differs from the active grant");

    // An unanswered acknowledgement consumes nothing.
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/actions/" + kId1 + "/accept",
                                       {devserver::ScriptedAnswer{503, "{}", {}, {}, {}}}));
    ASSERT_TRUE(step({offered(payload(kId1, "sas"))}));
    EXPECT_TRUE(problem().starts_with(daemon::kActionNotAcknowledged)) << problem();
    EXPECT_FALSE(daemon::is_consumed_key(d.config, "action:" + kId1));

    // No audit line, no action.
    log.refuse = true;
    // The acknowledgement has already gone out when the audit line is refused, so the server has
    // to be told that the action did not run.
    ASSERT_TRUE(step({offered(payload(kId2, "sas"))}));
    EXPECT_EQ(problem(), std::string(daemon::kActionNotRun) + "the event log is full");
    EXPECT_EQ(sas, 0);
    EXPECT_EQ(calls().back(),
              R"(b/complete {"completed":false,"detail":"Host action not run; Windows audit failed: the event log is full","restarting":false})");
    log.refuse = false;

    // Paused, or a session not yet running: nothing is looked at.
    const auto before = calls().size();
    d.paused = true;
    // A new id, so that the silence cannot come from a key consumed earlier in this test.
    ASSERT_TRUE(step({offered(payload(repeat("c", 32), "sas"))}));
    d.paused = false;
    d.session->desktop->lock()->reset();
    ASSERT_TRUE(step({offered(payload(repeat("c", 32), "sas"))}));
    EXPECT_EQ(calls().size(), before);
    EXPECT_EQ(sas, 0);
}

// While the acknowledgement is on its way the action expires, or the session ends: it is not
// run, nor consumed, and the server hears that it did not run.
TEST_F(HostActionsStepTest, AnActionExpiredOrCancelledWhileAcknowledgedIsCompletedAsNotRun) {
    // The cancelled round must be the last: the clock is put back after a round, but the session's
    // cancellation is not undone.
    for (const bool expire : {true, false}) {
        SCOPED_TRACE(expire ? "expired" : "cancelled");
        const std::string& id = expire ? kId1 : kId2;
        const std::string envelope = offered(payload(id, "sas"));
        // The scripted answer has to carry the same envelope, otherwise the step would stop at an
        // acknowledgement that differs and not reach the check under test.
        const std::string echo = json::to_text(json::Value(json::Object{{"accepted", true}, {"signedRequest", envelope}}));
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/actions/" + id + "/accept",
                                           {devserver::ScriptedAnswer{200, echo, {}, {}, std::chrono::milliseconds(400)}}));
        std::thread meanwhile([&] {
            // The answer takes 400 ms, so a change after 100 ms falls while the step is waiting
            // for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Exactly the expiresAt of payload(), kNow + 60: an action counts as expired from that
            // second on, not one second later.
            if (expire) clock.set_unix_seconds(static_cast<std::int64_t>(kNow) + 60);
            else d.session->control->cancel.cancel();
        });
        // The result is kept and checked after the join, because a failed ASSERT returns at once,
        // and destroying a thread that is still joinable ends the process.
        const Status stepped = step({envelope});
        meanwhile.join();
        ASSERT_TRUE(stepped) << stepped.error().chain();
        EXPECT_EQ(sas, 0);
        EXPECT_EQ(problem(), daemon::kActionCancelledOrExpired);
        EXPECT_FALSE(daemon::is_consumed_key(d.config, "action:" + id));
        ASSERT_FALSE(calls().empty()) << "the server never heard that the action did not run";
        EXPECT_EQ(calls().back(),
                  id.substr(0, 1) + R"(/complete {"completed":false,"detail":"Host action cancelled or expired","restarting":false})");
        clock.set_unix_seconds(static_cast<std::int64_t>(kNow));
    }
}

TEST_F(HostActionsStepTest, AFailedSaveEndsTheLoopBeforeTheAction) {
    fail_save = true;
    // Unlike a refusal or a failed audit, a failed save comes back as an error from the step. The
    // save comes before the action, so nothing has been sent when it fails.
    EXPECT_FALSE(step({offered(payload(kId1, "sas"))}));
    EXPECT_EQ(sas, 0);
}

}  // namespace
}  // namespace velmora::test
