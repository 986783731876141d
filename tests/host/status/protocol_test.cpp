// The status pipe's request reader, the client's writer and the reply's fit
// to the packet limit.

#include "host/status/pipe/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace velmora::status {
namespace {

struct ReadCase {
    std::string text;
    std::string expected;  // the request written back compactly, or a part of the fault
    bool ok = true;
};

TEST(StatusAction, ReaderTable) {
    const std::vector<ReadCase> cases = {
        {"\"status\"", "\"status\""},
        {" \n\t{ \"status\" : null } \r\n", "\"status\""},
        {"\"refreshCode\"", "\"refreshCode\""},
        {"{\"pause\":null}", "\"pause\""},
        {"\"resume\"", "\"resume\""},
        {"{\"status\":5}", "invalid type: integer `5`, expected unit variant", false},
        {"{\"status\":{}}", "expected unit variant", false},
        {"{\"chatSnapshot\":{\"session_id\":\"s1\"}}", "{\"chatSnapshot\":{\"session_id\":\"s1\"}}"},
        {"{\"chatSend\":{\"text\":\"hi\",\"extra\":[1,{}],\"session_id\":\"s1\"}}",
         "{\"chatSend\":{\"session_id\":\"s1\",\"text\":\"hi\"}}"},
        {"{\"chatSend\":[\"s1\",\"hi\"]}", "{\"chatSend\":{\"session_id\":\"s1\",\"text\":\"hi\"}}"},
        {"{\"endSession\":{\"session_id\":\"s9\"}}", "{\"endSession\":{\"session_id\":\"s9\"}}"},
        {"{\"setPcPassword\":{}}", "{\"setPcPassword\":{\"password\":null}}"},
        {"{\"setPcPassword\":{\"password\":null}}", "{\"setPcPassword\":{\"password\":null}}"},
        {"{\"setPcPassword\":{\"password\":\"correct horse\"}}",
         "{\"setPcPassword\":{\"password\":\"correct horse\"}}"},
        {"\"nope\"",
         "unknown variant `nope`, expected one of `status`, `chatSnapshot`, `chatSend`, `refreshCode`, `pause`, "
         "`resume`, `endSession`, `setPcPassword`",
         false},
        {"{\"nope\":null}", "unknown variant `nope`, expected one of `status`, `chatSnapshot`", false},
        {"\"chatSend\"", "invalid type: unit variant, expected struct variant Action::ChatSend", false},
        {"\"setPcPassword\"", "expected struct variant Action::SetPcPassword", false},
        {"{\"chatSend\":{\"session_id\":\"s1\"}}", "missing field `text`", false},
        {"{\"chatSnapshot\":{}}", "missing field `session_id`", false},
        {"{\"endSession\":{\"session_id\":\"a\",\"session_id\":\"b\"}}", "duplicate field `session_id`", false},
        {"{\"endSession\":{\"session_id\":5}}", "invalid type: integer `5`, expected a string", false},
        {"{\"setPcPassword\":{\"password\":true}}", "invalid type: boolean `true`", false},
        {"\"status\" \"status\"", "trailing characters", false},
        {"{\"status\":null,\"pause\":null}", "expected value", false},
        {"{\"chatSend\":{\"session_id\":\"s\",\"text\":\"\xff\"}}", "", false},
        {"{}", "expected enum Action", false},
        {"", "EOF while parsing a value", false},
        {"5", "expected enum Action", false},
    };
    for (const ReadCase& c : cases) {
        auto read = read_action(c.text);
        if (c.ok) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().message();
            EXPECT_EQ(write_action(*read), c.expected) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().message().find(c.expected), std::string::npos)
                << c.text << ": " << read.error().message();
            if (!c.text.empty()) {
                EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << c.text;
            }
        }
    }
}

TEST(StatusAction, TheClientsFormReadsBackAsTheSameRequest) {
    const std::vector<Action> actions = {StatusRequest{}, ChatSnapshot{"a"}, ChatSend{"a", "t\"x"}, RefreshCode{},
                                         Pause{},         Resume{},          EndSession{"e"},       SetPcPassword{},
                                         SetPcPassword{"secret-1"}};
    for (const Action& a : actions) {
        const std::string text = write_action(a);
        auto back = read_action(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->index(), a.index());
        EXPECT_EQ(write_action(*back), text);
    }
}

json::Value message(std::uint64_t sequence, std::size_t size) {
    return json::object({{"sequence", sequence}, {"local", false}, {"text", std::string(size, 'm')}});
}

json::Value status_with_chat(std::size_t count, std::size_t size) {
    json::Array messages;
    for (std::size_t i = 0; i < count; ++i) messages.push_back(message(i + 1, size));
    json::Value chat = json::object({{"sessionId", "s"}, {"peer", "Ann"}, {"active", true}, {"messages", messages}});
    return json::object({{"status", json::object({{"message", "Support session in progress"}, {"chat", chat}})}});
}

TEST(StatusReplyFit, ARepliesWithinTheLimitIsSentAsItIs) {
    const json::Value reply = status_with_chat(10, 100);
    auto text = encode_reply(reply);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json::to_text(reply));
}

TEST(StatusReplyFit, AnOversizedChatLosesItsOldestMessagesUntilItFits) {
    for (std::size_t size : {1999u, 300u, 350u}) {
        const json::Value reply = status_with_chat(200, size);
        ASSERT_GT(json::to_text(reply).size(), kPacketLimit) << size;
        auto text = encode_reply(reply);
        ASSERT_TRUE(text) << size;
        EXPECT_LE(text->size(), kPacketLimit);
        auto back = json::read<json::Value>(*text);
        ASSERT_TRUE(back);
        const json::Array& kept = *back->find("status")->find("chat")->find("messages")->as_array();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().find("sequence")->as_u64(), 200u) << "the newest stays";
        const std::uint64_t first = *kept.front().find("sequence")->as_u64();
        // One more message (the newest dropped) would not have fitted.
        json::Value one_more = status_with_chat(200, size);
        json::Array& all = *(*one_more.as_object())["status"]["chat"]["messages"].as_array();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first - 2));
        EXPECT_GT(json::to_text(one_more).size(), kPacketLimit) << size;
    }
}

TEST(StatusReplyFit, AChatSnapshotReplyIsShortenedTheSameWay) {
    json::Value reply = status_with_chat(100, 1000);
    json::Value chat = *reply.find("status")->find("chat");
    auto text = encode_reply(json::object({{"chat", chat}}));
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), kPacketLimit);
}

TEST(StatusReplyFit, AReplyTooLargeWithoutChatIsNotSent) {
    EXPECT_FALSE(encode_reply(error_reply(std::string(kPacketLimit, 'e'))));
    EXPECT_TRUE(encode_reply(error_reply(std::string(kPacketLimit - 12, 'e'))));
    EXPECT_EQ(encode_reply(error_reply(std::string(kPacketLimit - 12, 'e')))->size(), kPacketLimit);
}

}  // namespace
}  // namespace velmora::status
