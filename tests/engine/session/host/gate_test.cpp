// The primary Viewer's permission gate, run as the session runs it: real
// Noise packets on an in-memory path, the real video state and queues, a
// scripted desktop. Each command either reaches the desktop, is dropped, or
// ends the Viewer's connection with an exact text; queues that are full are
// answered "busy" in the command's own reply form.

#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

std::string plain(std::string_view json) { return std::string(json); }

enum class Outcome { injected, dropped, ended };

struct GateCase {
    const char* name;
    std::string command;  // the Viewer's JSON text
    std::uint32_t permissions;
    bool controlling = true;
    bool paused = false;
    bool stale_layout = false;  // the Viewer acknowledged an older layout than the current one
    bool expired = false;
    bool recording_pending = false;
    Outcome outcome = Outcome::injected;
    std::string text{};  // the end's text
    bool refusal = false;
};

class HostSessionGate : public SessionHarness {};

TEST_F(HostSessionGate, EachCommandIsInjectedDroppedOrEndsTheConnection) {
    const std::string pointer = R"({"type":"pointer","x":10,"y":20,"button":1,"down":true})";
    const std::string key = R"({"type":"key","code":65,"down":true})";
    const std::vector<GateCase> cases = {
        {"pointer while controlling", pointer, 3},
        {"key while controlling", key, 3},
        {"pointer without control is dropped", pointer, 3, false, false, false, false, false, Outcome::dropped},
        {"pointer while paused is dropped", pointer, 3, true, true, false, false, false, Outcome::dropped},
        {"stale layout is dropped", key, 3, true, false, true, false, false, Outcome::dropped},
        {"controlling without input permission", pointer, 1, true, false, false, false, false, Outcome::ended,
         "Permission denied", true},
        {"expired session", pointer, 3, true, false, false, true, false, Outcome::ended, "Session inactive", true},
        {"recording not started", pointer, 3, true, false, false, false, true, Outcome::ended,
         "Your organisation records every session: control starts once the recording has", true},
        {"paused input of a view-only session is dropped before the check", pointer, 1, true, true, false, false,
         false, Outcome::dropped},
        {"control in a view-only session", R"({"type":"control","on":false})", 1, true, false, false, false, false,
         Outcome::ended, "This session can only view"},
        {"annotate where it is not offered", R"({"type":"annotate","mode":"laser","screen":0,"points":[[1,2]]})", 1,
         true, false, false, false, false, Outcome::ended, "This session cannot annotate"},
        {"clipboard watch without clipboard read", R"({"type":"clipboardWatch","on":true})", 3, true, false, false,
         false, false, Outcome::ended, "Permission denied", true},
        {"clipboard watch", R"({"type":"clipboardWatch","on":true})", 7, true, false, false, false, false,
         Outcome::dropped},
        {"clipboard sequence has no effect", R"({"type":"clipboardSequence"})", 1, true, false, false, false, false,
         Outcome::dropped},
        {"video config", R"({"type":"videoConfig","quality":"auto","maxFps":30,"cursor":true,"paused":false})", 1, true,
         false, false, false, false, Outcome::dropped},
        {"video config once expired", R"({"type":"videoConfig","quality":"auto","maxFps":30,"cursor":true,"paused":false})",
         1, true, false, false, true, false, Outcome::ended, "Session inactive", true},
        {"select screen without view", R"({"type":"selectScreen","index":0})", 0, true, false, false, false, false,
         Outcome::ended, "Permission denied", true},
        {"select screen out of range", R"({"type":"selectScreen","index":1})", 1, true, false, false, false, false,
         Outcome::dropped},
        {"end", R"({"type":"end"})", 3, true, false, false, false, false, Outcome::ended, ""},
        {"a command with the kind byte in front", plain("\x02{\"type\":\"end\"}"), 3, true, false, false, false, false,
         Outcome::ended, "*"},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
        clock.set_unix_seconds(1'700'000'000);
        build(c.permissions);
        s->controlling->store(c.controlling);
        s->pause->value = c.paused;
        if (c.stale_layout) {
            auto v = s->video.lock();
            v->layout_generation = 2;
            v->primary_layout_seen = 1;
            v->layout_acks = true;
        }
        if (c.expired) clock.advance(std::chrono::seconds(kAccessLifetime));
        if (c.recording_pending) s->access.recording_gate = std::make_shared<std::atomic<bool>>(false);
        send_plain(Packet(c.command.begin(), c.command.end()));
        viewer_leaves();
        const Status ended = run_loop();
        switch (c.outcome) {
            case Outcome::injected:
                ASSERT_FALSE(ended);
                EXPECT_EQ(ended.error().message(), "Viewer disconnected");
                ASSERT_EQ(desktop->calls.size(), 1u);
                EXPECT_EQ(desktop->calls[0].screen, 0u);
                break;
            case Outcome::dropped:
                ASSERT_FALSE(ended);
                EXPECT_EQ(ended.error().message(), "Viewer disconnected");
                EXPECT_TRUE(desktop->calls.empty());
                break;
            case Outcome::ended:
                if (c.text.empty()) {
                    EXPECT_TRUE(ended);
                } else {
                    ASSERT_FALSE(ended);
                    if (c.text != "*") {
                        EXPECT_EQ(ended.error().message(), c.text);
                    }
                    EXPECT_NE(ended.error().message(), "Viewer disconnected");
                }
                EXPECT_TRUE(desktop->calls.empty());
                EXPECT_EQ(s->access_refused, c.refusal);
                break;
        }
        EXPECT_TRUE(viewer_texts().empty());
        s.reset();
    }
}

TEST_F(HostSessionGate, InputGoesToTheSelectedScreenAndIsHeldForRelease) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    build(3);
    send(Command{Command::SelectScreen{1}});
    send(Command{Command::Key{65, true, 30, false}});
    viewer_leaves();
    run_loop();
    ASSERT_EQ(desktop->calls.size(), 1u);
    EXPECT_EQ(desktop->calls[0].screen, 1u);
    EXPECT_EQ(s->primary_held->lock()->held_keys.size(), 1u);
    // The Viewer never acknowledged a layout: no screens notice.
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(HostSessionGate, AfterALayoutChangeInputWaitsForTheViewersAcknowledgement) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    build(3);
    send(Command{Command::LayoutSeen{0, std::nullopt}});
    send(Command{Command::SelectScreen{1}});
    send(Command{Command::Key{65, true, 0, false}});  // stale: dropped
    send(Command{Command::LayoutSeen{1, std::uint8_t{1}}});
    send(Command{Command::Key{66, true, 0, false}});
    viewer_leaves();
    run_loop();
    ASSERT_EQ(desktop->calls.size(), 1u);
    EXPECT_EQ(std::get<Command::Key>(desktop->calls[0].command).code, 66);
    const auto texts = viewer_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              R"({"layout":1,"screens":[{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0},)"
              R"({"height":1024,"name":"Screen 2","width":1280,"x":1920,"y":0}],"selected":1,"type":"screens"})");
}

TEST_F(HostSessionGate, AFullRequestQueueIsAnsweredBusyInTheCommandsOwnShape) {
    build(0x3F);
    for (std::size_t i = 0; i < kRequestQueue; ++i) send(Command{Command::ClipboardRead{}});
    send(Command{Command::RunTool{ToolName::FlushDns}});
    send(Command{Command::FileList{"r-9", "", ""}});
    viewer_leaves();
    run_loop();
    EXPECT_EQ(s->requests_receiver.size(), kRequestQueue);
    EXPECT_EQ(viewer_texts(),
              (std::vector<std::string>{
                  R"({"error":"The remote computer is busy; try again","tool":"flushDns","type":"toolResult"})",
                  R"({"code":"busy","error":"The remote computer is busy; try again","requestId":"r-9","type":"fileResult"})"}));
}

TEST_F(HostSessionGate, ABusyReplyThatCannotBeBuiltEndsTheConnection) {
    build(0x3F);
    for (std::size_t i = 0; i < kRequestQueue; ++i) send(Command{Command::ClipboardRead{}});
    const std::string id(81, 'a');
    const std::string list = R"({"type":"fileList","requestId":")" + id + R"(","path":"","after":""})";
    send_plain(Packet(list.begin(), list.end()));
    viewer_leaves();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    // Either the reader or the busy reply refuses the id; no reply is sent.
    EXPECT_EQ(ended.error().message(), "Invalid request ID");
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(HostSessionGate, AFullManagementQueueIsAnsweredWithAManageResult) {
    build(0x43);
    const std::string job = R"({"type":"manage","requestId":"m1","op":"processList"})";
    for (std::size_t i = 0; i <= kManageQueue; ++i) send_plain(Packet(job.begin(), job.end()));
    viewer_leaves();
    run_loop();
    EXPECT_EQ(s->manage_jobs_receiver.size(), kManageQueue);
    EXPECT_EQ(viewer_texts(), (std::vector<std::string>{
                                  R"({"error":"The remote computer is busy; try again","requestId":"m1","type":"manageResult"})"}));
}

TEST_F(HostSessionGate, OnlyTheFirstDirectOfferIsTaken) {
    build(1);
    send(Command{Command::Direct{{"203.0.113.5:4000"}}});
    send(Command{Command::Direct{{"203.0.113.6:5000"}}});
    viewer_leaves();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Viewer disconnected");
    auto offer = s->direct_offer_receiver->try_take();
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, std::vector<std::string>{"203.0.113.5:4000"});
}

TEST_F(HostSessionGate, AMessageThatDoesNotDecryptIsARefusal) {
    build(3);
    relay->to_host.try_send(direct::RelayMessage::binary(Packet(40, 7)));
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(s->access_refused);
}

TEST_F(HostSessionGate, ReleasingControlRemovesThePrivacyScreenAndTellsEveryone) {
    build(0x13);
    *s->privacy_owner.lock() = "session-1";
    send(Command{Command::Control{false}});
    viewer_leaves();
    run_loop();
    EXPECT_FALSE(s->controlling->load());
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.control_released", "Ann is view only"},
                                             {"session.privacy_off", "Privacy screen removed: Ann went view only"}}));
    EXPECT_EQ(desktop->call_types(), std::vector<std::string>{"privacy"});
    EXPECT_EQ(viewer_texts(),
              (std::vector<std::string>{
                  R"({"controlling":false,"permissions":1,"type":"controlState"})",
                  R"({"error":"it was removed when Ann went view only","on":false,"type":"privacyResult"})",
                  R"({"participants":[{"controlling":false,"id":"session-1","name":"Ann","primary":true}],"type":"participants"})"}));
}

TEST_F(HostSessionGate, TakingControlIsAuditedFirstAndNotDoneWhenTheAuditFails) {
    build(3);
    s->controlling->store(false);
    audit_answer = AuditAnswer::no;
    send(Command{Command::Control{true}});
    viewer_leaves();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Audit unavailable");
    EXPECT_FALSE(s->controlling->load());
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(HostSessionGate, ControlAskedWhileHeldIsOnlyConfirmed) {
    build(0x13);
    send(Command{Command::Control{true}});
    viewer_leaves();
    run_loop();
    EXPECT_TRUE(audited.empty());
    const auto texts = viewer_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], R"({"controlling":true,"permissions":19,"type":"controlState"})");
}

TEST_F(HostSessionGate, ADesktopAnswerThatThePrivacyScreenEndedIsReported) {
    build(3);
    *s->privacy_owner.lock() = "session-1";
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        json::Value v(json::Object{});
        v["privacyEnded"] = true;
        return v;
    };
    send(Command{Command::Key{65, true, 0, false}});
    viewer_leaves();
    run_loop();
    EXPECT_FALSE(s->privacy_owner.lock()->has_value());
    EXPECT_EQ(audited,
              (std::vector<Audited>{{"session.privacy_off", "Privacy screen ended when Windows switched to another screen"}}));
    EXPECT_EQ(viewer_texts(),
              (std::vector<std::string>{
                  R"x({"error":"it ended when Windows switched to another screen (Ctrl+Alt+Delete, a UAC prompt or the lock screen)","on":false,"type":"privacyResult"})x"}));
}

TEST_F(HostSessionGate, AFailedInjectionEndsTheConnectionWithItsError) {
    build(3);
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return fail(std::string(kUnavailableText));
    };
    send(Command{Command::Key{65, true, 0, false}});
    viewer_leaves();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kUnavailableText);
}

}  // namespace
}  // namespace velmora::session::host::test

namespace velmora::session::host::test {
namespace {

TEST_F(HostSessionGate, VideoCommandsChangeTheVideoStateAndMoveTheInputScreenWithTheView) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    build(1);
    send(Command{Command::VideoFormat{true}});
    send(Command{Command::ViewScreens{{1}}});
    send(Command{Command::InputScreen{7}});  // not a screen: nothing
    viewer_leaves();
    run_loop();
    auto v = s->video.lock();
    EXPECT_TRUE(v->h264);
    EXPECT_TRUE(v->format_chosen);
    EXPECT_TRUE(v->multi_screen);
    ASSERT_EQ(v->streams.size(), 1u);
    EXPECT_EQ(v->streams[0].screen, 1u);
    EXPECT_EQ(s->input_screen, 1u);
}

TEST_F(HostSessionGate, InSeveralScreenViewingInputGoesToTheInputScreen) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    build(3);
    send(Command{Command::ViewScreens{{0, 1}}});
    send(Command{Command::InputScreen{1}});
    send(Command{Command::Pointer{5, 6, 0, false}});
    viewer_leaves();
    run_loop();
    ASSERT_EQ(desktop->calls.size(), 1u);
    EXPECT_EQ(desktop->calls[0].screen, 1u);
}

}  // namespace
}  // namespace velmora::session::host::test
