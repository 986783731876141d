// The chat conversation as the JSON value the session bar receives.

#include <gtest/gtest.h>

#include "engine/chat/hub.hpp"

namespace velmora::chat {
namespace {

TEST(ChatSnapshotValue, KeysInNameOrderAndMessagesInTheirOrder) {
    Snapshot s;
    s.session_id = "s\"1";
    s.peer = "Ann";
    s.active = true;
    // The last sequence is the largest 64-bit unsigned number. It must be written as an integer,
    // since a double would round it to 18446744073709551616.
    s.messages = {{7, true, "hi\nthere"}, {8, false, ""}, {18446744073709551615u, false, "é"}};
    EXPECT_EQ(json::to_text(s.to_value()),
              R"({"active":true,"messages":[{"local":true,"sequence":7,"text":"hi\nthere"},)"
              R"({"local":false,"sequence":8,"text":""},{"local":false,"sequence":18446744073709551615,"text":"é"}],)"
              R"("peer":"Ann","sessionId":"s\"1"})");
}

TEST(ChatSnapshotValue, NoMessagesIsAnEmptyListAndNoConversationIsNull) {
    Snapshot s;
    // Only the id is set, so the expected text also pins the defaults: inactive, an empty peer and
    // an empty list.
    s.session_id = "a";
    EXPECT_EQ(json::to_text(s.to_value()), R"({"active":false,"messages":[],"peer":"","sessionId":"a"})");
    EXPECT_EQ(json::to_text(snapshot_value_or_null(s)), json::to_text(s.to_value()));
    // A missing conversation is null, which a reader can tell from a conversation without
    // messages.
    EXPECT_TRUE(snapshot_value_or_null(std::nullopt).is_null());
}

}  // namespace
}  // namespace velmora::chat
