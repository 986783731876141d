// The "ready" message's exact bytes over permission bits, the desktop's
// answers, the grant's direct flag and the server origin, checked against the
// rules written out once more here, plus one message spelled out whole. The
// desktop is asked each question once, in a fixed order.

#include <gtest/gtest.h>

#include "engine/session/host/ready.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/tools/tool_name.hpp"
#include "fake_desktop.hpp"
#include "support/async.hpp"

namespace velmora::session::host::test {
namespace {

// Writes a JSON array without spaces: a and b give ["a","b"], no items give []. Nothing is
// escaped, so the items must not contain quotes or backslashes.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
    return out + "]";
}

// The message as the rules give it, keys in byte order.
std::string expected_ready(const FakeDesktop& d, std::uint32_t p, bool direct, const std::string& origin) {
    // `view_control` needs both of the two lowest bits, `full` needs bit 64 as well: 0x43
    // satisfies both, 0x103 only the first.
    const bool view_control = (p & 3) == 3, full = (p & 0x43) == 0x43;
    // No tools without bit 2. Without bit 64 the mask 0x3FF7 takes out bit 3 and bits 14 to 16, so
    // a desktop offering all 17 tools shows 13 of them for permissions 3.
    const std::uint32_t tools = (p & 2) == 0 ? 0 : d.tools & ((p & 64) != 0 ? 0x1FFFFu : 0x3FF7u);
    // The features are an ordered list, so the order of the add() calls below is part of the
    // expected bytes.
    std::vector<std::string> f = {"video2", "cursor", "keyScan", "text", "hwheel", "xbutton"};
    auto add = [&](bool on, const char* name) {
        if (on) f.emplace_back(name);
    };
    add(tools != 0, "tools");
    // Either of the bits 64 and 256 is enough here besides view and control: 0x43 and 0x103 offer
    // it, 3 does not.
    add(d.reboot && view_control && (p & 0x140) != 0, "reboot");
    add(d.manage && full, "manage");
    add(true, "screens2");
    add(d.privacy && full, "privacy");
    add(true, "recording");
    add(true, "clipboardFiles");
    add(direct, "direct");
    add(d.sound && (p & 1) != 0, "audio");
    add(d.safe_mode_restart && full, "safeMode");
    add(p >= 2, "control");
    add(true, "recordingProgress");
    // A desktop with `annotate_view_only` set needs just the lowest bit; otherwise both low bits
    // are required.
    add(d.annotate && (d.annotate_view_only ? (p & 1) != 0 : view_control), "annotate");
    add(d.resolution && view_control, "resolution");
    add(true, "layoutAck");
    add(true, "clipboardFolders");
    add(d.formats, "clipboardFormats");
    add(d.user_restart && view_control, "userRestart");
    std::vector<std::string> tool_list;
    // Bit i of the mask stands for entry i of kToolNames, so the tools appear in table order.
    for (std::size_t i = 0; i < tools::kToolNames.size(); ++i)
        if ((tools >> i & 1u) != 0) tool_list.emplace_back(tools::kToolNames[i]);
    std::string t = "{";
    // Each optional key brings its own trailing comma. That works because a key that is present in
    // every message follows: "encoder" here, "screens" after the later two.
    if (d.command_key) t += R"("commandKey":true,)";
    if (p >= 2) t += R"("controlling":true,)";
    t += R"("encoder":")" + d.label + R"(","features":)" + quoted_list(f) + R"(,"fileBrowser":)" +
         (d.browser ? "true" : "false") +
         R"(,"fileTransfer":{"binary":true,"binaryChunk":57344,"chunk":43008,"discard":true,"poll":true,"version":2,"window":16})" +
         R"(,"hostActions":)" + quoted_list(d.actions) + R"(,"permissions":)" + std::to_string(p) + ",";
    if (d.reason) t += R"("reason":")" + *d.reason + R"(",)";
    if (d.in_safe) t += R"("safeMode":true,)";
    t += R"("screens":[{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0}],"tools":)" + quoted_list(tool_list) +
         R"(,"transport":")" + (origin.rfind("https:", 0) == 0 ? "TLS relay + Noise" : "Loopback relay + Noise") +
         R"(","type":"ready","videoCodecs":["jpeg","h264"]})";
    return t;
}

std::string ready_text(const FakeDesktop& d, std::uint32_t p, bool direct, const std::string& origin) {
    const HostCapabilities caps = session_capabilities(d, p, direct);
    auto packet = json_packet(ready_message(d, d.screens(), p, caps, origin));
    EXPECT_TRUE(packet);
    // The packet starts with its kind byte; the JSON text is what follows it.
    EXPECT_EQ(packet->front(), kMessagePacket);
    return std::string(packet->begin() + 1, packet->end());
}

TEST(HostSessionReady, BytesFollowPermissionsDesktopDirectAndOrigin) {
    testing::Runtime runtime;
    // The values differ in the bits the rules test: the lowest alone, the two lowest, and those
    // two with 64, with 64 and 256, and with 256 alone.
    for (std::uint32_t p : {0x1u, 0x3u, 0x43u, 0x143u, 0x103u}) {
        for (bool everything : {false, true}) {
            for (bool direct : {false, true}) {
                // Besides the two usual forms there are an upper-case scheme and "http", which is
                // shorter than the prefix looked for.
                for (std::string origin : {"https://velmora.test", "HTTPS://velmora.test", "http://127.0.0.1", "http"}) {
                    SCOPED_TRACE(std::to_string(p) + (everything ? " everything " : " desktop program ") +
                                 (direct ? "direct " : "relay ") + origin);
                    FakeDesktop d(runtime.io().get_executor());
                    if (everything) {
                        FakeDesktop::everything(d);
                    } else {
                        // The desktop program annotates and changes resolution only with input granted.
                        d.annotate = d.resolution = (p & 2) != 0;
                        // Offers all 17 tools, so whatever is absent from the message was held
                        // back by the permissions.
                        d.tools = 0x1FFFF;
                    }
                    EXPECT_EQ(ready_text(d, p, direct, origin), expected_ready(d, p, direct, origin));
                }
            }
        }
    }
}

TEST(HostSessionReady, AViewOnlySessionOfTheDesktopProgram) {
    testing::Runtime runtime;
    FakeDesktop d(runtime.io().get_executor());
    d.annotate = d.resolution = false;
    // The text is written out by hand instead of coming from expected_ready(), so a mistake made
    // alike in the rules and in the code would still show. With permission 1 there is no "control"
    // and the tool list is empty.
    EXPECT_EQ(ready_text(d, 1, false, "http://127.0.0.1"),
              R"({"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2","cursor","keyScan","text","hwheel",)"
              R"("xbutton","screens2","recording","clipboardFiles","recordingProgress","layoutAck","clipboardFolders",)"
              R"("clipboardFormats"],"fileBrowser":true,"fileTransfer":{"binary":true,"binaryChunk":57344,"chunk":43008,)"
              R"("discard":true,"poll":true,"version":2,"window":16},"hostActions":["installHost"],"permissions":1,)"
              R"("screens":[{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0}],"tools":[],)"
              R"("transport":"Loopback relay + Noise","type":"ready","videoCodecs":["jpeg","h264"]})");
}

TEST(HostSessionReady, TheDesktopIsAskedOnceEachInOrder) {
    testing::Runtime runtime;
    FakeDesktop d(runtime.io().get_executor());
    FakeDesktop::everything(d);
    // Deciding the capabilities and building the message both question the desktop, so the list
    // below spans the two calls in this order.
    const HostCapabilities caps = session_capabilities(d, 0x43, true);
    (void)ready_message(d, d.screen_list, 0x43, caps, "https://velmora.test");
    // Comparing the whole list checks the order and, at the same time, that no question is
    // repeated or added.
    EXPECT_EQ(d.queried, (std::vector<std::string>{"tool_mask", "can_reboot", "can_restart_user", "can_manage",
                                                  "can_use_privacy_screen", "can_restart_safe_mode", "sound_available",
                                                  "can_annotate", "annotate_needs_view_only", "can_change_resolution",
                                                  "clipboard_formats", "host_actions", "file_browser", "encoder_label",
                                                  "offers_command_key", "in_safe_mode", "ready_reason"}));
    d.queried.clear();
    // With annotation refused, the follow-up question about view-only annotation must not be put
    // at all.
    d.annotate = false;
    (void)session_capabilities(d, 0x43, true);
    EXPECT_EQ(std::count(d.queried.begin(), d.queried.end(), "annotate_needs_view_only"), 0);
}

}  // namespace
}  // namespace velmora::session::host::test
