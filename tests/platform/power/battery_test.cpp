#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/power/battery.hpp"

namespace velmora::platform {
namespace {

using Supplies = std::map<std::string, std::map<std::string, std::string>>;

struct Fixture {
    std::filesystem::path root;
    explicit Fixture(const Supplies& supplies) {
        char pattern[] = "/tmp/velmora-power-supply-XXXXXX";
        root = ::mkdtemp(pattern);
        for (const auto& [name, files] : supplies) {
            std::filesystem::create_directories(root / name);
            for (const auto& [file, text] : files) std::ofstream(root / name / file) << text << "\n";
        }
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

TEST(PowerSupply, ReadsMainsAndTheFirstBattery) {
    struct Case {
        const char* name;
        Supplies supplies;
        PowerSupplyStatus expected;
    };
    const Case cases[] = {
        {"laptop on battery",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "39"}, {"status", "Discharging"}}},
          {"BAT1", {{"type", "Battery"}, {"capacity", "90"}}}},
         {false, 39}},
        {"laptop on mains", {{"ADP1", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "10"}}}},
         {true, 10}},
        {"battery alone, discharging", {{"BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}}}},
         {false, 40}},
        {"battery alone, charging", {{"BAT0", {{"type", "Battery"}, {"capacity", "12"}, {"status", "Charging"}}}},
         {std::nullopt, 12}},
        {"unreadable capacity", {{"BAT0", {{"type", "Battery"}, {"capacity", "101"}, {"status", "Discharging"}}}},
         {false, std::nullopt}},
        {"desktop", {}, {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        Fixture f(c.supplies);
        const PowerSupplyStatus read = read_power_supply(f.root);
        EXPECT_EQ(read.on_mains, c.expected.on_mains) << c.name;
        EXPECT_EQ(read.battery_percent, c.expected.battery_percent) << c.name;
    }
    EXPECT_EQ(read_power_supply("/nonexistent/power_supply").on_mains, std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
