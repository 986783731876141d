#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace velmora::json {
namespace {

// A small stored record and an enumeration, declared the way every record of the system is.
enum class Shade { Light, Dark, Auto };
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<Shade>) {
    return {"light", "dark", "auto"};
}

struct Inner {
    std::uint16_t port = 0;
    std::optional<std::string> label;
    friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto json_schema(std::type_identity<Inner>) {
    return record<Inner>("struct Inner", field("port", &Inner::port), field("label", &Inner::label));
}

struct Sample {
    std::string name;
    std::uint32_t count = 0;
    bool on = false;
    std::optional<std::uint64_t> limit;
    std::int32_t offset = -1;  // defaulted
    Shade shade = Shade::Auto;
    std::vector<Inner> inners;
    friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto json_schema(std::type_identity<Sample>) {
    return record<Sample>("struct Sample", field("name", &Sample::name), field("count", &Sample::count),
                          field("on", &Sample::on, kDefault | kOmitEmpty), field("limit", &Sample::limit),
                          field("offset", &Sample::offset, kDefault), field("shade", &Sample::shade, kDefault),
                          field("inners", &Sample::inners, kDefault | kOmitEmpty));
}

std::string read_error(std::string_view text) {
    auto r = from_text<Sample>(text);
    if (r) return "<read>";
    return r.error().text();
}

struct Case {
    const char* text;
    const char* expected;
};

// Faults of the text itself: the message and where reading stopped.
TEST(JsonReader, SyntaxFaultsNameTheirPlace) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"name\"", "EOF while parsing an object at line 1 column 7"},
        {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
        {"{\"name\" 1}", "expected `:` at line 1 column 9"},
        {"{\"name\":\"a\" \"count\":1}", "expected `,` or `}` at line 1 column 13"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{name:1}", "key must be a string at line 1 column 2"},
        {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 11"},
        {"{\"name\":\"\\u12G4\"}", "invalid escape at line 1 column 15"},
        {"{\"name\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"name\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 16"},
        {"{\"name\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
        {"{\"name\":\"abc", "EOF while parsing a string at line 1 column 12"},
        {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {"{\"count\":01}", "invalid number at line 1 column 11"},
        {"{\"count\":1.}", "invalid number at line 1 column 12"},
        {"{\"count\":1e}", "invalid number at line 1 column 12"},
        {"{\"count\":-}", "invalid number at line 1 column 11"},
        {"{\"count\":1e999}", "number out of range at line 1 column 14"},
        {"{\"count\":tru}", "expected ident at line 1 column 13"},
        {"{\"name\":\"a\",\"count\":1,\"on\":true,\"limit\":null}x", "trailing characters at line 1 column 46"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"x\":[1,]}", "trailing comma at line 1 column 43"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"x\":[1 2]}", "expected `,` or `]` at line 1 column 43"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"x\":[}", "expected value at line 1 column 41"},
        {"\n\n  {\"count\":x}", "expected value at line 3 column 12"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// Faults of a value: its kind, its range, a member missing or given twice.
TEST(JsonReader, ValueFaultsSayWhatWasFoundAndWanted) {
    const Case cases[] = {
        {"{\"name\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {"{\"name\":\"a\",\"count\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {"{\"name\":\"a\",\"count\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {"{\"name\":\"a\",\"count\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":1e0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
        {"{\"name\":\"a\",\"count\":18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 40"},
        {"{\"name\":\"a\",\"count\":null}", "invalid type: null, expected u32 at line 1 column 24"},
        {"{\"name\":\"a\",\"count\":[1]}", "invalid type: sequence, expected u32 at line 1 column 20"},
        {"{\"name\":\"a\",\"count\":{}}", "invalid type: map, expected u32 at line 1 column 20"},
        {"{\"name\":\"a\",\"count\":1,\"on\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
        {"{\"count\":1}", "missing field `name` at line 1 column 11"},
        {"{\"name\":\"a\",\"limit\":1}", "missing field `count` at line 1 column 22"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":\"Dark\"}",
         "unknown variant `Dark`, expected one of `light`, `dark`, `auto` at line 1 column 49"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"inners\":[{\"port\":70000}]}",
         "invalid value: integer `70000`, expected u16 at line 1 column 58"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"inners\":[{}]}", "missing field `port` at line 1 column 47"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"inners\":{}}", "invalid type: map, expected a sequence at line 1 column 44"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"{\"name\":\"tab\\there\",\"count\":\"q\\\"\"}", "invalid type: string \"q\\\"\", expected u32 at line 1 column 33"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
    Sample want;
    want.name = "pc \xe2\x82\xac";
    want.count = 7;
    want.on = true;
    want.limit = 18446744073709551615ull;
    want.inners = {Inner{443, "web"}, Inner{22, std::nullopt}};

    // Member order does not matter, unknown members are skipped whatever they hold.
    auto a = from_text<Sample>(
        " {\"inners\":[{\"port\":443,\"label\":\"web\"},[22,null]],\"zzz\":{\"deep\":[1,{\"x\":null}]},"
        "\"limit\":18446744073709551615,\"on\":true,\"count\":7,\"name\":\"pc \\u20ac\"} \r\n\t");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, want);

    auto b = from_text<Sample>(
        "[\"pc \xe2\x82\xac\",7,true,18446744073709551615,-1,\"auto\",[[443,\"web\"],{\"port\":22}]]");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, want);

    // Members left out keep their initial value; absent and null optionals are both empty.
    auto c = from_text<Sample>("{\"name\":\"x\",\"count\":0,\"limit\":null}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->offset, -1);
    EXPECT_EQ(c->shade, Shade::Auto);
    auto d = from_text<Inner>("{\"port\":1}");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->label.has_value());
}

TEST(JsonReader, ArrayFormLengths) {
    const Case cases[] = {
        // The array may stop early only where every member left off has a default.
        {"[\"a\",1,true,null]", "<read>"},
        {"[\"a\",1,true]", "invalid length 3, expected struct Sample with 7 elements at line 1 column 12"},
        {"[\"a\"]", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {"[\"a\",1,true,null,-1,\"auto\",[],9]", "trailing characters at line 1 column 31"},
        {"[\"a\",1,true,null,-1,\"auto\",[],]", "trailing comma at line 1 column 31"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
    EXPECT_EQ(from_text<Inner>("[1]").error().text(), "invalid length 1, expected struct Inner with 2 elements at line 1 column 3");
}

TEST(JsonReader, EnumerationForms) {
    struct Row {
        const char* text;
        std::optional<Shade> shade;
        const char* error;
    };
    const Row rows[] = {
        {"\"dark\"", Shade::Dark, ""},
        {"{\"light\":null}", Shade::Light, ""},
        {"{\"light\":{}}", std::nullopt, "invalid type: map, expected unit at line 1 column 9"},
        {"{\"light\":null,\"dark\":null}", std::nullopt, "expected value at line 1 column 13"},
        {"{\"nope\":null}", std::nullopt, "unknown variant `nope`, expected one of `light`, `dark`, `auto` at line 1 column 7"},
        {"1", std::nullopt, "expected value at line 1 column 1"},
    };
    for (const Row& r : rows) {
        auto got = from_text<Shade>(r.text);
        if (r.shade) {
            ASSERT_TRUE(got) << r.text << ": " << got.error().text();
            EXPECT_EQ(*got, *r.shade);
        } else {
            ASSERT_FALSE(got) << r.text;
            EXPECT_EQ(got.error().text(), r.error) << r.text;
        }
    }
}

// Values held from an earlier read carry no place, and read the enumeration
// and too-long forms as held values do.
TEST(JsonReader, HeldMembersReadWithoutPlaces) {
    struct Row {
        const char* text;
        const char* error;  // "" when it reads
    };
    const Row rows[] = {
        {"{\"name\":\"a\",\"count\":1,\"limit\":null}", ""},
        {"{\"name\":\"a\",\"count\":\"1\",\"limit\":null}", "invalid type: string \"1\", expected u32"},
        {"{\"name\":\"a\",\"limit\":null}", "missing field `count`"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name`"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":{\"dark\":{}}}", ""},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":{\"dark\":[]}}", "invalid type: sequence, expected unit"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":{}}", "invalid value: map, expected map with a single key"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":{\"dark\":null,\"light\":null}}",
         "invalid value: map, expected map with a single key"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"shade\":3}", "invalid type: integer `3`, expected string or map"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"inners\":[[1,null,3]]}",
         "invalid length 3, expected 2 elements in sequence"},
        {"{\"name\":\"a\",\"count\":1,\"limit\":null,\"inners\":[[1,null,3,4]]}",
         "invalid length 4, expected 2 elements in sequence"},
    };
    for (const Row& r : rows) {
        // Collect the top-level members the way a tagged union's reader holds them.
        Parser scan(r.text);
        std::vector<HeldMember> members;
        ASSERT_EQ(scan.peek_ws(), '{');
        scan.bump();
        bool first = true;
        for (;;) {
            bool has = false;
            std::string_view key;
            std::string scratch;
            ASSERT_TRUE(scan.object_next_key(first, has, key, scratch)) << r.text;
            if (!has) break;
            std::string k(key);
            ASSERT_TRUE(scan.object_colon());
            members.push_back({k, scan.index()});
            ASSERT_TRUE(scan.skip_value()) << r.text;
        }
        Parser held(r.text, Source::Held);
        HeldObject src(held, members);
        Sample out;
        const bool ok = read_record_members(held, schema_of<Sample>(), out, src);
        if (*r.error == '\0') {
            EXPECT_TRUE(ok) << r.text << ": " << held.error().text();
        } else {
            ASSERT_FALSE(ok) << r.text;
            EXPECT_FALSE(held.error().has_position());
            EXPECT_EQ(held.error().text(), r.error) << r.text;
        }
    }
}

TEST(JsonReader, NestingLimitIs127) {
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    EXPECT_TRUE(from_text<Value>(nested(127)));
    auto deep = from_text<Value>(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

    // Skipped members count too, so no shape of text can nest without bound.
    const std::string member = "{\"x\":" + nested(127) + "}";
    Parser p(member);
    EXPECT_FALSE(p.skip_value());
    EXPECT_EQ(p.error().message, "recursion limit exceeded");
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_EQ(from_text<Sample>(objects).error().message, "recursion limit exceeded");
}

TEST(JsonReader, StringsDecodeEscapesAndUnicode) {
    const std::pair<const char*, std::string> rows[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u00e9\u4e2d")", "\xc3\xa9\xe4\xb8\xad"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
        {"\"0123456789abcdef0123456789abcdef\\n0123456789abcdef\"", "0123456789abcdef0123456789abcdef\n0123456789abcdef"},
    };
    for (const auto& [text, want] : rows) {
        auto got = from_text<std::string>(text);
        ASSERT_TRUE(got) << text << ": " << got.error().text();
        EXPECT_EQ(*got, want) << text;
    }
    // Overlong forms, surrogates written in UTF-8 and values past U+10FFFF are not UTF-8.
    for (const char* bad : {"\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\x80\""}) {
        auto got = from_text<std::string>(bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "invalid unicode code point");
    }
}

TEST(JsonReader, IntegerWidths) {
    EXPECT_EQ(*from_text<std::uint8_t>("255"), 255);
    EXPECT_EQ(from_text<std::uint8_t>("256").error().text(), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(from_text<std::int64_t>("-9223372036854775809").error().message,
              "invalid type: floating point `-9.223372036854776e18`, expected i64");
    EXPECT_EQ(*from_text<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(from_text<std::int32_t>("2147483648").error().message, "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_DOUBLE_EQ(*from_text<double>("-2.5e-3"), -0.0025);
    EXPECT_DOUBLE_EQ(*from_text<double>("7"), 7.0);
}

TEST(JsonValue, ReadsAnyValueAndKeepsTheLastOfTwinMembers) {
    auto v = from_text<Value>(R"({"b":[true,null,-3,2.5,"s"],"a":{"x":1,"x":2}})");
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_object());
    EXPECT_EQ(v->find("a")->find("x")->as_u64(), 2u);
    const Array& b = *v->find("b")->as_array();
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(b[2].as_i64(), -3);
    EXPECT_EQ(to_text(*v), R"({"a":{"x":2},"b":[true,null,-3,2.5,"s"]})");
}

TEST(Utf8Check, ReachesEveryByteAroundAsciiRuns) {
    // A bad or multi-byte sequence at every offset of a run, so that none hides in a word of ASCII.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a'), after(19 - at, 'b');
        EXPECT_TRUE(is_utf8(before + "\xe2\x82\xac" + after)) << at;
        EXPECT_FALSE(is_utf8(before + "\xff" + after)) << at;
        EXPECT_FALSE(is_utf8(before + "\xe2\x82" + after)) << at;
        EXPECT_FALSE(is_utf8(before + "\xed\xa0\x80" + after)) << at;
    }
    EXPECT_TRUE(is_utf8(""));
    EXPECT_TRUE(is_utf8(std::string(64, 'x')));
}

}  // namespace
}  // namespace velmora::json
