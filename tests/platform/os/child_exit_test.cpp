// Waiting for a real child on a thread and receiving its exit code.

#include "platform/os/child_exit.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::os {
namespace {

std::optional<std::int32_t> exit_code_of(const std::string& script) {
    process::Child child;
    child.program = "/bin/sh";
    child.arguments = {"-c", script};
    auto started = process::Process::start(child);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return std::nullopt;
    auto [tx, rx] = async::channel<std::int32_t>(1);
    std::thread(wait_child_exit, std::move(*started), std::move(tx)).join();
    auto code = rx.receive_blocking();
    // One code, then the end: the sender went with the child.
    EXPECT_FALSE(rx.receive_blocking());
    return code;
}

TEST(WaitChildExit, SendsTheExitCodeOnce) {
    EXPECT_EQ(exit_code_of("exit 7"), 7);
    EXPECT_EQ(exit_code_of("exit 0"), 0);
}

TEST(WaitChildExit, ASignalsEndReadsAsANegativeWindowsCode) {
    EXPECT_EQ(exit_code_of("kill -9 $$"), static_cast<std::int32_t>(0x80000009u));
}

}  // namespace
}  // namespace velmora::os
