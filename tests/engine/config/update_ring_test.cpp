// The update ring from the machine settings: "lab" in any case, the former
// product's key as fallback, nothing for anything else.

#include "engine/config/update_ring.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::config {
namespace {

std::string utf16(std::string_view ascii, bool nul = true) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    if (nul) out += std::string("\0\0", 2);
    return out;
}

struct Values final : MachineSettings {
    std::map<std::pair<std::string, std::string>, MachineValue> values;
    std::optional<MachineValue> read(std::string_view key, std::string_view name, std::size_t limit) const override {
        auto it = values.find({std::string(key), std::string(name)});
        if (it == values.end() || it->second.data.size() > limit) return std::nullopt;
        return it->second;
    }
};

TEST(UpdateRing, IsLabInAnyCaseOrNothing) {
    struct Case {
        std::optional<MachineValue> current, former;
        std::optional<std::string> expected;
    } cases[] = {
        {MachineValue{kTextValue, utf16("lab")}, std::nullopt, "lab"},
        {MachineValue{kTextValue, utf16("LaB")}, std::nullopt, "lab"},
        {MachineValue{kTextValue, utf16("lab", false)}, std::nullopt, "lab"},
        {MachineValue{kTextValue, utf16("labs")}, std::nullopt, std::nullopt},
        {MachineValue{kTextValue, utf16("stable")}, MachineValue{kTextValue, utf16("lab")}, std::nullopt},
        {MachineValue{kDwordValue, std::string(4, '\0')}, MachineValue{kTextValue, utf16("LAB")}, "lab"},
        {std::nullopt, MachineValue{kTextValue, utf16("lab")}, "lab"},
        {std::nullopt, MachineValue{kTextValue, utf16("l\xe1" "b")}, std::nullopt},
        {MachineValue{kTextValue, utf16(std::string(40, ' '))}, MachineValue{kTextValue, utf16("lab")}, "lab"},  // over 64 bytes
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Values v;
        if (c.current) v.values[{"SOFTWARE\\Velmora", "UpdateRing"}] = *c.current;
        if (c.former) v.values[{"SOFTWARE\\Olvenar", "UpdateRing"}] = *c.former;
        EXPECT_EQ(update_ring(v), c.expected);
    }
}

TEST(MachineDword, ReadsFourLittleEndianBytesOfADword) {
    Values v;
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
