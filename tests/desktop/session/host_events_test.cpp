// What the Host's messages change in a session's records, as a table of cases.

#include <gtest/gtest.h>

#include <string>

#include "desktop/session/host_events.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop::host_events {
namespace {

json::Value parse(std::string_view text) { return *json::from_text<json::Value>(text); }

TEST(HostEvents, PermissionsFollowReadyAndControlState) {
    struct Row {
        std::string message;
        std::uint32_t ceiling_before;
        std::uint32_t ceiling, current;
    };
    const Row rows[] = {
        {R"({"type":"ready","ceiling":3,"permissions":1})", 7, 3, 3},
        {R"({"type":"ready","ceiling":3,"permissions":1,"controlling":true})", 7, 3, 3},
        {R"({"type":"ready","ceiling":3,"permissions":1,"controlling":false})", 7, 3, 1},
        {R"({"type":"ready","permissions":5})", 7, 5, 5},
        {R"({"type":"ready","ceiling":null,"permissions":5})", 7, 0, 0},
        {R"({"type":"ready","ceiling":"3","permissions":5})", 7, 0, 0},
        {R"({"type":"ready","ceiling":-1})", 7, 0, 0},
        {R"({"type":"ready","ceiling":1.5})", 7, 0, 0},
        {R"({"type":"ready"})", 7, 0, 0},
        {R"({"type":"ready","ceiling":4294967299})", 7, 3, 3},  // the low 32 bits
        {R"({"type":"ready","ceiling":255})", 7, 7, 7},         // the Host never widens the grant
        {R"({"type":"controlState"})", 7, 7, 1},
        {R"({"type":"controlState","controlling":"yes"})", 7, 7, 1},
        {R"({"type":"controlState","controlling":true})", 6, 6, 6},
        {R"({"type":"controlState","controlling":false,"ceiling":1})", 7, 7, 1},
    };
    for (const Row& row : rows) {
        SessionControl control;
        control.permission_ceiling = row.ceiling_before;
        control.current_permissions = row.ceiling_before;
        apply_to_control(control, parse(row.message));
        EXPECT_EQ(control.permission_ceiling, row.ceiling) << row.message;
        EXPECT_EQ(control.current_permissions, row.current) << row.message;
    }
}

TEST(HostEvents, FileMembersComeFromReadyAndFullControlStatesOnly) {
    SessionControl control;
    apply_to_control(control, parse(R"({"type":"ready","fileBrowser":true,"permissions":1,)"
                                     R"("fileTransfer":{"version":2,"window":8,"chunk":65536,"binary":true}})"));
    EXPECT_TRUE(control.file_browser);
    const auto caps = control.file_transfer;
    EXPECT_NE(caps, files::client::FileTransferCaps{});
    apply_to_control(control, parse(R"({"type":"controlState","controlling":true,"fileBrowser":false})"));
    EXPECT_TRUE(control.file_browser);  // no "features": a control change only
    EXPECT_EQ(control.file_transfer, caps);
    apply_to_control(control, parse(R"({"type":"controlState","features":[],"fileBrowser":"true"})"));
    EXPECT_FALSE(control.file_browser);
    EXPECT_EQ(control.file_transfer, files::client::FileTransferCaps{});
}

TEST(HostEvents, SavedMessagesKeepWhatALaterWindowNeeds) {
    ViewerSession s;
    const json::Value full = parse(R"({"type":"controlState","controlling":true,"features":["video2"],"tools":["x"],)"
                                   R"("hostActions":["reboot"],"fileBrowser":true,"fileTransfer":{"version":2}})");
    apply_to_session(s, full);
    EXPECT_TRUE(s.features.video2);
    apply_to_session(s, parse(R"({"type":"controlState","controlling":false,"fileBrowser":false})"));
    EXPECT_TRUE(s.features.video2);  // kept: the change has no "features"
    EXPECT_EQ(json::to_text(*s.last_control_state),
              R"({"controlling":false,"features":["video2"],"fileBrowser":true,"fileTransfer":{"version":2},)"
              R"("hostActions":["reboot"],"tools":["x"],"type":"controlState"})");

    apply_to_session(s, parse(R"({"type":"transport","direct":false})"));
    apply_to_session(s, parse(R"({"type":"screens","screens":[]})"));
    apply_to_session(s, parse(R"({"type":"desktopAvailable"})"));
    apply_to_session(s, parse(R"({"type":"desktopUnavailable","reason":"locked"})"));
    EXPECT_EQ(*message_type(*s.last_desktop), "desktopUnavailable");
    apply_to_session(s, parse(R"({"type":"cursor","x":1})"));
    apply_to_session(s, parse(R"({"type":"cursorShape","id":"arrow"})"));
    apply_to_session(s, parse(R"({"type":"ready","features":[]})"));
    EXPECT_FALSE(s.last_control_state || s.last_transport || s.last_screens || s.last_desktop);
    EXPECT_TRUE(s.last_ready);
    EXPECT_TRUE(s.last_cursor);
    EXPECT_EQ(s.cursor_shapes.size(), 1u);
    EXPECT_FALSE(s.features.video2);
}

TEST(HostEvents, AtMostSixtyFourCursorShapes) {
    ViewerSession s;
    auto shape = [](const std::string& id, int n) {
        return parse(R"({"type":"cursorShape","id":")" + id + R"(","n":)" + std::to_string(n) + "}");
    };
    for (int i = 0; i < 64; ++i) apply_to_session(s, shape("s" + std::to_string(i), 0));
    apply_to_session(s, shape("s5", 1));  // a known id replaces its entry only
    ASSERT_EQ(s.cursor_shapes.size(), 64u);
    EXPECT_EQ(json::to_text(*s.cursor_shapes.at("s5").find("n")), "1");
    apply_to_session(s, shape("s64", 2));
    ASSERT_EQ(s.cursor_shapes.size(), 1u);
    EXPECT_TRUE(s.cursor_shapes.contains("s64"));
    apply_to_session(s, parse(R"({"type":"cursorShape","id":7})"));  // not text: nothing saved
    EXPECT_EQ(s.cursor_shapes.size(), 1u);
}

TEST(HostEvents, FileReplyKeysAndTheEventPayload) {
    EXPECT_EQ(file_reply_key("abc", parse(R"({"type":"fileResult","requestId":"r1"})")), "abc:r1");
    EXPECT_EQ(file_reply_key("abc", parse(R"({"type":"fileResult","requestId":5})")), "abc:");
    EXPECT_EQ(file_reply_key("abc", parse(R"({"type":"fileResult"})")), "abc:");
    EXPECT_EQ(json::to_text(session_event("abc", parse(R"({"type":"connected","sessionId":"abc"})"))),
              R"({"event":{"sessionId":"abc","type":"connected"},"sessionId":"abc"})");
    EXPECT_EQ(json::to_text(session_event("abc", parse(R"([1,"x"])"))), R"({"event":[1,"x"],"sessionId":"abc"})");
    EXPECT_FALSE(message_type(parse(R"({"type":3})")));
    EXPECT_FALSE(message_type(parse(R"("ready")")));
}

}  // namespace
}  // namespace velmora::desktop::host_events
