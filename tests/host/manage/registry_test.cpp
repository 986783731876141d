// Registry browsing and editing on the file-backed store: how values show,
// what each operation refuses, and the listing's pages.

#include "host/manage/registry.hpp"

#include <gtest/gtest.h>

#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace velmora::manage {
namespace {

using testing_support::repeat;

std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int x : b) out.push_back(static_cast<char>(x));
    return out;
}

TEST(RegistryDisplay, EachTypeShowsAsTheRowsShowIt) {
    struct Row {
        std::string label;
        std::uint32_t type;
        std::string data;
        std::size_t limit;
        std::string want;  // the JSON of the data, then "+" when truncated
    };
    const std::string sz201 = registry_text_bytes(std::string(201, 'a'));
    const std::vector<Row> rows{
        {"dword", 4, bytes({1, 0, 0, 0}), 200, "1"},
        {"dword of 3 bytes", 4, bytes({1, 2, 3}), 200, R"("010203")"},
        {"big endian", 5, bytes({0, 0, 0, 1}), 200, "1"},
        {"qword", 11, std::string(8, '\xff'), 200, R"("18446744073709551615")"},
        {"sz with two NULs", 1, registry_text_bytes("ab") + std::string(2, '\0'), 200, R"("ab")"},
        {"sz of 201 in a row", 1, sz201, 200, "\"" + std::string(200, 'a') + "\"+"},
        {"sz of 201 read", 1, sz201, 16384, "\"" + std::string(201, 'a') + "\""},
        {"odd byte dropped", 1, bytes({'a', 0, 'b'}), 200, R"("a")"},
        {"lone surrogate", 1, bytes({0x00, 0xD8, 'a', 0}), 200, "\"\xEF\xBF\xBD" "a\""},
        {"multi a, empty, b", 7, registry_text_bytes("a") + registry_text_bytes("") + registry_text_bytes("b"), 200,
         R"(["a","b"])"},
        {"multi past the limit", 7, registry_text_bytes("abc") + registry_text_bytes("de"), 4, R"(["abc"])" "+"},
        {"binary 150 in a row", 3, std::string(150, '\x0f'), 200, "\"" + repeat("0f", 100) + "\"+"},
        {"binary 150 read", 3, std::string(150, '\x0f'), 16384, "\"" + repeat("0f", 150) + "\""},
        {"type 9", 9, bytes({0xab}), 200, R"("ab")"},
    };
    for (const Row& row : rows) {
        auto [value, truncated] = registry_value_display(row.type, row.data, row.limit);
        const std::string got = json::to_text(value) + (truncated ? "+" : "");
        EXPECT_EQ(got, row.want) << row.label;
    }
    EXPECT_EQ(registry_type_name(9), "REG_TYPE_9");
    EXPECT_EQ(registry_type_name(10), "REG_TYPE_10");
    EXPECT_EQ(registry_type_name(6), "REG_LINK");
}

class RegistryOperations : public testing::Test {
protected:
    RegistryOperations() : roots_(dir_.path()) {}

    static RegistryPath path(std::string_view text) { return *parse_registry_path(text); }
    std::string run(const Result<json::Value>& r) { return r ? json::to_text(*r) : r.error().message(); }

    test::TempDir dir_;
    paths::ScopedRoots roots_;
    registry::Store store_;
    ManageState state_{1};
    const std::optional<std::string> root_sid_ = "S-1-5-18";
};

TEST_F(RegistryOperations, EdgeCases) {
    const auto& sid = root_sid_;
    EXPECT_EQ(run(registry_create_key(store_, path("HKLM\\SOFTWARE"), sid)),
              "Keys are created at least two levels below the root");
    EXPECT_EQ(run(registry_create_key(store_, path("HKLM\\SOFTWARE\\Example"), sid)), R"({"created":true})");
    EXPECT_EQ(run(registry_create_key(store_, path("HKLM\\software\\EXAMPLE"), sid)), R"({"created":false})");
    EXPECT_EQ(run(registry_set(store_, path("HKLM"), "x", Sz{"y"}, sid)), "Values are not written to a root key");
    EXPECT_EQ(run(registry_set(store_, path("HKLM\\SOFTWARE\\Example"), "Level", Dword{255}, sid)),
              R"({"written":true})");
    EXPECT_EQ(run(registry_set(store_, path("HKLM\\SOFTWARE\\Example"), "Empty", MultiSz{}, sid)),
              R"({"written":true})");
    EXPECT_EQ(run(registry_read(store_, path("HKLM\\SOFTWARE\\Example"), "level", sid)),
              R"({"data":255,"name":"level","size":4,"truncated":false,"type":"REG_DWORD"})");
    EXPECT_EQ(run(registry_read(store_, path("HKLM\\SOFTWARE\\Example"), "Empty", sid)),
              R"({"data":[],"name":"Empty","size":2,"truncated":false,"type":"REG_MULTI_SZ"})");
    EXPECT_EQ(run(registry_read(store_, path("HKLM\\SOFTWARE\\Example"), "missing", sid)), "No value with that name");
    EXPECT_EQ(run(registry_read(store_, path("HKLM\\SOFTWARE\\Nowhere"), "x", sid)),
              "HKLM\\SOFTWARE\\Nowhere cannot be opened");
    EXPECT_EQ(run(registry_delete_value(store_, path("HKLM\\SOFTWARE\\Example"), "missing", sid)),
              "No value with that name");
    EXPECT_EQ(run(registry_delete_value(store_, path("HKLM\\SOFTWARE\\Example"), "Empty", sid)),
              R"({"deleted":true})");
    for (const char* sub : {"A", "B", "C"})
        ASSERT_TRUE(registry_create_key(store_, path(std::string("HKLM\\SOFTWARE\\Example\\") + sub), sid));
    EXPECT_EQ(run(registry_delete_key(store_, path("HKLM\\SOFTWARE\\Example"), sid)),
              "This key has 3 subkey(s); delete those first (keys are never deleted recursively)");
    EXPECT_EQ(run(registry_delete_key(store_, path("HKLM\\SOFTWARE\\Example\\A"), sid)), R"({"deleted":true})");
    EXPECT_EQ(run(registry_delete_key(store_, path("HKU\\S-1-5-18"), sid)),
              "HKU\\S-1-5-18 is a root or hive key and is never deleted");
    EXPECT_EQ(run(registry_read(store_, path("HKCU\\Software"), "x", std::nullopt)),
              "No Windows user is signed in, so there is no HKCU");
    EXPECT_EQ(run(registry_set(store_, path("HKCU\\Software"), "x", Sz{"y"}, std::nullopt)),
              "No Windows user is signed in, so there is no HKCU");
}

TEST_F(RegistryOperations, HkcuIsTheSignedInUsersHiveUnderHku) {
    ASSERT_TRUE(registry_create_key(store_, path("HKCU\\Software\\Mine"), root_sid_));
    ASSERT_TRUE(registry_set(store_, path("HKCU\\Software\\Mine"), "v", ExpandSz{"%TEMP%"}, root_sid_));
    EXPECT_EQ(run(registry_read(store_, path("HKU\\S-1-5-18\\Software\\Mine"), "v", std::nullopt)),
              R"({"data":"%TEMP%","name":"v","size":14,"truncated":false,"type":"REG_EXPAND_SZ"})");
    auto key = open_registry_path(store_, path("HKCU\\Software\\Mine"), root_sid_, registry::kRead);
    ASSERT_TRUE(key);
    EXPECT_EQ(read_registry_string(store_, *key, "v"), "%TEMP%");
    EXPECT_EQ(read_registry_string(store_, *key, "missing"), std::nullopt);
}

TEST_F(RegistryOperations, ListingsSortKeysThenValuesAndPageFromTheCache) {
    const auto& sid = root_sid_;
    for (const char* sub : {"Beta", "alpha", "Gamma"})
        ASSERT_TRUE(registry_create_key(store_, path(std::string("HKLM\\SOFTWARE\\L\\") + sub), sid));
    ASSERT_TRUE(registry_set(store_, path("HKLM\\SOFTWARE\\L"), "zed", Sz{"z"}, sid));
    ASSERT_TRUE(registry_set(store_, path("HKLM\\SOFTWARE\\L"), "", Dword{1}, sid));
    ASSERT_TRUE(registry_set(store_, path("HKLM\\SOFTWARE\\L"), std::string(2000, 'n'), Qword{2}, sid));
    auto page = registry_list(store_, state_, "registry:HKLM\\SOFTWARE\\L", 0, path("HKLM\\SOFTWARE\\L"), sid);
    ASSERT_TRUE(page) << page.error().message();
    const json::Array& items = *page->find("items")->as_array();
    ASSERT_EQ(items.size(), 6u);
    std::vector<std::string> names;
    for (const json::Value& row : items) names.push_back(*row.find("name")->as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Gamma", "", std::string(1023, 'n') + "…", "zed"}));
    EXPECT_EQ(json::to_text(items[3]),
              R"({"data":1,"kind":"value","name":"","size":4,"truncated":false,"type":"REG_DWORD"})");
    EXPECT_EQ(json::to_text(*page->find("next")), "null");

    // A later page comes from the snapshot even after the key changed...
    ASSERT_TRUE(registry_set(store_, path("HKLM\\SOFTWARE\\L"), "added", Sz{"a"}, sid));
    auto later = registry_list(store_, state_, "registry:HKLM\\SOFTWARE\\L", 5, path("HKLM\\SOFTWARE\\L"), sid);
    ASSERT_TRUE(later);
    EXPECT_EQ(json::to_text(*later->find("total")), "6");
    // ...and from a fresh read once the snapshot is gone.
    state_.lists.clear();
    later = registry_list(store_, state_, "registry:HKLM\\SOFTWARE\\L", 5, path("HKLM\\SOFTWARE\\L"), sid);
    EXPECT_EQ(json::to_text(*later->find("total")), "7");

    EXPECT_EQ(run(registry_list(store_, state_, "registry:HKLM\\X", 0, path("HKLM\\X"), sid)),
              "HKLM\\X cannot be opened");
    EXPECT_FALSE(state_.lists.contains("registry:HKLM\\X"));
}

TEST_F(RegistryOperations, AnUninstallEntryInThe32BitView) {
    registry::Key key;
    std::uint32_t made = 0;
    ASSERT_EQ(store_.create_key(registry::Store::predefined(registry::Predefined::local_machine),
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App32",
                                registry::kRead | registry::kSetValue | registry::kWow64_32Key, key, made),
              registry::kSuccess);
    ASSERT_TRUE(os::set_registry_string(store_, key, "DisplayName", "App 32"));
    auto wow = open_registry_key(store_, registry::Store::predefined(registry::Predefined::local_machine),
                                 "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                 registry::kRead);
    ASSERT_TRUE(wow);
    EXPECT_EQ(registry_subkeys(store_, *wow, 10), std::vector<std::string>{"App32"});
    EXPECT_EQ(registry_subkeys(store_, *wow, 0), std::vector<std::string>{});
    auto entry = open_registry_path(store_, path("HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App32"),
                                    std::nullopt, registry::kRead);
    ASSERT_TRUE(entry);
    EXPECT_EQ(read_registry_string(store_, *entry, "DisplayName"), "App 32");
}

}  // namespace
}  // namespace velmora::manage
