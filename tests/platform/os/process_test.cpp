#include "platform/os/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::os {
namespace {

TEST(ProcessIsRunning, TellsARunningProcessFromAnEndedOrReplacedOne) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto started = process_start_time(self);
    ASSERT_TRUE(started);
    EXPECT_TRUE(process_is_running(self, std::nullopt));
    EXPECT_TRUE(process_is_running(self, *started));
    EXPECT_FALSE(process_is_running(self, *started + 1));  // the id now names another process
    EXPECT_FALSE(process_is_running(0, std::nullopt));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Ended but not yet reaped: a zombie has ended.
    for (int i = 0; i < 500 && process_start_time(static_cast<std::uint32_t>(child)); ++i) ::usleep(2000);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child), std::nullopt));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child), std::nullopt));
}

}  // namespace
}  // namespace velmora::os
