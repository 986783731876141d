// The live session checked on every answer: which condition stops it and
// how (flagged by the Host, with the target's reason, or just cancelled), the
// watcher requests handled once for the session's life, watchers the server
// dropped sent to the session, and the participants read from an entry.

#include "host/daemon/live_upkeep.hpp"

#include <gtest/gtest.h>

#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

const security::WindowsTarget kTarget{1, std::string(64, 'a')};

class LiveUpkeep : public ::testing::Test {
protected:
    LiveUpkeep() {
        spy.d.policy = test::host_policy("Unattended");
        spy.d.replay_guard.emplace("tenant-1", "host-1", "client-1", "host-key");
        spy.d.replay_guard->raise_policy_floor(7);
        LiveSession& live = spy.d.session.emplace();
        live.id = "live";
        live.facts.target = kTarget;
        steps.check_target = [this](const security::WindowsTarget& t) -> Status {
            EXPECT_EQ(t, kTarget);
            if (target_error) return fail(*target_error);
            return {};
        };
        steps.start_watcher = [this](Daemon&, std::string id, Result<security::Grant> verified) {
            watchers.push_back(id + ": " + (verified ? std::string("verified") : verified.error().chain()));
        };
    }
    SessionControl& control() { return *spy.d.session->control; }

    test::SpyDaemon spy;
    UpkeepSteps steps;
    std::optional<std::string> target_error;
    std::vector<std::string> watchers;
};

TEST_F(LiveUpkeep, StopTable) {
    const json::Value listed(json::Array{json::Object{{"id", "live"}, {"state", "active"}}});
    const json::Value unlisted(json::Array{json::Object{{"id", "other"}}});
    struct Case {
        const char* what;
        bool paused = false;
        bool stopped = false;
        std::string mode = "Unattended";
        std::uint64_t revision = 7;
        std::optional<std::string> target_error;
        bool listed = true;
        bool cancelled;
        bool flagged;
        std::string reason;
    };
    const Case cases[] = {
        {"nothing changed", false, false, "Unattended", 7, std::nullopt, true, false, false, ""},
        {"paused", true, false, "Unattended", 7, std::nullopt, true, true, true, ""},
        {"stopped", false, true, "Unattended", 7, std::nullopt, true, true, true, ""},
        {"off", false, false, "Off", 7, std::nullopt, true, true, true, ""},
        {"another revision", false, false, "Unattended", 8, std::nullopt, true, true, true, ""},
        {"signed out", false, false, "Unattended", 7, "Windows sign-in changed; request a new support session", true,
         true, false, "Windows sign-in changed; request a new support session"},
        {"no longer listed", false, false, "Unattended", 7, std::nullopt, false, true, false, ""},
        {"paused and signed out: the Host's stop wins", true, false, "Unattended", 7, "Selected Windows session ended",
         false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiveSession& live = spy.d.session.emplace();
        live.id = "live";
        live.facts.target = kTarget;
        spy.d.paused = c.paused;
        spy.d.policy->stopped = c.stopped;
        spy.d.policy->mode = c.mode;
        spy.d.policy->revision = c.revision;
        target_error = c.target_error;
        keep_live_session(spy.d, c.listed ? listed : unlisted, steps);
        EXPECT_EQ(control().cancel.is_cancelled(), c.cancelled);
        EXPECT_EQ(control().stopped_by_host.load(), c.flagged);
        EXPECT_EQ(*control().stop_reason.lock(), c.reason);
    }
}

// A session whose engine has ended is not stopped again while it is taken down: the server no
// longer listing it, or a pause, is its end already, and its end stays the one it had.
TEST_F(LiveUpkeep, ASessionThatIsOverIsLeftToItsTeardown) {
    const json::Value unlisted(json::Array{json::Object{{"id", "other"}}});
    control().over.store(true);
    spy.d.paused = true;
    keep_live_session(spy.d, unlisted, steps);
    EXPECT_FALSE(control().cancel.is_cancelled());
    EXPECT_FALSE(control().stopped_by_host.load());
}

TEST_F(LiveUpkeep, AWatcherListedInTenAnswersIsHandledOnceAndOneWithoutAGrantReachesItsTask) {
    const json::Value sessions(json::Array{
        json::Object{{"id", "live"}},
        json::Object{{"id", "w1"}, {"state", "pending"}, {"observerOf", "live"}},
        json::Object{{"id", "w2"}, {"state", "pending"}, {"observerOf", "live"}, {"grant", "not an envelope"}},
        json::Object{{"id", "w3"}, {"state", "active"}, {"observerOf", "live"}, {"grant", "x"}},
        json::Object{{"id", "w4"}, {"state", "pending"}, {"observerOf", "another"}, {"grant", "x"}},
        json::Object{{"id", 5}, {"state", "pending"}, {"observerOf", "live"}, {"grant", "x"}},
    });
    for (int i = 0; i < 10; ++i) keep_live_session(spy.d, sessions, steps);
    ASSERT_EQ(watchers.size(), 2u);
    EXPECT_EQ(watchers[0], "w1: Missing watcher grant");
    EXPECT_TRUE(watchers[1].starts_with("w2: ")) << watchers[1];
    EXPECT_NE(watchers[1], "w2: verified");
    EXPECT_FALSE(control().cancel.is_cancelled());
}

TEST_F(LiveUpkeep, AWatcherTheServerDropsIsSentOverTheNoticeChannelAndMayComeAgain) {
    auto [tx, rx] = async::channel<std::string>(kServerIdQueue);
    *control().server_ids.lock() = std::move(tx);
    const json::Value with(json::Array{json::Object{{"id", "live"}},
                                       json::Object{{"id", "w1"}, {"state", "pending"}, {"observerOf", "live"}}});
    const json::Value without(json::Array{json::Object{{"id", "live"}}});
    keep_live_session(spy.d, with, steps);
    keep_live_session(spy.d, without, steps);
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("w1"));
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(control().watcher_ids.lock()->empty());
    keep_live_session(spy.d, with, steps);
    EXPECT_EQ(watchers.size(), 2u);
}

TEST(ReadParticipants, TheFirstEightCutAndCleaned) {
    json::Array list;
    list.push_back(json::Object{{"id", std::string(70, 'i')}, {"name", "Ana\u202e\tB"}, {"primary", true},
                                {"controlling", true}});
    list.push_back(json::Object{{"id", 4}, {"name", nullptr}, {"primary", "yes"}});
    list.push_back(json::Value(3));
    for (int i = 0; i < 7; ++i) list.push_back(json::Object{{"id", "p" + std::to_string(i)}});
    const auto read = read_participants(json::Value(json::Object{{"participants", list}}));
    ASSERT_EQ(read.size(), 8u);
    EXPECT_EQ(read[0], (Participant{std::string(64, 'i'), "Ana B", true, true}));
    EXPECT_EQ(read[1], Participant{});
    EXPECT_EQ(read[2], Participant{});
    EXPECT_EQ(read[7].id, "p4");
    EXPECT_TRUE(read_participants(json::Value(json::Object{{"participants", "x"}})).empty());
    EXPECT_TRUE(read_participants(json::Value(json::Object{})).empty());
}

}  // namespace
}  // namespace velmora::daemon
