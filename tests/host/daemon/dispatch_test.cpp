// The answer dispatch with spy handlers: which handlers an answer reaches and
// in which order, its gates (policy, pending Host, live session, pause and
// stop), the status line, the consumed-key pruning and the revision save.

#include "host/daemon/dispatch.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

using test::kNow;

json::Object full_answer(const security::Policy& policy = test::host_policy()) {
    return json::Object{{"policy", test::signed_policy(policy)},
                        {"enrollment", json::Object{{"state", "pending"}}},
                        {"wakes", json::Array{}},
                        {"jobs", json::Array{}},
                        {"commands", json::Array{json::Object{{"signed", "c1"}}}},
                        {"power", json::Array{}},
                        {"renames", json::Array{}},
                        {"powerJobs", json::Array{}},
                        {"sessions", json::Array{}},
                        {"actions", json::Array{}},
                        {"rotateKey", false}};
}

std::vector<std::string> dispatch(test::SpyDaemon& spy, json::Object answer) {
    auto r = testing::run_async(dispatch_answer(spy.d, json::Value(std::move(answer))));
    EXPECT_TRUE(r) << r.error().chain();
    return spy.calls;
}

void live_session(test::SpyDaemon& spy) { spy.d.session.emplace().id = "s-1"; }

using Calls = std::vector<std::string>;

TEST(AnswerDispatch, AnswerShapesReachTheirHandlersInOrder) {
    const auto stopped = [] {
        security::Policy p = test::host_policy();
        p.stopped = true;
        return p;
    }();
    const auto off = [] {
        security::Policy p = test::host_policy("Off");
        return p;
    }();
    struct Case {
        std::string name;
        std::function<void(test::SpyDaemon&, json::Object&)> setup;
        Calls expected;
    } cases[] = {
        {"a full answer", [](test::SpyDaemon&, json::Object&) {},
         {"enrollment", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs", "rotation",
          "sessions"}},
        {"no policy", [](test::SpyDaemon&, json::Object& a) { a.erase("policy"); }, {"enrollment", "cancel all"}},
        {"an expired policy",
         [](test::SpyDaemon&, json::Object& a) {
             security::Policy p = test::host_policy();
             p.expires_at = kNow;
             a["policy"] = test::signed_policy(p);
         },
         {"enrollment", "cancel all"}},
        {"another issuer's policy",
         [](test::SpyDaemon&, json::Object& a) {
             a["policy"] = test::sign_with(test::other_issuer(),
                                           *json::from_text<json::Value>(json::to_text(test::host_policy())));
         },
         {"enrollment", "cancel all"}},
        {"a pending Host", [](test::SpyDaemon& s, json::Object&) { s.d.config.pending = true; },
         {"enrollment", "cancel Unattended", "power", "renames", "powerJobs", "rotation", "sessions"}},
        {"a stopped policy", [&](test::SpyDaemon&, json::Object& a) { a["policy"] = test::signed_policy(stopped); },
         {"enrollment", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs", "rotation"}},
        {"remote access off", [&](test::SpyDaemon&, json::Object& a) { a["policy"] = test::signed_policy(off); },
         {"enrollment", "wakes", "jobs", "cancel Off", "commands c1", "power", "renames", "powerJobs", "rotation"}},
        {"paused locally", [](test::SpyDaemon& s, json::Object&) { s.d.paused = true; },
         {"enrollment", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs",
          "rotation"}},
        {"a live session", [](test::SpyDaemon& s, json::Object&) { live_session(s); },
         {"enrollment", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs", "upkeep",
          "offer", "actions"}},
        {"sessions null", [](test::SpyDaemon&, json::Object& a) { a["sessions"] = nullptr; },
         {"enrollment", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs"}},
        {"members of other types",
         [](test::SpyDaemon&, json::Object& a) {
             a = json::Object{{"policy", a["policy"]}, {"enrollment", "x"}, {"wakes", 1}, {"jobs", json::Object{}},
                              {"commands", "c"}, {"power", nullptr}, {"renames", true}, {"powerJobs", "p"},
                              {"sessions", json::Array{}}};
         },
         {"enrollment (none)", "wakes (none)", "cancel Unattended", "commands", "rotation", "sessions"}},
        {"no members but the policy and sessions",
         [](test::SpyDaemon&, json::Object& a) { a = json::Object{{"policy", a["policy"]}, {"sessions", json::Array{}}}; },
         {"enrollment (none)", "wakes (none)", "cancel Unattended", "commands", "rotation", "sessions"}},
        {"live session, actions absent",
         [](test::SpyDaemon& s, json::Object& a) {
             live_session(s);
             a.erase("actions");
         },
         {"enrollment", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs", "upkeep",
          "offer", "actions (none)"}},
        {"live session, no enrolment member: the offer step is given none, not the sessions",
         [](test::SpyDaemon& s, json::Object& a) {
             live_session(s);
             a.erase("enrollment");
         },
         {"enrollment (none)", "wakes", "jobs", "cancel Unattended", "commands c1", "power", "renames", "powerJobs",
          "upkeep", "offer (none)", "actions"}},
    };
    for (const Case& c : cases) {
        test::SpyDaemon spy;
        json::Object answer = full_answer();
        c.setup(spy, answer);
        EXPECT_EQ(dispatch(spy, std::move(answer)), c.expected) << c.name;
    }
}

TEST(AnswerDispatch, ARefusedPolicyStopsTheLiveSessionAndShowsItsError) {
    test::SpyDaemon spy;
    live_session(spy);
    json::Object answer = full_answer();
    answer.erase("policy");
    dispatch(spy, std::move(answer));
    EXPECT_TRUE(spy.d.session->control->cancel.is_cancelled());
    EXPECT_TRUE(spy.d.session->control->stopped_by_host);
    EXPECT_EQ(spy.problem(), "Missing Host policy");
    EXPECT_FALSE(spy.d.status->lock()->online);
}

TEST(AnswerDispatch, SessionsNullStopsTheSessionEvenWhenAllElseIsValid) {
    test::SpyDaemon spy;
    live_session(spy);
    json::Object answer = full_answer();
    answer["sessions"] = nullptr;
    dispatch(spy, std::move(answer));
    EXPECT_TRUE(spy.d.session->control->stopped_by_host);
    EXPECT_EQ(spy.problem(), std::string(kNoSessionList));
}

TEST(AnswerDispatch, TheStatusLineFollowsPauseSessionAndEnrolment) {
    struct Case {
        std::function<void(test::SpyDaemon&)> setup;
        std::string_view expected;
    } cases[] = {
        {[](test::SpyDaemon&) {}, kReadyForSupport},
        {[](test::SpyDaemon& s) { s.d.paused = true; live_session(s); }, kPausedLocally},
        {[](test::SpyDaemon& s) { live_session(s); s.d.config.pending = true; }, kSessionInProgress},
        {[](test::SpyDaemon& s) { s.d.config.pending = true; }, kShareCode},
        {[](test::SpyDaemon& s) { s.d.config.pending = true; s.d.config.replaces = "old-host"; }, kLostAfterTpmReset},
    };
    for (const Case& c : cases) {
        test::SpyDaemon spy;
        c.setup(spy);
        dispatch(spy, full_answer());
        EXPECT_EQ(spy.problem(), c.expected);
        EXPECT_TRUE(spy.d.status->lock()->online);
    }
}

TEST(AnswerDispatch, ARevisionChangeIsSavedOnlyWithoutALiveSession) {
    security::Policy newer = test::host_policy();
    newer.revision = 9;
    {
        test::SpyDaemon spy;
        spy.d.replay_guard.emplace("tenant-1", "host-1", "client-1", "host-key");
        dispatch(spy, full_answer(newer));
        EXPECT_EQ(spy.d.config.revision, 9u);
        EXPECT_EQ(spy.d.replay_guard->policy_floor(), 9u);
        EXPECT_EQ(spy.saves, 1);
    }
    {
        test::SpyDaemon spy;
        live_session(spy);
        dispatch(spy, full_answer(newer));
        EXPECT_EQ(spy.d.config.revision, 7u);
        EXPECT_EQ(spy.saves, 0);
    }
    {
        test::SpyDaemon spy;
        dispatch(spy, full_answer());
        EXPECT_EQ(spy.saves, 0);
    }
    {
        // A failed save ends the main loop, before the key rotation and the sessions.
        test::SpyDaemon spy;
        spy.fail_save = true;
        auto r = testing::run_async(dispatch_answer(spy.d, json::Value(full_answer(newer))));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Injected save failure");
        EXPECT_EQ(spy.calls.back(), "powerJobs");
    }
}

TEST(AnswerDispatch, AHandlerErrorEndsTheDispatchThere) {
    test::SpyDaemon spy;
    spy.d.handlers.power = [&](Daemon&, const json::Value*) -> asio::awaitable<Status> {
        spy.calls.push_back("power");
        co_return fail("Unreadable state file");
    };
    auto r = testing::run_async(dispatch_answer(spy.d, json::Value(full_answer())));
    ASSERT_FALSE(r);
    EXPECT_EQ(spy.calls.back(), "power");
}

TEST(AnswerDispatch, CommandOffersComeFromSignedTextsThenTheDeferredOnes) {
    test::SpyDaemon spy;
    spy.d.handlers.deferred_offer_texts = [](Daemon&) { return std::vector<std::string>{"d1", "d2"}; };
    json::Object answer = full_answer();
    answer["commands"] = json::Array{json::Object{{"signed", "a"}}, json::Object{{"signed", 5}}, "b",
                                     json::Object{{"other", "x"}}, json::Object{{"signed", "c"}}};
    const Calls calls = dispatch(spy, std::move(answer));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "commands a c d1 d2"), calls.end());
}

TEST(AnswerDispatch, SignedTextsTakeOnlyTextMembersOfObjects) {
    EXPECT_TRUE(signed_texts(nullptr).empty());
    const json::Value not_array("x");
    EXPECT_TRUE(signed_texts(&not_array).empty());
    const json::Value list(json::Array{json::Object{{"signed", "1"}}, json::Array{}, json::Object{{"signed", ""}}});
    EXPECT_EQ(signed_texts(&list), (std::vector<std::string>{"1", ""}));
}

TEST(ConsumedPruning, KeepConsumedEntryTable) {
    constexpr std::uint64_t now = 1000, watermark = 500;
    struct Case {
        std::string_view key;
        std::uint64_t time;
        bool kept;
    } cases[] = {
        {"job:1", 1001, true},      {"job:1", 1000, false},     {"job:1", 999, false},
        {"power:1", 900, false},    {"action:1", 900, false},   {"pw:1", 900, false},
        {"cmd:1", 900, false},      {"session-1", 900, true},   {"session-1", 500, false},
        {"session-1", 501, true},   {"rename:1", 600, true},    {"power-job:1", 600, true},
        {"power-job:1", 400, false}, {"rename:1", 1001, true},  {"jobs", 900, true},
        {"", 501, true},            {"", 500, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keep_consumed_entry(c.key, c.time, watermark, now), c.kept) << c.key << " " << c.time;
}

TEST(ConsumedPruning, JobsNotAnArrayLeaveConsumedUnprunedUntilTheCommandStep) {
    // How many entries the run cancellation (between the jobs and the command offers) sees, and
    // how many are left at the end.
    const auto sizes = [](json::Value jobs, bool pending, bool power = true) {
        test::SpyDaemon spy;
        spy.d.config.pending = pending;
        spy.d.config.consumed = {{"job:old", kNow - 10}, {"session-1", kNow - 10}};
        std::size_t before_commands = 0;
        spy.d.handlers.cancel_runs = [&](Daemon& d, const security::Policy*) {
            before_commands = d.config.consumed.size();
        };
        json::Object answer = full_answer();
        answer["jobs"] = std::move(jobs);
        if (!power) answer.erase("power");
        testing::run_async(dispatch_answer(spy.d, json::Value(std::move(answer))));
        return std::pair<std::size_t, std::size_t>(before_commands, spy.d.config.consumed.size());
    };
    using Sizes = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(sizes(json::Value("no"), false), (Sizes{2, 1}));
    EXPECT_EQ(sizes(json::Value(json::Array{}), false), (Sizes{1, 1}));
    // A pending Host prunes at neither step; only its power requests' step does.
    EXPECT_EQ(sizes(json::Value(json::Array{}), true), (Sizes{2, 1}));
    EXPECT_EQ(sizes(json::Value(json::Array{}), true, false), (Sizes{2, 2}));
}

TEST(ConsumedPruning, TheJobsStepPrunesBeforeItsHandler) {
    test::SpyDaemon spy;
    spy.d.config.grant_watermark = kNow - 5;
    spy.d.config.consumed = {{"job:old", kNow - 10}, {"job:new", kNow + 10}, {"s-old", kNow - 10}, {"s-new", kNow - 1}};
    std::vector<std::string> kept;
    spy.d.handlers.jobs = [&](Daemon& d, const json::Value*) -> asio::awaitable<Status> {
        for (const auto& c : d.config.consumed) kept.push_back(c.key);
        co_return Status{};
    };
    dispatch(spy, full_answer());
    EXPECT_EQ(kept, (std::vector<std::string>{"job:new", "s-new"}));
}

}  // namespace
}  // namespace velmora::daemon
