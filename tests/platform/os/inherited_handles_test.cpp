// A real child started with the restricted list keeps exactly the two descriptors.

#include "platform/os/inherited_handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"

namespace velmora::os {
namespace {

// Both ends are close-on-exec, so a child receives one only when it is passed on explicitly, and
// each end is closed when its Fd is replaced or destroyed.
struct Pipe {
    Fd read;
    Fd write;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = Fd(ends[0]);
        write = Fd(ends[1]);
    }
};

std::string read_all(Fd& fd) {
    std::string text;
    char buffer[256];
    // Stops at end of input or on an error. A pipe reports its end only once every write end is
    // closed, so a write end still open in this process would block the loop forever.
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(InheritedHandles, TheChildKeepsExactlyTheTwoDescriptors) {
    Pipe first, second, report;
    // Open without close-on-exec: a descriptor that would leak if the list were not all.
    Fd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);

    process::Child child;
    child.program = "/bin/sh";
    // The script expects the first kept descriptor as 3 and the second as 4. It then prints the
    // number of anything open from 5 to 64 to its output, so an empty report means nothing else
    // came through.
    child.arguments = {"-c",
                       "echo one >&3; echo two >&4; for n in $(seq 5 64); do "
                       "[ -e /proc/$$/fd/$n ] && echo $n; done; exit 0"};
    // The list starts with the stray descriptor to show that the call replaces the contents and
    // does not append to them.
    child.kept_descriptors = {stray.get()};
    ASSERT_TRUE(set_inherited_handles(child.kept_descriptors, first.write.get(), second.write.get()));
    EXPECT_EQ(child.kept_descriptors, (std::vector<int>{first.write.get(), second.write.get()}));
    child.standard_output = report.write.get();

    auto started = process::Process::start(child);
    ASSERT_TRUE(started) << started.error().message();
    first.write = Fd();
    second.write = Fd();
    report.write = Fd();
    EXPECT_EQ(read_all(first.read), "one\n");
    EXPECT_EQ(read_all(second.read), "two\n");
    EXPECT_EQ(read_all(report.read), "") << "descriptors beyond the two reached the child";
    EXPECT_EQ(started->wait(), 0u);
}

TEST(InheritedHandles, ADescriptorThatIsNotOpenIsRefusedAndTheListKept) {
    Pipe open_one;
    int closed = -1;
    {
        Pipe gone;
        closed = gone.read.get();
    }
    // The bad descriptor is tried in either position, once as a number that was open until gone
    // was destroyed and once as -1.
    for (const auto& [a, b] : {std::pair{open_one.read.get(), closed}, std::pair{closed, open_one.read.get()},
                               std::pair{-1, open_one.read.get()}}) {
        // An unrelated entry makes a list that was cleared or partly filled before the refusal
        // visible.
        std::vector<int> kept{open_one.write.get()};
        auto set = set_inherited_handles(kept, a, b);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(), kInheritedHandlesFailed);
        EXPECT_EQ(set.error().code(), EBADF);
        EXPECT_EQ(kept, std::vector<int>{open_one.write.get()});
    }
}

}  // namespace
}  // namespace velmora::os
