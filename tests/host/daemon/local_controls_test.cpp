// The person at the PC pausing, resuming and ending: who may do each while a
// session runs, what the identity and the event log keep, and how a stopped
// session carries its reason.

#include "host/daemon/local_controls.hpp"

#include <gtest/gtest.h>

#include "host/daemon/local_rights.hpp"
#include "support/recording_log.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

const security::WindowsTarget kAlice{1, std::string(64, 'a')};
const security::WindowsTarget kAliceAgain{1, std::string(64, 'c')};
const security::WindowsTarget kBob{2, std::string(64, 'b')};

Requester requester(security::WindowsTarget target, std::string sid, bool administrator = false) {
    return Requester{std::move(target), std::move(sid), administrator};
}

class LocalControls : public ::testing::Test {
protected:
    LocalControls() { spy.d.log = &log; }
    LiveSession& live(const security::WindowsTarget& target = kAlice) {
        LiveSession& s = spy.d.session.emplace();
        s.id = "session-1";
        s.facts.target = target;
        return s;
    }
    std::string reason() { return *spy.d.session->control->stop_reason.lock(); }

    test::SpyDaemon spy;
    testing::RecordingLog log;
};

TEST_F(LocalControls, PauseRequesterTable) {
    struct Case {
        const char* name;
        bool session;
        Requester who;
        bool paused;
    } cases[] = {
        {"no session, anybody", false, requester(kBob, "S-1-5-21-2"), true},
        {"the supported user", true, requester(kAlice, "S-1-5-21-1"), true},
        {"another user", true, requester(kBob, "S-1-5-21-2"), false},
        {"an administrator elsewhere", true, requester(kBob, "S-1-5-21-9", true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SpyDaemon fresh;
        fresh.d.log = &log;
        log.lines.clear();
        if (c.session) {
            LiveSession& s = fresh.d.session.emplace();
            s.id = "session-1";
            s.facts.target = kAlice;
        }
        ASSERT_TRUE(pause_remote_access(fresh.d, c.who));
        EXPECT_EQ(fresh.d.paused, c.paused);
        EXPECT_EQ(fresh.d.config.locally_paused, c.paused);
        EXPECT_EQ(fresh.saves, c.paused ? 1 : 0);
        const std::string message = "Remote access paused locally by " + c.who.sid;
        if (c.paused) {
            EXPECT_EQ(fresh.d.config.paused_by, (identity::PausedBy{c.who.target, c.who.sid}));
            EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 " + message});
        } else {
            EXPECT_EQ(fresh.problem(), kPauseRefused);
            EXPECT_TRUE(log.lines.empty());
        }
        if (c.session) {
            auto& control = *fresh.d.session->control;
            EXPECT_EQ(control.cancel.is_cancelled(), c.paused);
            EXPECT_EQ(control.stopped_by_host.load(), c.paused);
            EXPECT_EQ(*control.stop_reason.lock(), c.paused ? message : "");
        }
    }
}

TEST_F(LocalControls, APauseWhilePausedMakesTheNewerRequesterThePauserAndARefusedAuditIsIgnored) {
    ASSERT_TRUE(pause_remote_access(spy.d, requester(kAlice, "S-1-5-21-1")));
    log.refuse = true;
    ASSERT_TRUE(pause_remote_access(spy.d, requester(kBob, "S-1-5-21-2")));
    EXPECT_EQ(spy.d.config.paused_by->sid, "S-1-5-21-2");
    EXPECT_TRUE(spy.d.paused);
    EXPECT_EQ(spy.saves, 2);
}

TEST_F(LocalControls, AFailedSaveEndsTheLoopWithThePauseAlreadyInMemory) {
    spy.fail_save = true;
    EXPECT_FALSE(pause_remote_access(spy.d, requester(kAlice, "S-1-5-21-1")));
    EXPECT_TRUE(spy.d.paused);
}

TEST_F(LocalControls, ResumeRequesterTable) {
    struct Case {
        const char* name;
        Requester who;
        bool resumed;
    } cases[] = {
        {"the pauser after a new sign-in", requester(kAliceAgain, "S-1-5-21-1"), true},
        {"the pauser's SID in another case", requester(kBob, "s-1-5-21-1"), true},
        {"the pauser's sign-in", requester(kAlice, "S-1-5-21-7"), true},
        {"an administrator", requester(kBob, "S-1-5-21-2", true), true},
        {"another user", requester(kBob, "S-1-5-21-2"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SpyDaemon fresh;
        fresh.d.log = &log;
        log.lines.clear();
        ASSERT_TRUE(pause_remote_access(fresh.d, requester(kAlice, "S-1-5-21-1")));
        ASSERT_TRUE(resume_remote_access(fresh.d, c.who));
        EXPECT_EQ(fresh.d.paused, !c.resumed);
        EXPECT_EQ(fresh.d.config.locally_paused, !c.resumed);
        EXPECT_EQ(fresh.d.config.paused_by.has_value(), !c.resumed);
        EXPECT_EQ(fresh.saves, c.resumed ? 2 : 1);
        if (c.resumed)
            EXPECT_EQ(log.lines.back(), "host=host-1 Remote access resumed locally by " + c.who.sid);
        else
            EXPECT_EQ(fresh.problem(), kResumeRefused);
    }
}

TEST_F(LocalControls, ARefusedAuditKeepsTheHostPaused) {
    ASSERT_TRUE(pause_remote_access(spy.d, requester(kAlice, "S-1-5-21-1")));
    log.refuse = true;
    ASSERT_TRUE(resume_remote_access(spy.d, requester(kAlice, "S-1-5-21-1")));
    EXPECT_TRUE(spy.d.paused);
    EXPECT_TRUE(spy.d.config.locally_paused);
    EXPECT_EQ(spy.problem(), "Remote access stays paused; Windows audit failed: the event log is full");
    EXPECT_EQ(spy.saves, 1);
}

TEST_F(LocalControls, AResumeWithNothingPausedIsAuditedAndSaved) {
    ASSERT_TRUE(resume_remote_access(spy.d, requester(kBob, "S-1-5-21-2")));
    EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 Remote access resumed locally by S-1-5-21-2"});
    EXPECT_EQ(spy.saves, 1);
}

TEST_F(LocalControls, EndSessionRights) {
    struct Case {
        const char* name;
        Requester who;
        const char* asked;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {"the supported user", requester(kAlice, "S-1-5-21-1"), "session-1", std::nullopt},
        {"an administrator", requester(kBob, "S-1-5-21-9", true), "session-1", std::nullopt},
        {"another user", requester(kBob, "S-1-5-21-2"), "session-1", kEndSessionRefused},
        {"another session id", requester(kAlice, "S-1-5-21-1", true), "session-0", kSessionAlreadyEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        set_problem(*spy.d.status, "");
        LiveSession& s = live();
        end_session_on_request(spy.d, c.who, c.asked);
        EXPECT_EQ(s.control->cancel.is_cancelled(), !c.refusal);
        EXPECT_EQ(s.control->stopped_by_host.load(), !c.refusal);
        if (c.refusal) {
            EXPECT_EQ(spy.problem(), *c.refusal);
            EXPECT_TRUE(log.lines.empty());
        } else {
            const std::string message = "Support session ended locally by " + c.who.sid;
            EXPECT_EQ(reason(), message);
            EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 session=session-1 " + message});
        }
    }
}

TEST_F(LocalControls, EndingWithoutASessionDoesNothing) {
    end_session_on_request(spy.d, requester(kAlice, "S-1-5-21-1", true), "session-1");
    EXPECT_EQ(spy.problem(), "");
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace velmora::daemon
