/*
 * Runs check_message over a table of texts, each paired with whether it must be accepted. The rows
 * sit on both sides of the limits, so that a count of bytes in place of characters, or a blank
 * test that knows ASCII alone, fails at least one of them.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/chat/message.hpp"
#include "support/text.hpp"

namespace velmora::chat {
namespace {

using testing_support::repeat;

TEST(ChatMessage, LengthAndBlankRules) {
    // Blanks count towards the length, and a single other character is enough: 1999 spaces and an
    // "a" pass.
    const std::pair<std::string, bool> rows[] = {
        {"hello", true},
        {"x", true},
        {"", false},
        {" \t\r\n", false},
        {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85", false},  // no-break, ideographic, line separator, NEL
        {"\xe2\x80\x8b", true},                               // zero-width space is not white space
        {"  a  ", true},
        {repeat("a", 2000), true},
        {repeat("a", 2001), false},
        {repeat(" ", 1999) + "a", true},
        {repeat("\xe2\x82\xac", 2000), true},                        // 6000 bytes
        {repeat("\xf0\x9f\x98\x80", 2000), true},                    // 8000 bytes
        {repeat("\xf0\x9f\x98\x80", 2000) + "a", false},             // 8001 bytes
        {repeat("\xf0\x9f\x98\x80", 1999) + repeat("a", 4), false},  // 2003 characters in 8000 bytes
    };
    for (const auto& [text, good] : rows) {
        auto got = check_message(text);
        EXPECT_EQ(got.has_value(), good) << text.size() << " bytes";
        if (!got) {
            // The literal is split because the 2 is a hexadecimal digit and would otherwise be
            // read as part of the byte escape before it.
            EXPECT_EQ(got.error().message(), "Message must contain 1\xe2\x80\x93" "2000 characters");
        }
    }
}

}  // namespace
}  // namespace velmora::chat
