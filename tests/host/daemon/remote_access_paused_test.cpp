// The check of the pause that tasks running beside the daemon's main loop make.

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/daemon/power_jobs_step.hpp"

namespace velmora::daemon {
namespace {

TEST(RemoteAccessPaused, FollowsTheStatusRecord) {
    StatusRecord status;
    EXPECT_FALSE(remote_access_paused(status));
    status.lock()->paused = true;
    EXPECT_TRUE(remote_access_paused(status));
    status.lock()->paused = false;
    EXPECT_FALSE(remote_access_paused(status));
}

TEST(RemoteAccessPaused, APoisonedRecordAnswersPaused) {
    StatusRecord status;
    try {
        auto held = status.lock();
        held->paused = false;
        throw std::runtime_error("a writer failed half-way");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(status.poisoned());
    EXPECT_FALSE(status.lock()->paused);
    EXPECT_TRUE(remote_access_paused(status));
}

}  // namespace
}  // namespace velmora::daemon
