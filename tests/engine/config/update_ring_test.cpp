// The update ring from the machine settings: "lab" in any case, the former
// product's key as fallback, nothing for anything else.

#include "engine/config/update_ring.hpp"

#include <gtest/gtest.h>

#include "support/machine_values.hpp"


namespace velmora::config {
namespace {

TEST(UpdateRing, IsLabInAnyCaseOrNothing) {
    struct Case {
        std::optional<MachineValue> current, former;
        std::optional<std::string> expected;
    } cases[] = {
        {MachineValue{kTextValue, testing::utf16le("lab")}, std::nullopt, "lab"},
        {MachineValue{kTextValue, testing::utf16le("LaB")}, std::nullopt, "lab"},
        {MachineValue{kTextValue, testing::utf16le("lab", false)}, std::nullopt, "lab"},
        {MachineValue{kTextValue, testing::utf16le("labs")}, std::nullopt, std::nullopt},
        {MachineValue{kTextValue, testing::utf16le("stable")}, MachineValue{kTextValue, testing::utf16le("lab")}, std::nullopt},
        {MachineValue{kDwordValue, std::string(4, '\0')}, MachineValue{kTextValue, testing::utf16le("LAB")}, "lab"},
        {std::nullopt, MachineValue{kTextValue, testing::utf16le("lab")}, "lab"},
        {std::nullopt, MachineValue{kTextValue, testing::utf16le("l\xe1" "b")}, std::nullopt},
        // Over 64 bytes: unreadable, so the former key counts.
        {MachineValue{kTextValue, testing::utf16le(std::string(40, ' '))}, MachineValue{kTextValue, testing::utf16le("lab")},
         "lab"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        testing::MachineValues v;
        if (c.current) v.values[{"SOFTWARE\\Velmora", "UpdateRing"}] = *c.current;
        if (c.former) v.values[{"SOFTWARE\\Olvenar", "UpdateRing"}] = *c.former;
        EXPECT_EQ(update_ring(v), c.expected);
    }
}

TEST(MachineDword, ReadsFourLittleEndianBytesOfADword) {
    testing::MachineValues v;
    v.values[{"K", "a"}] = MachineValue{kDwordValue, std::string("\x01\x02\0\0", 4)};
    v.values[{"K", "b"}] = MachineValue{kTextValue, std::string("\x01\x02\0\0", 4)};
    v.values[{"K", "c"}] = MachineValue{kDwordValue, std::string("\x01\x02", 2)};
    EXPECT_EQ(read_dword(v, "K", "a"), 0x201u);
    EXPECT_EQ(read_dword(v, "K", "b"), std::nullopt);
    EXPECT_EQ(read_dword(v, "K", "c"), std::nullopt);
    EXPECT_EQ(read_dword(v, "K", "d"), std::nullopt);
}

}  // namespace
}  // namespace velmora::config
