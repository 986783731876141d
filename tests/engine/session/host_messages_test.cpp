#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/session_errors.hpp"
#include "poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::session {
namespace {

using testing_support::repeat;

// The JSON text of a Host message packet; fails the test unless it is one.
std::string text_of(const Result<Packet>& packet) {
    if (!packet) {
        ADD_FAILURE() << "no packet: " << packet.error().message();
        return {};
    }
    if (packet->empty() || (*packet)[0] != kMessagePacket) {
        ADD_FAILURE() << "not a Host message packet";
        return {};
    }
    return std::string(packet->begin() + 1, packet->end());
}

json::Value value_of(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(json::Value());
}

DesktopResult failure(std::string message) { return std::unexpected(Error(std::move(message), Error("cause"))); }

const std::vector<desktop::Screen> kScreens = {{"Screen 1", 0, 0, 1920, 1080}, {"Left", -1024, 100, 1024, 768}};
constexpr std::string_view kScreensText =
    R"([{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0},)"
    R"({"height":768,"name":"Left","width":1024,"x":-1024,"y":100}])";
constexpr std::string_view kFileTransferText =
    R"({"binary":true,"binaryChunk":57344,"chunk":43008,"discard":true,"poll":true,"version":2,"window":16})";

std::string with_screens(std::string_view before, std::string_view after) {
    return std::string(before) + std::string(kScreensText) + std::string(after);
}

TEST(HostMessages, PacketIsKindTwoAndCompactSortedJson) {
    json::Value v = host_message("demo");
    v["zeta"] = json::object({{"b", 1}, {"a", json::Array{true, nullptr, -3, 1.5}}});
    v["alpha"] = "quote \" and line\n";
    const auto packet = json_packet(v);
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)[0], 2);
    EXPECT_EQ(text_of(packet), R"({"alpha":"quote \" and line\n","type":"demo","zeta":{"a":[true,null,-3,1.5],"b":1}})");

    // A text that is not UTF-8 would make the whole message unreadable to the Viewer.
    v["alpha"] = "bad \xff";
    const auto refused = json_packet(v);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Host message is not UTF-8");
}

TEST(HostMessages, PrimaryReady) {
    HostFeatures features;
    features.video2 = features.cursor = true;
    features.tools = 0b101;
    const std::vector<std::string> actions = {"installHost"};
    PrimaryReady ready{.screens = kScreens,
                       .permissions = 3,
                       .features = features,
                       .host_actions = actions,
                       .file_browser = true,
                       .encoder = "DXGI or GDI / H.264 or JPEG",
                       .server = "https://relay.example"};
    EXPECT_EQ(json::to_text(primary_ready_notice(ready)),
              with_screens(R"({"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2","cursor","tools"],)"
                           R"("fileBrowser":true,"fileTransfer":)" + std::string(kFileTransferText) +
                               R"(,"hostActions":["installHost"],"permissions":3,"screens":)",
                           R"(,"tools":["printTestPage","clearTemp"],"transport":"TLS relay + Noise","type":"ready",)"
                           R"("videoCodecs":["jpeg","h264"]})"));

    // Every member present, in name order; the scheme compares six bytes exactly.
    ready.command_key = ready.safe_mode = ready.controlling = true;
    ready.reason = "Scheduled maintenance";
    ready.server = "HTTPS://relay.example";
    ready.features = HostFeatures{};
    ready.host_actions = {};
    EXPECT_EQ(json::to_text(primary_ready_notice(ready)),
              with_screens(R"({"commandKey":true,"controlling":true,"encoder":"DXGI or GDI / H.264 or JPEG",)"
                           R"("features":[],"fileBrowser":true,"fileTransfer":)" + std::string(kFileTransferText) +
                               R"(,"hostActions":[],"permissions":3,"reason":"Scheduled maintenance","safeMode":true,)"
                               R"("screens":)",
                           R"(,"tools":[],"transport":"Loopback relay + Noise","type":"ready",)"
                           R"("videoCodecs":["jpeg","h264"]})"));

    EXPECT_EQ(relay_transport("https:"), "TLS relay + Noise");
    EXPECT_EQ(relay_transport("http://127.0.0.1:8443"), "Loopback relay + Noise");
    EXPECT_EQ(relay_transport("https"), "Loopback relay + Noise");
}

TEST(HostMessages, WatcherReadyAndControlCapability) {
    HostFeatures watching;
    watching.video2 = true;
    WatcherReady ready{.screens = kScreens, .features = watching, .encoder = "X11 / x264"};
    EXPECT_EQ(json::to_text(watcher_ready_notice(ready)),
              with_screens(R"({"encoder":"X11 / x264","features":["video2"],"fileBrowser":false,"hostActions":[],)"
                           R"("permissions":1,"screens":)",
                           R"j(,"tools":[],"transport":"Relay + Noise (watching)","type":"ready",)j"
                           R"("videoCodecs":["jpeg","h264"]})"));

    ready.ceiling = 19;
    EXPECT_EQ(json::to_text(watcher_ready_notice(ready)),
              with_screens(R"({"ceiling":19,"controlling":false,"encoder":"X11 / x264","features":["video2"],)"
                           R"("fileBrowser":false,"hostActions":[],"permissions":1,"screens":)",
                           R"j(,"tools":[],"transport":"Relay + Noise (joined)","type":"ready",)j"
                           R"("videoCodecs":["jpeg","h264"]})"));

    HostFeatures control;
    control.text = control.control = true;
    control.tools = 1u << 16;
    const std::vector<std::string> actions = {"installHost", "sas", "lock", "sas", "SAS"};
    const json::Value capability = control_capability(control, actions, true);
    const std::string capability_members =
        R"("features":["text","tools","control"],"fileBrowser":true,"fileTransfer":)" +
        std::string(kFileTransferText) + R"(,"hostActions":["sas","sas"],)";
    EXPECT_EQ(json::to_text(capability), "{" + capability_members + R"("tools":["registryEditor"]})");

    EXPECT_EQ(has_install_host(actions), true);
    EXPECT_EQ(has_install_host(std::vector<std::string>{"installhost", "sas"}), false);

    // controlState: the capability's members join it; without control only View stays.
    EXPECT_EQ(json::to_text(control_state_notice(true, 19, &capability)),
              R"({"controlling":true,)" + capability_members +
                  R"("permissions":19,"tools":["registryEditor"],"type":"controlState"})");
    EXPECT_EQ(json::to_text(control_state_notice(false, 19, nullptr)),
              R"({"controlling":false,"permissions":1,"type":"controlState"})");
    EXPECT_EQ(json::to_text(control_state_notice(false, 0x12, nullptr)),
              R"({"controlling":false,"permissions":0,"type":"controlState"})");
}

template <std::size_t... I>
std::vector<Command> every_command(std::index_sequence<I...>) {
    return {Command(std::in_place_index<I>)...};
}

TEST(HostMessages, BusyAnswerOfEveryCommand) {
    // Default commands: empty request ids, screen 0, no request numbers, the first tool.
    const std::string busy = R"("The remote computer is busy; try again")";
    const std::string file = R"({"code":"busy","error":)" + busy + R"(,"requestId":"","type":"fileResult"})";
    const std::string clipboard = R"({"message":)" + busy + R"(,"request":null,"type":"error"})";
    const std::map<std::string_view, std::string> shaped = {
        {"clipboardWrite", clipboard},
        {"clipboardImage", clipboard},
        {"clipboardFiles", clipboard},
        {"clipboardBundle", clipboard},
        {"fileList", file},
        {"fileOpen", file},
        {"fileClose", file},
        {"fileCancel", file},
        {"fileMkdir", file},
        {"fileBegin", file},
        {"fileWrite", file},
        {"fileFinish", file},
        {"fileRead", file},
        {"runTool", R"({"error":)" + busy + R"(,"tool":"printTestPage","type":"toolResult"})"},
        {"reboot", R"({"error":)" + busy + R"(,"type":"rebootResult"})"},
        {"rebootSafeMode", R"({"error":)" + busy + R"(,"safeMode":true,"type":"rebootResult"})"},
        {"userRestart", R"({"error":)" + busy + R"(,"restarting":false,"type":"userRestartResult"})"},
        {"privacy", R"({"error":)" + busy + R"(,"on":false,"type":"privacyResult"})"},
        {"audio", R"({"error":)" + busy + R"(,"on":false,"type":"audioResult"})"},
        {"displayModes", R"({"error":)" + busy + R"(,"screen":0,"type":"displayModes"})"},
        {"resolution", R"({"error":)" + busy + R"(,"screen":0,"type":"resolutionResult"})"},
    };
    const std::string plain = R"({"message":)" + busy + R"(,"type":"error"})";
    for (const Command& c : every_command(std::make_index_sequence<kCommandVariants>{})) {
        const auto at = shaped.find(wire_name(c));
        EXPECT_EQ(text_of(encode_reply(c)), at != shaped.end() ? at->second : plain) << wire_name(c);
    }

    // The members the commands carry.
    EXPECT_EQ(text_of(encode_reply(Command::ClipboardImage{.name = "a.bmp", .request = 7})),
              R"({"message":)" + busy + R"(,"request":7,"type":"error"})");
    EXPECT_EQ(text_of(encode_reply(Command::RunTool{.tool = ToolName::FlushDns})),
              R"({"error":)" + busy + R"(,"tool":"flushDns","type":"toolResult"})");
    EXPECT_EQ(text_of(encode_reply(Command::DisplayModes{.screen = 2})),
              R"({"error":)" + busy + R"(,"screen":2,"type":"displayModes"})");
    EXPECT_EQ(text_of(encode_reply(Command::Resolution{.screen = 15, .width = 1280, .height = 720})),
              R"({"error":)" + busy + R"(,"screen":15,"type":"resolutionResult"})");

    // A requestId of 80 bytes is answered; one of 81 is not answered at all.
    const std::string id80 = repeat("r", 80);
    EXPECT_EQ(text_of(encode_reply(Command::FileRead{.request_id = id80})),
              R"({"code":"busy","error":)" + busy + R"(,"requestId":")" + id80 + R"(","type":"fileResult"})");
    const auto too_long = encode_reply(Command::FileRead{.request_id = id80 + "r"});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "Invalid request ID");
    EXPECT_FALSE(refused_reply(Command::FileBegin{.request_id = id80 + "r"}, Refusal::paused));
}

TEST(HostMessages, PausedAndViewOnlyAnswers) {
    const std::string paused = R"("Remote access is paused on the remote computer")";
    const std::string view_only = R"("You are view only: take control first")";
    EXPECT_EQ(text_of(refused_reply(Command::FileList{.request_id = "f1"}, Refusal::paused)),
              R"({"code":"paused","error":)" + paused + R"(,"requestId":"f1","type":"fileResult"})");
    EXPECT_EQ(text_of(refused_reply(Command::FileWrite{.request_id = "f2"}, Refusal::view_only)),
              R"({"code":"viewOnly","error":)" + view_only + R"(,"requestId":"f2","type":"fileResult"})");
    // A management request is refused in its own reply, though a busy queue answers it with "error".
    EXPECT_EQ(text_of(refused_reply(Command::Manage{.request_id = "m-1"}, Refusal::paused)),
              R"({"error":)" + paused + R"(,"requestId":"m-1","type":"manageResult"})");
    EXPECT_EQ(text_of(refused_reply(Command::Manage{.request_id = "m-1"}, Refusal::view_only)),
              R"({"error":)" + view_only + R"(,"requestId":"m-1","type":"manageResult"})");
    EXPECT_EQ(text_of(refused_reply(Command::ClipboardWrite{.text = "x", .request = 3}, Refusal::view_only)),
              R"({"message":)" + view_only + R"(,"request":3,"type":"error"})");
    EXPECT_EQ(text_of(refused_reply(Command::Reboot{}, Refusal::paused)),
              R"({"error":)" + paused + R"(,"type":"rebootResult"})");
    // A refused switch is reported off, whichever way it was asked.
    EXPECT_EQ(text_of(refused_reply(Command::Privacy{.on = true}, Refusal::paused)),
              R"({"error":)" + paused + R"(,"on":false,"type":"privacyResult"})");
    EXPECT_EQ(text_of(refused_reply(Command::Audio{.on = true}, Refusal::view_only)),
              R"({"error":)" + view_only + R"(,"on":false,"type":"audioResult"})");
    EXPECT_EQ(text_of(refused_reply(Command::Recording{.on = true}, Refusal::view_only)),
              R"({"message":)" + view_only + R"(,"type":"error"})");
}

TEST(HostMessages, FileToolAudioAndRecordingReplies) {
    EXPECT_EQ(text_of(file_error_message("r1", value_of(R"({"entries":[],"path":"C:\\"})"))),
              R"({"requestId":"r1","type":"fileResult","value":{"entries":[],"path":"C:\\"}})");
    EXPECT_EQ(text_of(file_error_message("r1", failure("Access is denied"))),
              R"({"error":"Access is denied","requestId":"r1","type":"fileResult"})");
    EXPECT_EQ(text_of(file_error_code_message("r2", "busy", "later")),
              R"({"code":"busy","error":"later","requestId":"r2","type":"fileResult"})");

    EXPECT_EQ(text_of(tool_result_message(ToolName::ClearTemp, value_of(R"({"files":3})"))),
              R"({"tool":"clearTemp","type":"toolResult","value":{"files":3}})");
    EXPECT_EQ(text_of(tool_result_message(ToolName::RegistryEditor, failure("Not allowed"))),
              R"({"error":"Not allowed","tool":"registryEditor","type":"toolResult"})");

    EXPECT_EQ(text_of(audio_result_message(true, std::nullopt)), R"({"on":true,"type":"audioResult"})");
    EXPECT_EQ(text_of(audio_result_message(false, std::nullopt)), R"({"on":false,"type":"audioResult"})");
    EXPECT_EQ(text_of(audio_result_message(true, Error("No sound device"))),
              R"({"error":"No sound device","on":false,"type":"audioResult"})");

    EXPECT_EQ(text_of(recording_result_message(true, {})), R"({"on":true,"type":"recordingResult"})");
    EXPECT_EQ(text_of(recording_result_message(true, fail("Recording key unavailable"))),
              R"({"error":"Recording key unavailable","on":false,"type":"recordingResult"})");
}

TEST(HostMessages, ManageReplyLimitsAndCleaning) {
    // {"requestId":"m","type":"manageResult","value":"<s>"} of exactly 59935 bytes, 59936 with the kind byte.
    const std::string prefix = R"({"requestId":"m","type":"manageResult","value":")";
    const std::string fits(59935 - prefix.size() - 2, 'v');
    const auto sent = manage_result_message("m", json::Value(fits));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), 59936u);
    EXPECT_EQ(text_of(sent), prefix + fits + R"("})");
    EXPECT_EQ(text_of(manage_result_message("m", json::Value(fits + "v"))),
              R"({"error":"The result is too large to send","requestId":"m","type":"manageResult"})");

    const std::string long_error = "line one\n" + std::string(691, 'x');
    EXPECT_EQ(text_of(manage_result_message("m-2", failure(long_error))),
              R"({"error":"line one?)" + std::string(591, 'x') + R"(","requestId":"m-2","type":"manageResult"})");
    EXPECT_EQ(text_of(manage_error_message("m-3", "kept\tas given")),
              R"({"error":"kept\tas given","requestId":"m-3","type":"manageResult"})");
}

TEST(HostMessages, RestartReplies) {
    // Whatever the desktop side answered, success is exactly `restarting` true.
    const DesktopResult odd = value_of(R"({"restarting":false,"when":5})");
    EXPECT_EQ(text_of(reboot_result_message(odd)), R"({"restarting":true,"type":"rebootResult"})");
    EXPECT_EQ(text_of(reboot_result_message(failure("Shutdown refused"))),
              R"({"error":"Shutdown refused","type":"rebootResult"})");
    EXPECT_EQ(text_of(safe_mode_reboot_result_message(odd)),
              R"({"restarting":true,"safeMode":true,"type":"rebootResult"})");
    EXPECT_EQ(text_of(safe_mode_reboot_result_message(failure("No"))),
              R"({"error":"No","safeMode":true,"type":"rebootResult"})");
    EXPECT_EQ(text_of(user_restart_result_message(json::Value())),
              R"({"restarting":true,"type":"userRestartResult"})");
    EXPECT_EQ(text_of(user_restart_result_message(failure("No"))),
              R"({"error":"No","restarting":false,"type":"userRestartResult"})");
}

TEST(HostMessages, ScreenAndPrivacyReplies) {
    const auto modes = value_of(R"({"modes":[{"height":1080,"width":1920}],"screen":9,"type":"other"})");
    EXPECT_EQ(text_of(screen_result_message(ScreenReply::display_modes, 2, modes)),
              R"({"modes":[{"height":1080,"width":1920}],"screen":2,"type":"displayModes"})");
    EXPECT_EQ(text_of(screen_result_message(ScreenReply::resolution_result, 1, failure("No such mode"))),
              R"({"error":"No such mode","screen":1,"type":"resolutionResult"})");
    for (const char* unreadable : {"null", "[1]", "\"1920x1080\"", "7"}) {
        EXPECT_EQ(text_of(screen_result_message(ScreenReply::display_modes, 0, value_of(unreadable))),
                  R"({"error":"The PC did not say what its screen shows","screen":0,"type":"displayModes"})")
            << unreadable;
    }

    struct Row {
        bool asked;
        DesktopResult result;
        std::string want;
        std::optional<bool> flag;
    };
    const std::vector<Row> rows = {
        {true, value_of(R"({"privacy":"yes"})"), R"({"on":true,"type":"privacyResult"})", true},
        {true, value_of(R"({"privacy":false})"), R"({"on":false,"type":"privacyResult"})", false},
        {false, value_of(R"({"privacy":true})"), R"({"on":true,"type":"privacyResult"})", true},
        {false, value_of("[]"), R"({"on":false,"type":"privacyResult"})", false},
        {true, failure("Could not cover the screen"),
         R"({"error":"Could not cover the screen","on":false,"type":"privacyResult"})", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(text_of(privacy_result_message(row.asked, row.result)), row.want);
        EXPECT_EQ(privacy_flag(row.result, row.asked), row.flag) << row.want;
    }
}

TEST(HostMessages, ClipboardReplies) {
    const json::Value files = value_of(R"({"files":[{"name":"a"}],"folders":[],"sequence":42,"text":"ignored"})");
    EXPECT_EQ(text_of(clipboard_read_message(files, true)),
              R"({"files":[{"name":"a"}],"folders":[],"image":null,"sequence":42,"skipped":null,"text":"",)"
              R"("type":"clipboard"})");
    // Without "read transfer files" the Viewer only learns that something was held back.
    EXPECT_EQ(text_of(clipboard_read_message(files, false)),
              R"({"sequence":42,"text":"ignored","type":"clipboard","withheld":true})");
    EXPECT_EQ(text_of(clipboard_read_message(value_of(R"({"text":"hello","sequence":5})"), true)),
              R"({"sequence":5,"text":"hello","type":"clipboard","withheld":false})");
    EXPECT_EQ(text_of(clipboard_read_message(value_of(R"({"text":5,"withheld":true})"), true)),
              R"({"sequence":null,"text":"","type":"clipboard","withheld":true})");

    const std::string answer =
        R"({"bundle":{"kinds":"text, cells","name":"Velmora clipboard 1-2.vlclip"},"extra":1,)"
        R"("files":[{"name":"a"}],"private":true,"sequence":9,"text":"t"})";
    json::Value allowed = value_of(answer);
    withhold_clipboard_files(allowed, true);
    EXPECT_EQ(text_of(clipboard_formats_message(allowed)),
              R"({"bundle":{"kinds":"text, cells","name":"Velmora clipboard 1-2.vlclip"},"files":[{"name":"a"}],)"
              R"("formats":true,"private":true,"sequence":9,"text":"t","type":"clipboard"})");
    json::Value withheld = value_of(answer);
    withhold_clipboard_files(withheld, false);
    EXPECT_EQ(json::to_text(withheld), R"({"extra":1,"private":true,"sequence":9,"text":"t","withheld":true})");
    EXPECT_EQ(text_of(clipboard_formats_message(withheld)),
              R"({"formats":true,"private":true,"sequence":9,"text":"t","type":"clipboard","withheld":true})");
    json::Value plain = value_of(R"({"text":"t"})");
    withhold_clipboard_files(plain, false);
    EXPECT_EQ(json::to_text(plain), R"({"text":"t"})");

    EXPECT_EQ(text_of(clipboard_written_message(3, false)), R"({"request":3,"type":"clipboardWritten"})");
    EXPECT_EQ(text_of(clipboard_written_message(std::nullopt, true)),
              R"({"kind":"formats","request":null,"type":"clipboardWritten"})");
    EXPECT_EQ(text_of(clipboard_sent_message("image", 4)), R"({"kind":"image","request":4,"type":"clipboardSent"})");
    EXPECT_EQ(text_of(error_message(kClipboardBusy, 4)),
              R"({"message":"The remote clipboard is busy or unavailable. Try again.","request":4,"type":"error"})");
    EXPECT_EQ(text_of(error_message(clipboard_not_changed_text("Access is denied"), std::nullopt)),
              R"({"message":"The remote clipboard was not changed: Access is denied","request":null,"type":"error"})");
    EXPECT_EQ(text_of(error_message(kHostAlreadyInstalled)), R"({"message":"Host is already installed","type":"error"})");
}

TEST(HostMessages, ChatLine) {
    // The documented cut: a three-letter name leaves room for 1995 characters.
    const std::string message = repeat("m", 2500);
    EXPECT_EQ(chat_line("Ann", message), "Ann: " + repeat("m", 1995));

    struct Row {
        std::string name;
        std::string text;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"Ann", "hello", "Ann: hello"},
        {"", "", ": "},
        // Four-byte characters: 2000 characters stay within 8000 bytes.
        {"Ann", repeat("\xf0\x9f\x98\x80", 2500), "Ann: " + repeat("\xf0\x9f\x98\x80", 1995)},
        {"Ann", "bad \xff", "Ann: bad \xef\xbf\xbd"},
        // A prefix of 2000 characters or more is kept whole and nothing follows it.
        {repeat("n", 1998), "text", repeat("n", 1998) + ": "},
        {repeat("n", 2100), "text", repeat("n", 2100) + ": "},
        {repeat("n", 1997), "text", repeat("n", 1997) + ": t"},
    };
    for (const Row& row : rows) EXPECT_EQ(chat_line(row.name, row.text), row.want) << row.name.size();
}

TEST(HostMessages, Notices) {
    EXPECT_EQ(json::to_text(chat_notice("Ann: hi")), R"({"text":"Ann: hi","type":"chat"})");
    EXPECT_EQ(json::to_text(clipboard_changed_notice(4294967296)),
              R"({"sequence":4294967296,"type":"clipboardChanged"})");
    EXPECT_EQ(json::to_text(privacy_ended_notice(kPrivacyEndedBySwitch)),
              R"({"error":"it ended when Windows switched to another screen (Ctrl+Alt+Delete, a UAC prompt or )"
              R"j(the lock screen)","on":false,"type":"privacyResult"})j");
    EXPECT_EQ(privacy_removed_text("Ann left\nthe session"), "it was removed when Ann left?the session");
    EXPECT_EQ(json::to_text(audio_status_notice(false, sound_capture_failed_text("device\nlost"))),
              R"({"available":false,"message":"The remote PC's sound could not be captured: device?lost",)"
              R"("type":"audioStatus"})");
    EXPECT_EQ(json::to_text(audio_status_notice(true, repeat("s", 700))),
              R"({"available":true,"message":")" + repeat("s", 600) + R"(","type":"audioStatus"})");
}

TEST(HostMessages, SessionErrorsAndLocks) {
    EXPECT_EQ(busy_error().message(), "The remote computer is busy; try again");
    const Error detailed("Could not read", Error("disk gone"));
    const Error plain = error_text_error(detailed);
    EXPECT_EQ(plain.message(), "Could not read");
    EXPECT_EQ(plain.cause(), nullptr);

    Guarded<int> recording(5);
    {
        auto lock = lock_recording_state(recording);
        ASSERT_TRUE(lock);
        EXPECT_EQ(**lock, 5);
    }
    testing_support::poison(recording);
    const auto poisoned = lock_recording_state(recording);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message(), "Recording state poisoned");
    // The lock was released again: another attempt does not block.
    EXPECT_FALSE(lock_recording_state(recording));
}

TEST(HostMessages, RemoteErrorForms) {
    const RemoteError busy{"Busy \"now\"", "busy"};
    EXPECT_EQ(busy.display(), "Busy \"now\"");
    EXPECT_EQ(busy.debug(), R"(RemoteError { code: Some("busy"), message: "Busy \"now\"" })");
    EXPECT_EQ((RemoteError{"Denied", std::nullopt}).debug(), R"(RemoteError { code: None, message: "Denied" })");
}

}  // namespace
}  // namespace velmora::session
