#include <gtest/gtest.h>

#include "platform/webview/option_menu.hpp"

namespace velmora::platform::webview {
namespace {

TEST(OptionMenuTypeAhead, FindsFromTheFocusOnWrapsRoundAndSkipsWhatCannotBeChosen) {
    // As the drop-down keeps them: case-folded, a disabled option among them.
    const std::vector<std::string> labels{"alpha", "beta", "gamma", "delta", "apple", "\xc3\xa9lan"};
    const std::vector<bool> choosable{true, true, false, true, true, true};
    struct Case {
        std::optional<std::size_t> current;
        std::string typed;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {std::nullopt, "a", 0},
        {0, "a", 4},                      // the same first letter steps on
        {4, "a", 0},                      // and round
        {0, "aa", 4},                     // typed again, still stepping
        {4, "ap", 4},                     // a longer prefix keeps the option while it matches
        {4, "al", 0},                     // else looks on and round
        {3, "b", 1},
        {0, "g", std::nullopt},           // gamma is disabled
        {0, "z", std::nullopt},
        {std::nullopt, "\xc3\xa9", 5},    // a character of two bytes
        {5, "\xc3\xa9\xc3\xa9", 5},       // repeated, the only one it finds is itself
        {0, "", std::nullopt},
        {0, "\xff", std::nullopt},        // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typed_option(labels, choosable, c.current, c.typed), c.found)
            << "typed '" << c.typed << "' from " << (c.current ? std::to_string(*c.current) : "none");
    }
    EXPECT_EQ(typed_option({}, {}, std::nullopt, "a"), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform::webview
