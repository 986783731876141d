/*
 * Checks the UTF-8 helpers on hand-written byte strings: decoding one scalar at a time, counting,
 * classifying characters and making text fit to show. The decoding rows sit at the edges of each
 * sequence length and of the ranges that UTF-8 forbids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/utf8.hpp"

namespace velmora::utf8 {
namespace {

// Decodes the whole text by calling next until the end. The loop has no step of its own: next
// takes the position by reference and must move it on at least one byte even for ill-formed input,
// or the loop would not end.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) out.push_back(next(text, at));
    return out;
}

TEST(Utf8, ScalarsAndIllFormedBytes) {
    struct Row {
        std::string text;
        std::vector<char32_t> want;
    };
    constexpr char32_t X = kIllFormed;
    const std::vector<Row> rows = {
        {"a\x7f", {'a', 0x7F}},
        {"\xc2\x80\xdf\xbf", {0x80, 0x7FF}},
        {"\xe2\x82\xac\xef\xbf\xbf", {0x20AC, 0xFFFF}},
        {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", {0x1F600, 0x10FFFF}},
        // Each ill-formed sequence gives up one byte at a time.
        {"\x80", {X}},
        {"\xc0\xaf", {X, X}},                      // overlong lead
        {"\xe0\x80\xaf", {X, X, X}},               // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", {X, X, X, X}},        // overlong four-byte form
        {"\xed\xa0\x80", {X, X, X}},               // surrogate
        {"\xf4\x90\x80\x80", {X, X, X, X}},        // past U+10FFFF
        {"\xf8\x90\x80\x80", {X, X, X, X}},        // no such lead byte
        {"\xe2\x82", {X, X}},                      // cut short
        {"\xe2(a", {X, '(', 'a'}},                 // not a continuation
    };
    for (const Row& row : rows) EXPECT_EQ(scalars(row.text), row.want) << testing::PrintToString(row.text);
}

TEST(Utf8, CountClassesAndSanitized) {
    // The odd starting value shows that count writes 0 for an empty text instead of leaving n as
    // it was.
    std::size_t n = 99;
    EXPECT_TRUE(count("", n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(count("caf\xc3\xa9 \xf0\x9f\x98\x80", n));
    // Characters are counted, not bytes: three letters, a two-byte letter, a space and a four-byte
    // emoji are 6 characters in 10 bytes.
    EXPECT_EQ(n, 6u);
    n = 7;
    EXPECT_FALSE(count("ok\xff", n));
    EXPECT_EQ(n, 7u);  // left alone on failure

    for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x85', U'\x9f'}) EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U' ', U'\xa0', U'\x20ac', kIllFormed}) EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
    // U+0085 is in this list and in the control list above, so the two classes overlap.
    for (char32_t c : {U'\t', U'\r', U' ', U'\x85', U'\xa0', U'\x2028', U'\x3000'}) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'\x200b', U'\xfeff'}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);

    // Each ill-formed byte becomes its own U+FFFD, so the cut-short pair at the end gives two of
    // them.
    EXPECT_EQ(sanitized("Vel\xffmora \xe2\x82"), "Vel\xef\xbf\xbdmora \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(sanitized("fine \xe2\x82\xac"), "fine \xe2\x82\xac");
}

TEST(Utf8, WithoutControlsKeepsTheFirstCharactersLeft) {
    struct Case {
        std::string text;
        std::size_t keep;
        std::string expected;
    };
    // The limit counts characters: keeping 2 of the two-byte letters leaves four bytes. Some
    // literals are split because a hex escape would otherwise swallow a following letter such as
    // "a" or "b" as another digit.
    const std::vector<Case> cases = {
        {"an\tn\xc2\x9f" "a", 10, "anna"},
        {"\x01\x7f\xc2\x80", 10, ""},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"a\xff" "b", 10, "a\xef\xbf\xbd" "b"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(without_controls(c.text, c.keep), c.expected) << c.text;
}

}  // namespace
}  // namespace velmora::utf8
