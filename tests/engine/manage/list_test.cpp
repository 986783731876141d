// Pages of management lists and the cache of list snapshots.

#include "engine/manage/list.hpp"

#include <gtest/gtest.h>

namespace velmora::manage {
namespace {

// A row whose compact JSON is `bytes` long: a string of bytes - 2 letters.
json::Value row(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'r')); }

std::string page(const std::vector<json::Value>& rows, std::uint32_t offset) {
    const json::Value p = page_items(rows, offset);
    return std::to_string(p.find("items")->as_array()->size()) + " from " + json::to_text(*p.find("offset")) +
           " of " + json::to_text(*p.find("total")) + ", next " + json::to_text(*p.find("next"));
}

TEST(ManagePaging, PagesKeepTo40000Bytes) {
    const std::vector<json::Value> small(10, row(9999));
    EXPECT_EQ(page(small, 0), "4 from 0 of 10, next 4");
    EXPECT_EQ(page(small, 8), "2 from 8 of 10, next null");
    EXPECT_EQ(page(small, 10), "0 from 10 of 10, next null");
    EXPECT_EQ(page(small, 4000000), "0 from 10 of 10, next null");
    const std::vector<json::Value> big{row(40001), row(2)};
    EXPECT_EQ(page(big, 0), "1 from 0 of 2, next 1");
    EXPECT_EQ(page({row(10000), row(10000), row(10000), row(9996)}, 0), "4 from 0 of 4, next null");
    EXPECT_EQ(page({row(10000), row(10000), row(10000), row(9997)}, 0), "3 from 0 of 4, next 3");
    EXPECT_EQ(page({}, 0), "0 from 0 of 0, next null");
}

TEST(ManagePaging, OffsetZeroIsFreshAndASeventeenthKeyEmptiesTheCache) {
    ManageState state(1);
    int made = 0;
    auto make = [&made]() -> Result<std::vector<json::Value>> {
        ++made;
        return std::vector<json::Value>{json::Value(made)};
    };
    auto first = [](const Result<json::Value>& p) { return json::to_text((*p->find("items")->as_array())[0]); };
    EXPECT_EQ(first(cached_page(state, "k", 0, make)), "1");
    EXPECT_EQ(first(cached_page(state, "k", 0, make)), "2");  // offset 0 always reads afresh
    EXPECT_EQ(json::to_text(*cached_page(state, "k", 1, make)->find("total")), "1");
    EXPECT_EQ(made, 2);  // a later page came from the snapshot
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(cached_page(state, "key" + std::to_string(i), 0, make));
    EXPECT_EQ(state.lists.size(), 16u);
    ASSERT_TRUE(cached_page(state, "seventeenth", 0, make));
    EXPECT_EQ(state.lists.size(), 1u);
    ASSERT_TRUE(cached_page(state, "k", 1, make));  // gone with the others: made again
    EXPECT_EQ(made, 19);
    // A failure leaves the cache as it was.
    auto failing = []() -> Result<std::vector<json::Value>> { return fail("No list"); };
    EXPECT_EQ(cached_page(state, "bad", 0, failing).error().message(), "No list");
    EXPECT_FALSE(state.lists.contains("bad"));
    EXPECT_EQ(state.lists.size(), 2u);
}

TEST(ManagePaging, DisplayTextAndNameOrder) {
    EXPECT_EQ(display_text("a\tb\xC2\x85" "c", 10), "a b c");
    EXPECT_EQ(display_text("abcdef", 4), "abc…");
    std::vector<std::pair<std::string, json::Value>> rows{
        {"Beta", 1}, {"alpha", 2}, {"Alpha", 3}, {"\xC3\x89t\xC3\xA9", 4}, {"\xC3\xA9t\xC3\xA9", 5}, {"Zed", 6}};
    sort_by_name(rows);
    std::string order;
    for (const auto& [name, v] : rows) order += json::to_text(v);
    EXPECT_EQ(order, "231645");  // equal lower-cased names keep their order; é sorts after z
}

}  // namespace
}  // namespace velmora::manage
