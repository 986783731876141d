// Waiting for a real child on a thread and receiving its exit code.

#include "platform/os/child_exit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(WaitChildExit, AChildThatEndsOnceItsInputClosesGivesZero) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd input_read(ends[0]);
    Fd input_write(ends[1]);
    process::Child child;
    child.program = "/bin/sh";
    // Reads until the end of its input: it ends only once the waiter closed the write end.
    child.arguments = {"-c", "cat >/dev/null && exit 0; exit 5"};
    child.standard_input = input_read.get();
    auto started = process::Process::start(child);
    ASSERT_TRUE(started) << started.error().message();
    input_read = Fd();
    ChildHandles handles(std::move(*started));
    handles.standard_input = std::move(input_write);
    auto [tx, rx] = async::channel<std::int32_t>(1);
    std::thread waiter(wait_child_exit, std::move(handles), std::move(tx));
    EXPECT_EQ(rx.receive_blocking(), 0);
    waiter.join();
}

}  // namespace
}  // namespace velmora::os
