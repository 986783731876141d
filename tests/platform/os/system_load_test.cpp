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

// Each row is a second sample after "cpu  100 0 100 700 100": 1000 ticks, 800 of them idle.
TEST(SystemLoad, ProcessorShareOfTheSecondSample) {
    struct Case {
        const char* name;
        const char* second;
        std::optional<std::uint8_t> percent;
    };
    const std::vector<Case> cases = {
        {"100 new ticks, 25 idle", "cpu  150 0 125 725 100 0 0 0\n", 75},
        {"no time passed", "cpu  100 0 100 700 100 0 0 0\n", std::nullopt},
        {"idle went back", "cpu  300 0 200 600 100 0 0 0\n", std::nullopt},
        {"all went back", "cpu  1 0 1 1 1 0 0 0\n", std::nullopt},
        // 1 busy tick of 8: 12.5 rounds away from zero.
        {"a half rounds up", "cpu  101 0 100 707 100 0 0 0\n", 13},
        {"one busy tick of 300", "cpu  101 0 100 999 100 0 0 0\n", 0},
        {"iowait counts as idle", "cpu  100 0 100 700 200 0 0 0\n", 0},
        {"irq, softirq and steal count as busy", "cpu  100 0 100 700 100 10 10 20\n", 100},
    };
    for (const Case& c : cases) {
        test::TempDir proc;
        write(proc / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
        std::optional<LoadSample> previous;
        EXPECT_FALSE(sample_system_load(previous, proc.path()).cpu_percent) << c.name;
        write(proc / "stat", c.second);
        EXPECT_EQ(sample_system_load(previous, proc.path()).cpu_percent, c.percent) << c.name;
    }
}

TEST(SystemLoad, MoreAvailableThanInstalledIsNoneUsed) {
    test::TempDir proc;
    write(proc / "meminfo", "MemTotal:       1000 kB\nMemAvailable:    4000 kB\n");
    std::optional<LoadSample> previous;
    const SystemLoad load = sample_system_load(previous, proc.path());
    EXPECT_EQ(load.memory_total_bytes, 1000u * 1024);
    EXPECT_EQ(load.memory_used_bytes, 0u);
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
