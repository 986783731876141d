#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace velmora::json {
namespace {

struct Point {
    std::int32_t x = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    std::optional<std::uint32_t> request;
    std::optional<std::string> path;
    std::vector<std::uint8_t> points;
    double fps = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
constexpr auto json_schema(std::type_identity<Point>) {
    return record<Point>("struct Point", field("x", &Point::x), field("scan", &Point::scan, kDefault | kOmitEmpty),
                         field("extended", &Point::extended, kDefault | kOmitEmpty),
                         field("request", &Point::request, kOmitEmpty), field("path", &Point::path),
                         field("points", &Point::points, kDefault | kOmitEmpty), field("fps", &Point::fps, kDefault));
}

TEST(JsonWriter, RecordsKeepDeclaredOrderWithOmissionsAndNulls) {
    Point p;
    p.x = -5;
    p.fps = 30;
    EXPECT_EQ(to_text(p), R"({"x":-5,"path":null,"fps":30.0})");
    p.scan = 3;
    p.extended = true;
    p.request = 0;
    p.path = "C:\\tmp\n\"q\"\x01\x7f";
    p.points = {1, 2};
    EXPECT_EQ(to_text(p),
              "{\"x\":-5,\"scan\":3,\"extended\":true,\"request\":0,\"path\":\"C:\\\\tmp\\n\\\"q\\\"\\u0001\x7f\","
              "\"points\":[1,2],\"fps\":30.0}");
    auto back = from_text<Point>(to_text(p));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
}

// Enumerations and nested records as members: an enumeration is left out at
// its first value under kOmitEmpty, a nested record is always written.
enum class Mode { Off, On };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<Mode>) { return {"off", "on"}; }
struct Holder {
    Mode mode = Mode::Off;
    Mode kept = Mode::Off;
    Point point;
    friend bool operator==(const Holder&, const Holder&) = default;
};
constexpr auto json_schema(std::type_identity<Holder>) {
    return record<Holder>("struct Holder", field("mode", &Holder::mode, kDefault | kOmitEmpty),
                          field("kept", &Holder::kept), field("point", &Holder::point, kOmitEmpty));
}

TEST(JsonWriter, EnumerationAndRecordMembers) {
    Holder h;
    EXPECT_EQ(to_text(h), R"({"kept":"off","point":{"x":0,"path":null,"fps":0.0}})");
    h.mode = Mode::On;
    EXPECT_EQ(to_text(h), R"({"mode":"on","kept":"off","point":{"x":0,"path":null,"fps":0.0}})");
    EXPECT_EQ(*from_text<Holder>(to_text(h)), h);
}

TEST(JsonWriter, FloatsInShortestFormWithFractionOrExponent) {
    const std::pair<double, const char*> rows[] = {
        {30.0, "30.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.001234, "0.001234"},
        {0.00001234, "0.00001234"},
        {0.000001234, "1.234e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345e16, "1.2345e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-2.5, "-2.5"},
        {29.97, "29.97"},
    };
    for (const auto& [v, want] : rows) EXPECT_EQ(format_float(v), want) << want;
    Writer w;
    w.begin_array();
    w.float_number(std::nan(""));
    w.float_number(std::numeric_limits<double>::infinity());
    w.float_number(2.0);
    w.end_array();
    EXPECT_EQ(w.str(), "[null,null,2.0]");
}

TEST(JsonWriter, FloatTextsReadBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        auto back = from_text<double>(format_float(v));
        ASSERT_TRUE(back) << format_float(v);
        EXPECT_EQ(*back, v) << format_float(v);
    }
}

// Texts of every length around the 16-byte blocks the writer scans, with
// escapes, controls and multi-byte characters anywhere: the strict reader
// reads back exactly what was written, and nothing below 0x20 stays raw.
TEST(JsonWriter, StringsReadBackExactlyWhereverTheEscapesFall) {
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\x01", "\x1f", "\n", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", " ", "~", std::string(1, '\0')};
    std::mt19937 rng(11);
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i) s += rng() % 3 ? "x" : pieces[rng() % pieces.size()];
        const std::string text = to_text(s);
        for (char c : text) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << text;
        auto back = from_text<std::string>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, s);
    }
}

TEST(JsonWriter, ValuesWriteMembersSortedByName) {
    Value v = object({{"type", "ready"}, {"b", Array{1, "x", nullptr}}, {"a", object({{"z", true}, {"Z", -1}})}});
    EXPECT_EQ(to_text(v), R"({"a":{"Z":-1,"z":true},"b":[1,"x",null],"type":"ready"})");
}

}  // namespace
}  // namespace velmora::json
