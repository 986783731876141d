// The live session's record as the status window sees it, and the two ways
// the main loop stops a session: by the Host (flagged, so it cannot be
// continued) and for a lost Windows sign-in (not flagged).

#include "host/daemon/live_session.hpp"

#include <gtest/gtest.h>

#include "engine/session/host/fake_desktop.hpp"
#include "host/daemon/daemon.hpp"
#include "support/async.hpp"

namespace velmora::daemon {
namespace {

TEST(LiveSessionRecord, FactsFollowTheParticipantsAndTheDesktopSlot) {
    testing::Runtime runtime;
    LiveSession live;
    live.facts.session_id = "session-1";
    EXPECT_FALSE(session_facts(live).running);
    *live.control->participants.lock() = {{"p1", "Ana", true, true}, {"p2", "Bea", false, false}};
    *live.desktop->lock() = std::make_shared<session::host::test::FakeDesktop>(runtime.io().get_executor());
    const LiveSessionFacts facts = session_facts(live);
    EXPECT_TRUE(facts.running);
    EXPECT_EQ(facts.session_id, "session-1");
    EXPECT_EQ(facts.participants, (std::vector<StatusParticipant>{{"Ana", true, true}, {"Bea", false, false}}));
    // Its engine ended, the session runs no more while its desktop is still being taken down.
    live.control->over.store(true);
    EXPECT_FALSE(session_facts(live).running);
    live.desktop->lock()->reset();
    EXPECT_FALSE(session_facts(live).running);
}

TEST(LiveSessionRecord, StoppedLocallyIsFlaggedAndALostTargetIsNot) {
    SessionControl local;
    end_session_locally(local, "Support session ended locally by S-1-5-21-1");
    EXPECT_TRUE(local.stopped_by_host.load());
    EXPECT_TRUE(local.cancel.is_cancelled());
    EXPECT_EQ(*local.stop_reason.lock(), "Support session ended locally by S-1-5-21-1");

    SessionControl lost;
    end_session_target_lost(lost, "Selected Windows session ended");
    EXPECT_FALSE(lost.stopped_by_host.load());
    EXPECT_TRUE(lost.cancel.is_cancelled());
    EXPECT_EQ(*lost.stop_reason.lock(), "Selected Windows session ended");
}

}  // namespace
}  // namespace velmora::daemon
