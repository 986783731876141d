// Every variant, over generated values that pass the checks: what the writer
// writes reads back as the same command, whatever order its members come in.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/command.hpp"
#include "engine/session/command_passes.hpp"
#include "print_command.hpp"
#include "support/generated_commands.hpp"

namespace velmora::session {
namespace {

namespace cmd = command;

using test::Gen;
using test::make;

// The same object with its members in name order, so "type" is rarely first.
std::string members_reordered(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return value ? json::to_text(*value) : text;
}

template <std::size_t I>
void round_trip_variant(Gen& g) {
    using V = std::variant_alternative_t<I, command::Variant>;
    for (int round = 0; round < 300; ++round) {
        const Command c(std::in_place_index<I>, make(g, std::type_identity<V>{}));
        ASSERT_TRUE(validate_command(c)) << testing::PrintToString(c) << ": " << validate_command(c).error().message();
        const auto text = serialize_command(c);
        ASSERT_TRUE(text);
        ASSERT_TRUE(text->starts_with("{\"type\":\"" + std::string(V::kType) + "\"")) << *text;
        auto back = parse_command(*text);
        ASSERT_TRUE(back) << *text << "\n  refused: " << back.error().message();
        ASSERT_EQ(*back, c) << *text;
        auto two = detail::read_in_two_passes(*text);
        ASSERT_TRUE(two) << *text << "\n  two passes refuse: " << two.error().message();
        EXPECT_EQ(*two, c) << *text;
        EXPECT_EQ(*serialize_command(*back), *text);
        // Nested in a worker request, the same text reads as the same command and writes the same bytes.
        json::Parser held(*text, json::Source::Held);
        auto nested = read_nested_command(held);
        ASSERT_TRUE(nested) << *text << "\n  nested reader refuses: " << nested.error().message();
        EXPECT_EQ(*nested, c) << *text;
        EXPECT_EQ(*serialize_command(*nested), *text);
        if constexpr (!std::is_same_v<V, cmd::Manage>) {  // a request keeps its members' order
            const std::string reordered = members_reordered(*text);
            auto again = parse_command(reordered);
            ASSERT_TRUE(again) << reordered << "\n  refused: " << again.error().message();
            EXPECT_EQ(*again, c) << reordered;
        }
    }
}

TEST(CommandRoundTrip, EveryVariantOverGeneratedValues) {
    Gen g(20240611);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (round_trip_variant<I>(g), ...);
    }(std::make_index_sequence<kCommandVariants>{});
}

}  // namespace
}  // namespace velmora::session
