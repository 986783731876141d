// The update ring from the machine settings: "lab" in any case, the former
// product's key as fallback, nothing for anything else.

#include "engine/config/update_ring.hpp"

#include <gtest/gtest.h>

#include "support/machine_values.hpp"

namespace velmora::config {
namespace {

TEST(UpdateRing, IsLabInAnyCaseOrNothing) {
    struct Case {
        std::optional<std::u16string> current, former;
        std::optional<std::string> expected;
    } cases[] = {
        {u"lab", std::nullopt, "lab"},
        {u"LaB", std::nullopt, "lab"},
        {u"labs", std::nullopt, std::nullopt},
        {u"", u"lab", std::nullopt},
        {u"stable", u"lab", std::nullopt},
        {std::nullopt, u"LAB", "lab"},
        {std::nullopt, u"l\u00e1b", std::nullopt},
        {std::nullopt, u"\u016c\u0161\u0142", std::nullopt},  // units whose low byte would read as letters
        {std::u16string(31, u'x'), u"lab", std::nullopt},     // 64 bytes with its 0 unit: read
        {std::u16string(32, u'x'), u"lab", "lab"},            // 66 bytes: unreadable, so the former key
        {u"  LAB\t", std::nullopt, "lab"},                     // white space around it is trimmed
        {u"\u3000lab\u00a0", std::nullopt, "lab"},
        {u"l ab", std::nullopt, std::nullopt},
        {u" lab2 ", u"lab", std::nullopt},                     // a valid current value ends the lookup
        {u"beta", u"lab", std::nullopt},
        {std::u16string(u"la") + char16_t(0xd800), u"lab", "lab"},  // not valid UTF-16: the former key
        {std::u16string(1, char16_t(0xdc00)), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        testing::MachineValues v;
        if (c.current) v.texts[{"SOFTWARE\\Velmora", "UpdateRing"}] = *c.current;
        if (c.former) v.texts[{"SOFTWARE\\Olvenar", "UpdateRing"}] = *c.former;
        EXPECT_EQ(update_ring(v), c.expected);
    }
}

}  // namespace
}  // namespace velmora::config
