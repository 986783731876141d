// The housekeeping of a pass: what a reaped session leaves (the table of its
// end, whether the Host stopped it and whether consent was given), the
// enrolment prompt's end, the update hold taken over only while idle, and
// when the Maintenance copy is refreshed.

#include "host/daemon/housekeeping.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "host/maintenance/host_side.hpp"
#include "host/state/update_records.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RecordSessionEnd, OutcomeStoppedByHostAndConsentGiveLastEndedAndResume) {
    struct Case {
        TaskEnd end;
        bool cancelled;
        bool stopped_by_host;
        bool consent;
        bool last_ended;
        bool resume;
    } cases[] = {
        {TaskEnd::finished, false, false, true, true, false},  // a normal end clears an earlier record
        {TaskEnd::failed, false, false, true, true, true},     // the relay connection dropped
        {TaskEnd::panicked, false, false, true, true, true},
        {TaskEnd::finished, true, false, true, true, true},    // cancelled
        {TaskEnd::failed, false, true, true, false, false},    // the person ended it through the Host
        {TaskEnd::finished, false, true, true, false, false},
        {TaskEnd::failed, false, false, false, false, false},  // never consented: nothing to hand over
        {TaskEnd::finished, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end) * 1000 + c.cancelled * 100 + c.stopped_by_host * 10 + c.consent);
        EndedSession ended{"s1", "tech", "viewer-key", {2, std::string(64, 'e')}, 5,
                           c.stopped_by_host, c.consent, c.cancelled, c.end, "relay lost"};
        std::optional<LastEnded> last_ended = LastEnded{"old", 1, {}, 0};
        std::optional<ResumeRecord> resume = ResumeRecord{"old", "t", "k", {}, 1, 1};
        StatusRecord status;
        record_session_end(ended, last_ended, resume, status, 500);
        EXPECT_EQ(last_ended, (c.last_ended ? LastEnded{"s1", 500, {2, std::string(64, 'e')}, 5} : LastEnded{"old", 1, {}, 0}));
        if (c.resume) {
            EXPECT_EQ(resume, (ResumeRecord{"s1", "tech", "viewer-key", {2, std::string(64, 'e')}, 5, 500}));
        } else {
            EXPECT_FALSE(resume);
        }
        EXPECT_EQ(problem_of(status), c.end == TaskEnd::failed ? "relay lost" : "");
    }
}

TEST(RecordEnrollmentEnd, AnErrorIsShownAndAPanicDropped) {
    StatusRecord status;
    record_enrollment_end(async::Joined<Status>(Status{}), status);
    EXPECT_EQ(problem_of(status), "");
    record_enrollment_end(std::unexpected(async::JoinFailure{"boom"}), status);
    EXPECT_EQ(problem_of(status), "");
    record_enrollment_end(async::Joined<Status>(Status(fail("the prompt failed"))), status);
    EXPECT_EQ(problem_of(status), "Enrollment: the prompt failed");
}

class UpdateHoldTest : public test::StateFolderTest {
protected:
    UpdateHoldTest() : storage(open()) {}
    Result<bool> check_update_hold(const state::HostStorage& in, bool idle, StatusRecord& record) {
        return daemon::check_update_hold(in, idle, record, seen, now, &log);
    }
    state::HostStorage storage;
    StatusRecord status;
    std::optional<HoldSeen> seen;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
};

TEST_F(UpdateHoldTest, AHoldIsCarriedOverOnlyWhileIdle) {
    auto stop = check_update_hold(storage, true, status);
    ASSERT_TRUE(stop);
    EXPECT_FALSE(*stop);
    auto health = state::read_update_health(storage);
    ASSERT_TRUE(health && *health);
    EXPECT_EQ((*health)->version, "0.49.4");
    EXPECT_EQ((*health)->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE((*health)->hold);

    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "nonce-1", true));
    stop = check_update_hold(storage, false, status);
    ASSERT_TRUE(stop);
    EXPECT_FALSE(*stop) << "a live session keeps the heartbeats going";
    EXPECT_FALSE((*state::read_update_health(storage))->hold);
    EXPECT_EQ(problem_of(status), "");

    stop = check_update_hold(storage, true, status);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(*stop);
    EXPECT_EQ((*state::read_update_health(storage))->hold, "nonce-1");
    EXPECT_EQ(problem_of(status), kUpdateHoldText);

    files.fail_at = files.calls + 1;
    EXPECT_FALSE(check_update_hold(storage, true, status)) << "a failed health write ends the loop";
}

// A Maintenance service that failed, or is gone, can leave a hold nothing removes: seen for
// longer than an update can take, it goes with an event and the heartbeats go on.
TEST_F(UpdateHoldTest, AHoldSeenForLongerThanAnUpdateTakesIsRemovedWithAnEvent) {
    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "stray", false));
    EXPECT_EQ(check_update_hold(storage, true, status), true);
    now += maintenance::kLongestUpdateHold;
    EXPECT_EQ(check_update_hold(storage, true, status), true) << "not yet longer than an update takes";
    EXPECT_EQ(events(), "");
    // Another hold (another update) is another hold: its time starts when it is seen.
    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "next", false));
    now += 1s;
    EXPECT_EQ(check_update_hold(storage, true, status), true);
    now += maintenance::kLongestUpdateHold;
    EXPECT_EQ(check_update_hold(storage, true, status), true);
    now += 1s;
    EXPECT_EQ(check_update_hold(storage, true, status), false);
    EXPECT_FALSE(*state::state_file_exists(storage, state::kUpdateHoldFile));
    EXPECT_FALSE((*state::read_update_health(storage))->hold);
    EXPECT_NE(events().find("Velmora Host: an update hold that no update ended within 9 minutes was removed; remote "
                            "access resumes"),
              std::string::npos)
        << events();
    // Seen while a session runs counts too: the session's end finds it old.
    ASSERT_TRUE(state::write_update_hold(storage.services, storage.dir, "during a session", false));
    EXPECT_EQ(check_update_hold(storage, false, status), false);
    now += maintenance::kLongestUpdateHold + 1s;
    EXPECT_EQ(check_update_hold(storage, true, status), false);
    EXPECT_FALSE(*state::state_file_exists(storage, state::kUpdateHoldFile));
}

TEST_F(UpdateHoldTest, TheMaintenanceCopyComesWhenIdleAndNotInSafeModeEverySixHours) {
    boost::asio::thread_pool threads{1};
    const auto pool = async::blocking_pool(threads);
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    MaintenanceCopy copy{start + kFirstMaintenance, nullptr};
    EXPECT_FALSE(refresh_maintenance_copy(copy, false, true, start + 119s, pool, storage));
    EXPECT_FALSE(refresh_maintenance_copy(copy, false, false, start + 120s, pool, storage)) << "not during a session";
    EXPECT_FALSE(refresh_maintenance_copy(copy, true, true, start + 120s, pool, storage)) << "not in Safe Mode";
    EXPECT_TRUE(refresh_maintenance_copy(copy, false, true, start + 120s, pool, storage));
    EXPECT_EQ(copy.next, start + 120s + 21600s);
    threads.join();  // the job has ended
    EXPECT_FALSE(maintenance_running(copy));
    EXPECT_FALSE(copy.running);
    EXPECT_FALSE(refresh_maintenance_copy(copy, false, true, start + 21719s, pool, storage));
    EXPECT_TRUE(refresh_maintenance_copy(copy, false, true, start + 21720s, pool, storage));
}

}  // namespace
}  // namespace velmora::daemon
