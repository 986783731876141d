#include "platform/os/wait_handle.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "support/async.hpp"

namespace velmora::os {
namespace {

using namespace std::chrono_literals;

TEST(WaitHandle, ASignalledHandleCompletesAtOnceAndANeverSignalledOneAtItsLimit) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(velmora::testing::run_async(wait_handle(fd, 3s)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);

    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Signalled: done on the first look, whatever the limit.
    EXPECT_TRUE(velmora::testing::run_async(wait_handle(fd, 24h)));
    ::close(fd);
}

}  // namespace
}  // namespace velmora::os
