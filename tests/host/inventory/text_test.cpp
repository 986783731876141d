#include <gtest/gtest.h>

#include "host/inventory/text.hpp"

namespace velmora::inventory {
namespace {

TEST(InventoryText, CleanText) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::optional<std::string> out;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    const Case cases[] = {
        {"  a \t\n b  ", 10, "a b"},
        {"\x01\x7f a\xC2\x85" "b", 10, "a b"},  // C0, DEL and C1 controls become spaces
        {" \x01\x02 \t", 10, std::nullopt},
        {"", 5, std::nullopt},
        {"abcdef", 3, "abc"},
        {"ab " + emoji, 5, "ab " + emoji},
        {"ab " + emoji, 4, "ab"},
        {"abc" + emoji, 4, "abc"},  // the character above U+FFFF is dropped whole
        {"ab cd", 3, "ab"},          // the space left by the cut goes
        {"a\xff" "b", 5, "a\xEF\xBF\xBD" "b"},
        {"Stra\xC3\x9F" "e", 6, "Stra\xC3\x9F" "e"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_text(c.in, c.limit), c.out) << c.in;
    const std::string long_text = std::string(255, 'x') + " " + std::string(44, 'y');
    EXPECT_EQ(clean_text(long_text, 256), std::string(255, 'x'));
}

TEST(InventoryText, SerialNumberJunk) {
    for (const char* junk : {"", "   ", "0000-0000", " - - ", "To Be Filled By O.E.M.", "System Serial Number",
                             "Default string", "NONE", "n/a", "Not Specified", "not applicable", "o.e.m."})
        EXPECT_EQ(serial_number(junk), std::nullopt) << junk;
    EXPECT_EQ(serial_number("ABC 123"), "ABC 123");
    EXPECT_EQ(serial_number("  PF3X0Y  "), "PF3X0Y");
}

TEST(InventoryText, EditionAndBuild) {
    EXPECT_EQ(edition(std::nullopt, "Windows 10 Pro", "22631"), "Windows 11 Pro");
    EXPECT_EQ(edition(std::nullopt, "Windows 10 Pro", "19045"), "Windows 10 Pro");
    EXPECT_EQ(edition(std::nullopt, "Windows 10 Pro", "+22000"), "Windows 11 Pro");
    EXPECT_EQ(edition(std::nullopt, "Windows 10 Pro", "22631x"), "Windows 10 Pro");
    EXPECT_EQ(edition(std::nullopt, "Windows 10 Pro", std::nullopt), "Windows 10 Pro");
    EXPECT_EQ(edition("Microsoft Microsoft Windows 11 Pro", std::nullopt, "19045"), "Windows 11 Pro");
    EXPECT_EQ(edition("Microsoft Windows 10 Pro", "Windows 10 Home", "22631"), "Windows 10 Pro");
    EXPECT_EQ(edition(std::nullopt, std::nullopt, "22631"), std::nullopt);
    EXPECT_FALSE(is_windows_11_build("99999999999"));
    EXPECT_EQ(build_text("22631", 3880), "22631.3880");
    EXPECT_EQ(build_text("22631", std::nullopt), "22631");
    EXPECT_EQ(build_text(std::nullopt, 3880), std::nullopt);
}

TEST(InventoryText, ProcessorSums) {
    using C = std::vector<std::optional<std::uint32_t>>;
    EXPECT_EQ(processor_sum(C{8, 8}), 16u);
    EXPECT_EQ(processor_sum(C{8, std::nullopt}), std::nullopt);
    EXPECT_EQ(processor_sum(C{1}), 1u);
    EXPECT_EQ(processor_sum(C{4096}), 4096u);
    EXPECT_EQ(processor_sum(C{4000, 97}), std::nullopt);
    EXPECT_EQ(processor_sum(C{0}), std::nullopt);
    EXPECT_EQ(processor_sum(C{}), std::nullopt);
    EXPECT_EQ(processor_sum(C{0xFFFFFFFFu, 2}), 1u);  // a 32-bit sum
}

TEST(InventoryText, TimeZone) {
    EXPECT_EQ(time_zone("W. Europe Standard Time", -120), (TimeZoneInfo{"W. Europe Standard Time", 120}));
    EXPECT_EQ(time_zone("America/New_York", 300), (TimeZoneInfo{"America/New_York", -300}));
    EXPECT_EQ(time_zone(std::string("UTC\0\0", 5), 0), (TimeZoneInfo{"UTC", 0}));
    EXPECT_EQ(time_zone("Etc/GMT+14", 840), (TimeZoneInfo{"Etc/GMT+14", -840}));
    EXPECT_EQ(time_zone("Etc/GMT+14", 841), std::nullopt);
    EXPECT_EQ(time_zone("Etc/GMT-14", -841), std::nullopt);
    EXPECT_EQ(time_zone("Bad;Zone", 0), std::nullopt);
    EXPECT_EQ(time_zone("Zone\xC3\xA9", 0), std::nullopt);
    EXPECT_EQ(time_zone("", 0), std::nullopt);
    EXPECT_EQ(time_zone(std::string(65, 'a'), 0), std::nullopt);
    EXPECT_TRUE(time_zone(std::string(64, 'a'), 0));
}

TEST(InventoryText, AccountAndDisplayName) {
    EXPECT_EQ(account("CORP", "jane"), "CORP\\jane");
    EXPECT_EQ(account("", "jane"), "jane");
    EXPECT_EQ(account(std::nullopt, "jane"), "jane");
    EXPECT_EQ(account("CORP", std::nullopt), std::nullopt);
    EXPECT_EQ(display_name("CORP\\jane", "JANE"), std::nullopt);
    EXPECT_EQ(display_name("CORP\\jane", "Jane Doe"), "Jane Doe");
    EXPECT_EQ(display_name("jane", "Jane"), std::nullopt);
    EXPECT_EQ(display_name(std::nullopt, "Jane"), std::nullopt);
}

}  // namespace
}  // namespace velmora::inventory
