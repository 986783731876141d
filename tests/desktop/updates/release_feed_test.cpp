// The Viewer release feed: its size limit, shape, version rule and platform lookup.

#include "desktop/updates/release_feed.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

const std::string kEntry =
    R"({"url":"https://downloads.velmora.example/downloads/releases/1.2.3/setup.exe","sha256":null,"length":null})";

std::string feed(std::string_view version, std::string_view platforms, std::string_view extra = {}) {
    return "{\"version\":\"" + std::string(version) + "\"" + std::string(extra) + ",\"platforms\":" +
           std::string(platforms) + "}";
}

std::string read(const std::string& text) {
    auto r = read_release_manifest(text);
    return r ? "ok" : r.error().message();
}

TEST(ReleaseFeed, SizeLimit) {
    std::string exact = feed("1.2.3", "{}");
    exact += std::string(kMaxFeedSize - exact.size(), ' ');
    EXPECT_EQ(read(exact), "ok");
    EXPECT_EQ(read(exact + " "), "Update manifest too large");
}

TEST(ReleaseFeed, ShapeAndVersion) {
    const struct {
        std::string text;
        std::string expected;
    } rows[] = {
        {feed("1.2.3", "{}"), "ok"},
        {feed("01.2.3", "{}"), "ok"},
        {feed("1.2.3", "{}", R"(,"notes":null,"pub_date":null,"channel":{"a":[1]})"), "ok"},
        {feed("1.2.3", "{\"windows-x86_64\":" + kEntry.substr(0, kEntry.size() - 1) + ",\"later\":1}}"), "ok"},
        {feed("1.2.3-beta", "{}"), "Update requires a stable x.y.z version"},
        {feed("1.2.3.4", "{}"), "Update requires a stable x.y.z version"},
        {feed("1.2", "{}"), "Update requires a stable x.y.z version"},
        {feed("1234567890.0.0", "{}"), "Update requires a stable x.y.z version"},
        {R"({"version":"1.2.3"})", "missing field `platforms`"},
        {R"({"platforms":{}})", "missing field `version`"},
        {feed("1.2.3", "{}", R"(,"version":"1.2.4")"), "duplicate field `version`"},
        {feed("1.2.3", "[]"), "invalid type: sequence, expected a map"},
        {feed("1.2.3", R"({"w":{"sha256":"a"}})"), "missing field `url`"},
        {feed("1.2.3", R"({"w":{"url":"u","url":"u"}})"), "duplicate field `url`"},
        {feed("1.2.3", R"({"w":{"url":"u","length":-1}})"), "invalid value: integer `-1`, expected u64"},
        {feed("1.2.3", R"({"w":{"url":"u","signatures":null}})"), "invalid type: null, expected a sequence"},
        {feed("1.2.3", R"({"w":{"url":"u","signatures":[{"keyId":"k"}]}})"), "missing field `signature`"},
        {feed("1.2.3", R"({"w":7})"), "invalid type: integer `7`, expected struct Platform"},
        {feed("1.2.3", R"({"w":["u"]})"), "ok"},
        {feed("1.2.3", R"({"w":["u",null,null,null,[["k","s"]]]})"), "ok"},
        {feed("1.2.3", R"({"w":[]})"), "invalid length 0, expected struct Platform with 5 elements"},
        {R"(["1.2.3",null,null,{}])", "ok"},
        {R"(["1.2.3",null,null])", "invalid length 3, expected struct Manifest with 4 elements"},
        {"7", "invalid type: integer `7`, expected struct Manifest"},
        {feed("1.2.3", "{}") + " x", "trailing characters"},
        {feed("1.2.3", "{}") + " \t\r\n", "ok"},
    };
    for (const auto& row : rows) {
        const std::string got = read(row.text);
        EXPECT_TRUE(got.starts_with(row.expected)) << row.text << ": " << got;
    }
}

TEST(ReleaseFeed, Entries) {
    auto m = read_release_manifest(feed(
        "1.2.3",
        R"({"windows-x86_64":{"url":"first"},"Windows-x86_64":{"url":"capital"},"windows-x86_64":{"url":"last","sha256":"ab","signature":"s","signatures":[["tarnis-release-v2","x"]]}})",
        R"(,"notes":"Fixes","pub_date":"2026-01-01")"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->notes, "Fixes");
    EXPECT_EQ(m->pub_date, "2026-01-01");
    auto entry = m->platform(kPlatformKey);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ((*entry)->url, "last");
    EXPECT_EQ((*entry)->sha256, "ab");
    EXPECT_FALSE((*entry)->length);
    EXPECT_EQ((*entry)->signature, "s");
    ASSERT_EQ((*entry)->signatures.size(), 1u);
    EXPECT_EQ((*entry)->signatures[0].key_id, "tarnis-release-v2");
    EXPECT_EQ(m->platform("Windows-x86_64").value()->url, "capital");
    EXPECT_EQ(m->platform("WINDOWS-X86_64").error().message(), "The update has no WINDOWS-X86_64 package");

    auto absent = read_release_manifest(feed("1.2.3", "{}"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->notes);
    EXPECT_EQ(absent->platform(kPlatformKey).error().message(), "The update has no windows-x86_64 package");
    auto bare = read_release_manifest(feed("1.2.3", R"({"windows-x86_64":{"url":"u"}})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->platform(kPlatformKey).value()->signatures.empty());
}

}  // namespace
}  // namespace velmora::updates
