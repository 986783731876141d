#include "platform/os/system_load.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(SystemLoad, ProcessorUseBetweenSamplesAndMemory) {
    test::TempDir proc;
    write(proc / "meminfo", "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:    4000 kB\n");
    write(proc / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    std::optional<LoadSample> previous;
    SystemLoad first = sample_system_load(previous, proc.path());
    EXPECT_FALSE(first.cpu_percent);
    EXPECT_EQ(first.memory_total_bytes, 16000u * 1024);
    EXPECT_EQ(first.memory_used_bytes, 12000u * 1024);
    // 300 of the next 1000 ticks were busy.
    write(proc / "stat", "cpu  300 0 200 1200 300 0 0 0 0 0\n");
    EXPECT_EQ(sample_system_load(previous, proc.path()).cpu_percent, 30);
    // Counters that went back (a new boot) give no figure.
    write(proc / "stat", "cpu  1 0 1 1 1 0 0 0 0 0\n");
    EXPECT_FALSE(sample_system_load(previous, proc.path()).cpu_percent);

    test::TempDir empty;
    std::optional<LoadSample> none;
    const SystemLoad unknown = sample_system_load(none, empty.path());
    EXPECT_FALSE(unknown.cpu_percent || unknown.memory_total_bytes || unknown.memory_used_bytes);
}

TEST(SystemLoad, ThisMachine) {
    std::optional<LoadSample> previous;
    (void)sample_system_load(previous);
    const SystemLoad load = sample_system_load(previous);
    ASSERT_TRUE(load.memory_total_bytes);
    EXPECT_GT(*load.memory_total_bytes, 0u);
    if (load.cpu_percent) {
        EXPECT_LE(*load.cpu_percent, 100);
    }
}

}  // namespace
}  // namespace velmora::os
