// A watcher's receive loop: which command each kind of watcher may send and
// what it then does, the keyframe rate limit on a virtual clock, the screen
// choice, the video commands of the controller and the busy answers.

#include "watcher_harness.hpp"

namespace velmora::session::host::test {
namespace {

using C = Command;

template <class T>
Command with_id(std::string id) {
    T c{};
    c.request_id = std::move(id);
    return Command{std::move(c)};
}

enum class Kind { watching, joined, controlling };

struct Outcome {
    std::vector<std::string> desktop;   // commands that reached the PC
    std::vector<std::string> requests;  // handed to request handling
    std::size_t manage_jobs = 0;
    std::vector<std::string> replies;  // the "type" of what the watcher got back
};

class WatcherLoopTest : public WatcherHarness {
protected:
    Outcome outcome() {
        Outcome o;
        o.desktop = desktop->call_types();
        o.requests = queued_requests();
        while (s->manage_jobs_receiver.try_receive()) ++o.manage_jobs;
        for (const std::string& text : watcher_texts()) {
            const std::size_t at = text.find(R"("type":")") + 8;
            o.replies.push_back(text.substr(at, text.find('"', at) - at));
        }
        return o;
    }
};

TEST_F(WatcherLoopTest, EachKindOfWatcherIsObeyedOnlyInWhatItMayDo) {
    struct Case {
        const char* name;
        Command command;
        std::vector<std::string> watching, joined, controlling;  // what happened: desktop, request, manage or reply
    };
    const std::vector<std::string> none;
    const std::vector<Case> cases = {
        {"chat", C{C::Chat{"hello"}}, {"request chat"}, {"request chat"}, {"request chat"}},
        {"pointer", C{C::Pointer{10, 10, 1, true}}, none, none, {"desktop pointer"}},
        {"key", C{C::Key{65, true, 0, false}}, none, none, {"desktop key"}},
        {"text", C{C::Text{"abc", false}}, none, none, {"desktop text"}},
        {"selectScreen out of range", C{C::SelectScreen{1}}, none, none, {"reply error"}},
        {"control", C{C::Control{true}}, none, {"reply controlState"}, {"reply controlState"}},
        {"manage", with_id<C::Manage>("m1"), none, {"manage"}, {"manage"}},
        {"fileList", with_id<C::FileList>("f1"), none, {"request fileList"}, {"request fileList"}},
        {"clipboardRead", C{C::ClipboardRead{}}, none, {"request clipboardRead"}, {"request clipboardRead"}},
        {"runTool", C{C::RunTool{}}, none, {"request runTool"}, {"request runTool"}},
        {"privacy", C{C::Privacy{true, std::nullopt}}, none, {"request privacy"}, {"request privacy"}},
        {"installHost", C{C::InstallHost{}}, none, none, none},
        {"displayModes", C{C::DisplayModes{}}, none, none, none},
        {"recording", C{C::Recording{true, false}}, none, none, none},
        {"annotate", C{C::Annotate{}}, none, none, none},
        {"videoConfig (not the controller)", C{C::VideoConfig{}}, none, none, none},
        {"audio (no sound on this PC)", C{C::Audio{true}}, none, none, none},
    };
    for (const Case& c : cases) {
        for (Kind kind : {Kind::watching, Kind::joined, Kind::controlling}) {
            SCOPED_TRACE(std::string(c.name) + " from kind " + std::to_string(static_cast<int>(kind)));
            desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
            audited.clear();
            admit(7, kind == Kind::watching ? 0 : 3);
            if (kind == Kind::controlling) setup.controlling->store(true);
            const Status ended = drive({c.command});
            ASSERT_TRUE(ended) << ended.error().chain();
            Outcome o = outcome();
            std::vector<std::string> seen;
            for (const std::string& d : o.desktop) seen.push_back("desktop " + d);
            for (const std::string& r : o.requests) seen.push_back("request " + r);
            for (std::size_t i = 0; i < o.manage_jobs; ++i) seen.emplace_back("manage");
            for (const std::string& r : o.replies) seen.push_back("reply " + r);
            const auto& expected =
                kind == Kind::watching ? c.watching : kind == Kind::joined ? c.joined : c.controlling;
            EXPECT_EQ(seen, expected);
        }
    }
}

TEST_F(WatcherLoopTest, AJoinedWatcherWhoTakesControlIsRecordedAndGetsTheControlFeatures) {
    desktop->sound = true;
    admit(7, 3);
    const Status ended = drive({C{C::Control{true}}, C{C::Key{65, true, 0, false}}, C{C::Control{false}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    const std::vector<std::string> texts = watcher_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              R"({"controlling":true,"features":["video2","cursor","keyScan","text","hwheel","xbutton","tools",)"
              R"("clipboardFiles","audio","control","layoutAck","clipboardFolders","clipboardFormats"],)"
              R"("fileBrowser":true,"fileTransfer":{"binary":true,"binaryChunk":57344,"chunk":43008,"discard":true,)"
              R"("poll":true,"version":2,"window":16},"hostActions":[],"permissions":3,"tools":["printTestPage",)"
              R"("flushDns","clearTemp","deviceManager","services","eventViewer","taskManager","programsAndFeatures",)"
              R"("printers","systemInformation","networkConnections","commandPrompt","powerShell"],)"
              R"("type":"controlState"})");
    EXPECT_EQ(texts[1], R"({"controlling":false,"permissions":1,"type":"controlState"})");
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.control_taken", "Bea took control"},
                                             {"session.control_released", "Bea is view only"}}));
    // The key went down while controlling and was lifted when control went.
    EXPECT_EQ(desktop->call_types(), (std::vector<std::string>{"key", "key"}));
    EXPECT_FALSE(setup.controlling->load());
}

TEST_F(WatcherLoopTest, AControllingWatcherWithoutTheControlPermissionHasItsInputDropped) {
    admit(1 | 4, 4);  // the ceiling holds the clipboard but not the keyboard and mouse
    ASSERT_TRUE(setup.role.joined);
    setup.controlling->store(true);
    const Status ended = drive({C{C::Key{65, true, 0, false}}, C{C::Pointer{1, 1, 0, false}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(watcher_texts().empty());
}

TEST_F(WatcherLoopTest, InputWhileTheUserHasPausedRemoteAccessIsDropped) {
    admit(3, 3);
    setup.controlling->store(true);
    s->pause->value = true;
    const Status ended = drive({C{C::Key{65, true, 0, false}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(WatcherLoopTest, KeyframeRequestsAreHonouredAtMostOnceASecond) {
    admit(1, 0);
    auto keyframe_needed = [&] {
        auto video = s->video.lock();
        return (*video).streams.front().keyframe_needed;
    };
    auto clear = [&] { (*s->video.lock()).streams.front().keyframe_needed = false; };
    std::vector<bool> seen;
    const Status ended = drive([&]() -> asio::awaitable<void> {
        clear();
        watcher_sends(C{C::RequestKeyframe{}});
        co_await settle();
        seen.push_back(keyframe_needed());  // within the first second: ignored
        clock.advance(std::chrono::seconds(1));
        watcher_sends(C{C::ScreenKeyframe{3}});  // names a screen the session does not even have
        co_await settle();
        seen.push_back(keyframe_needed());
        clear();
        clock.advance(std::chrono::milliseconds(999));
        watcher_sends(C{C::RequestKeyframe{}});
        co_await settle();
        seen.push_back(keyframe_needed());
    });
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST_F(WatcherLoopTest, TheControllersVideoConfigurationNeverPausesTheVideo) {
    admit(3, 3);
    *s->controller_id.lock() = std::string("watcher-1");
    (*s->video.lock()).paused = true;
    C::VideoConfig config;
    config.paused = true;
    config.max_fps = 20;
    const Status ended = drive({C{config}, C{C::VideoFormat{true}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    auto video = s->video.lock();
    EXPECT_FALSE((*video).paused);
    EXPECT_EQ((*video).max_fps, 20u);
    EXPECT_TRUE((*video).h264);
}

TEST_F(WatcherLoopTest, AScreenThatIsNotThereIsAnsweredAndAShownOneIsAnnouncedToEveryone) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    admit(3, 3);
    setup.controlling->store(true);
    const Status ended = drive({C{C::SelectScreen{2}}, C{C::SelectScreen{1}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(watcher_texts(), std::vector<std::string>{
                                   R"({"message":"That screen is not shown in this session: ask the technician )"
                                   R"(to show it","type":"error"})"});
    const std::vector<std::string> primary = viewer_texts();
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary[0], R"({"layout":1,"screens":[{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0},)"
                          R"({"height":1024,"name":"Screen 2","width":1280,"x":1920,"y":0}],"selected":1,)"
                          R"("type":"screens"})");
    EXPECT_EQ((*s->video.lock()).streams.front().screen, 1u);
}

TEST_F(WatcherLoopTest, InSeveralScreenViewingAColleagueMayOnlyMoveTheViewOnceThePrimaryHasGone) {
    desktop->screen_list.push_back({"Screen 2", 1920, 0, 1280, 1024});
    admit(3, 3);
    setup.controlling->store(true);
    {
        auto video = s->video.lock();
        const std::uint8_t first[] = {0};
        (*video).multi_screen = true;
        (*video).view_screens(first, clock.steady_now());
    }
    Status ended = drive({C{C::SelectScreen{1}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(watcher_texts().size(), 1u);  // the error notice
    EXPECT_EQ((*s->video.lock()).streams.front().screen, 0u);

    s->participants.leave(grant.session_id);
    ended = drive({C{C::SelectScreen{1}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_TRUE(watcher_texts().empty());
    EXPECT_EQ((*s->video.lock()).streams.front().screen, 1u);
}

TEST_F(WatcherLoopTest, AManageRequestFindingTheQueueFullIsAnsweredBusyWithItsId) {
    admit(7, 3);
    for (std::size_t i = 0; i < kManageQueue; ++i)
        ASSERT_EQ(s->manage_jobs.try_send(ManageJob{*context, "x", {}}), async::Offer::queued);
    const Status ended = drive({with_id<C::Manage>("m-42")});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(watcher_texts(), std::vector<std::string>{
                                   R"({"error":"The remote computer is busy; try again","requestId":"m-42",)"
                                   R"("type":"manageResult"})"});
}

TEST_F(WatcherLoopTest, SoundIsSwitchedForAJoinedWatcherOnAPcWithSound) {
    desktop->sound = true;
    admit(3, 3);
    ASSERT_TRUE(setup.role.control.audio);
    const Status ended = drive({C{C::Audio{true}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(watcher_texts(), std::vector<std::string>{R"({"on":true,"type":"audioResult"})"});
    EXPECT_TRUE(setup.sound->get());
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.audio_on", "Bea: The PC's sound is shared with Bea"}}));
}

TEST_F(WatcherLoopTest, ACloseFromTheWatcherEndsTheLoopAsADisconnectAndMalformedPacketsAreIgnored) {
    admit(1, 0);
    watcher_sends(std::string_view("not json"));
    port->to_host.try_send(direct::RelayMessage{direct::RelayMessage::Kind::close, {}, true});
    auto loop = watcher_loop(*port, *cipher, setup, *queues, *context, *s);
    const Status ended = run(std::move(loop));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kWatcherDisconnected);
}

TEST_F(WatcherLoopTest, TheReadyOfAViewOnlyAndOfAJoinedWatcher) {
    admit(7, 0);
    const std::string screens = R"("screens":[{"height":1080,"name":"Screen 1","width":1920,"x":0,"y":0}],)";
    EXPECT_EQ(json::to_text(watcher_ready(setup.role, desktop->screen_list, *desktop)),
              R"({"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2","cursor","layoutAck"],)"
              R"("fileBrowser":false,"hostActions":[],"permissions":1,)" + screens +
                  R"j("tools":[],"transport":"Relay + Noise (watching)","type":"ready","videoCodecs":["jpeg","h264"]})j");
    admit(7, 3);
    EXPECT_EQ(json::to_text(watcher_ready(setup.role, desktop->screen_list, *desktop)),
              R"({"ceiling":3,"controlling":false,"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2",)"
              R"("cursor","keyScan","text","hwheel","xbutton","clipboardFiles","control","layoutAck",)"
              R"("clipboardFolders","clipboardFormats"],"fileBrowser":false,"hostActions":[],"permissions":1,)" +
                  screens +
                  R"j("tools":[],"transport":"Relay + Noise (joined)","type":"ready","videoCodecs":["jpeg","h264"]})j");
}

TEST_F(WatcherLoopTest, ALeavingWatcherGivesUpControlPrivacyAndSoundBeforeTheLeaveIsRecorded) {
    desktop->sound = true;
    admit(7, 3);
    const Status ended = drive({C{C::Control{true}}, C{C::Key{65, true, 0, false}}, C{C::Audio{true}}});
    ASSERT_TRUE(ended) << ended.error().chain();
    *s->privacy_owner.lock() = std::string("watcher-1");
    audited.clear();
    const Status left = run([&]() -> asio::awaitable<Status> {
        auto leaving = leave_session(setup, *s);
        co_await std::move(leaving);
        co_return Status{};
    }());
    ASSERT_TRUE(left);
    EXPECT_EQ(audited, (std::vector<Audited>{
                           {"session.privacy_off", "Privacy screen removed: Bea left the session"},
                           {"session.audio_off", "The PC's sound is no longer shared with Bea"},
                           {"session.watcher_left", "Bea left this session"},
                       }));
    // The key went down, was lifted, then the privacy screen came off.
    ASSERT_EQ(desktop->calls.size(), 3u);
    EXPECT_EQ(std::get<Command::Key>(desktop->calls[1].command), (Command::Key{65, false, 0, false}));
    EXPECT_EQ(desktop->calls[2].command, (Command{Command::Privacy{false, std::nullopt}}));
    EXPECT_FALSE(setup.sound->get());
    EXPECT_FALSE(setup.controlling->load());
    EXPECT_EQ(s->audio.listeners_on->load(), 0u);
    EXPECT_FALSE(s->privacy_owner.lock()->has_value());
    EXPECT_EQ(s->held_input.lock()->size(), 1u);  // only the primary Viewer's record is left
    EXPECT_EQ(s->participants.count(), 1u);
}

}  // namespace
}  // namespace velmora::session::host::test
