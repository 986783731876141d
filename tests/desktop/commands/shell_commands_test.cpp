/*
 * Runs the shell commands against a bare Runtime, with callbacks in ShellServices standing in for
 * the browser, the web API, the windows and quitting. A test prepares the Runtime or the services,
 * sends a JSON payload through call(), then checks the reply and what the callbacks recorded. The
 * dispatcher runs its work inline, so an answer is there when call() returns. Handlers see changes
 * made to services after installation, which lets a test swap the mode or a callback halfway
 * through.
 */
#include "desktop/commands/shell_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop {
namespace {

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        services.runtime = &rt;
        // The address is recorded before the failure is returned, so a failed attempt still shows
        // up in opened.
        services.open_browser = [this](const std::string& url) -> Status {
            opened.push_back(url);
            if (browser_fails) return fail("no browser here");
            return {};
        };
        services.quit = [this] { ++quits; };
        // The box flags are shared by pointer: a test sets box_open directly and the command sees
        // it at its next call.
        services.session_box_open = &box_open;
        services.session_box_compact = &box_compact;
        install_shell_commands(dispatcher, services);
    }

    Reply call(std::string command, std::string_view payload, std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto v = json::read<json::Value>(payload);
        EXPECT_TRUE(v);
        // The callback writes to a local by reference, so the answer has to arrive before this
        // function returns. Until then out holds "not answered", which shows up as an error if no
        // reply comes.
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{std::move(command), std::move(window), *v, ch}));
        EXPECT_TRUE(ch->answered());  // every command here runs now
        return out;
    }

    runtime::Runtime rt;
    ShellServices services;
    // Runs the given function at once on the calling thread, which is what makes call()
    // synchronous.
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    std::vector<std::string> opened;
    bool browser_fails = false;
    int quits = 0;
    std::atomic<bool> box_open{false}, box_compact{false};
};

TEST_F(ShellCommands, SetServerStripsTrailingSlashesChecksTheOriginAndDropsTheSignIn) {
    *rt.sign_in_token.lock() = SecretBytes(std::string_view("token"));
    // All three trailing slashes go before the origin is checked and stored; the port stays.
    EXPECT_EQ(call("set_server", R"({"server":"https://vm.example:8443///"})").kind, Reply::Kind::json);
    EXPECT_EQ(*rt.server_url.lock(), "https://vm.example:8443");
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());

    auto refused = call("set_server", R"({"server":"http://vm.example"})");
    EXPECT_EQ(refused.error, "HTTPS required (HTTP loopback is debug-only)");
    EXPECT_EQ(call("set_server", R"({"server":"https://vm.example/path"})").error, "Server must be an origin URL");
    // Neither refusal above may touch the stored address: plain http to another machine, and an
    // address with a path.
    EXPECT_EQ(*rt.server_url.lock(), "https://vm.example:8443");

    // The same server again still drops the sign-in.
    *rt.sign_in_token.lock() = SecretBytes(std::string_view("token"));
    // The entry is keyed by path alone, with no server or user in it, so it has to go when the
    // sign-in goes.
    rt.etag_cache.lock()->emplace("/v1/me", runtime::EtagEntry{"e", "{}"});
    EXPECT_EQ(call("set_server", R"({"server":"https://vm.example:8443"})").kind, Reply::Kind::json);
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());
    EXPECT_TRUE(rt.etag_cache.lock()->empty());
}

// Three separate states block the change, and each is set up alone: a registered control, a viewer
// record, and a host cancellation token.
TEST_F(ShellCommands, SetServerWhileASessionIsOpenChangesNothing) {
    *rt.sign_in_token.lock() = SecretBytes(std::string_view("token"));
    // A session still registered, or one whose record its task has not yet taken out.
    rt.session_controls.lock()->insert("s1", std::make_shared<SessionControl>());
    EXPECT_EQ(call("set_server", R"({"server":"https://other.example"})").error, "Disconnect before changing server");
    // The control is removed first, so that the next refusal can come from the viewer record
    // alone.
    rt.session_controls.lock()->clear();
    (*rt.viewer_sessions.lock())["s1"];
    EXPECT_EQ(call("set_server", R"({"server":"https://other.example"})").error, "Disconnect before changing server");
    EXPECT_EQ(*rt.server_url.lock(), runtime::kDefaultServer);
    EXPECT_FALSE(rt.sign_in_token.lock()->empty());
    rt.viewer_sessions.lock()->clear();
    *rt.host_cancel.lock() = async::CancellationToken();
    // Holding a token is enough to refuse, although this one has not been cancelled.
    EXPECT_EQ(call("set_server", R"({"server":"https://other.example"})").error, "Disconnect before changing server");
}

TEST_F(ShellCommands, ASessionWindowChoosesItsScreensAndReportsItsFrames) {
    const std::string id = "00112233445566778899aabbccddeeff";
    {
        ViewerSession s;
        s.features.screens2 = true;
        (*rt.viewer_sessions.lock())[id] = std::move(s);
    }
    std::vector<session::Command> offered;
    // Stands in for the session's queue and reports the command as queued. It is set after
    // installation, so the handler must look it up when called.
    services.offer_command = [&](const std::string&, session::Command c) {
        offered.push_back(std::move(c));
        return async::Offer::queued;
    };
    EXPECT_EQ(call("view_screens", R"({"id":")" + id + R"(","screens":[2,0]})").kind, Reply::Kind::json);
    ASSERT_EQ(offered.size(), 1u);
    // The screens were asked for as [2,0] and go out sorted as [0,2].
    EXPECT_EQ(*session::serialize_command(offered[0]), R"({"type":"viewScreens","screens":[0,2]})");
    // Number 16 is out of range and refuses the whole request.
    EXPECT_EQ(call("view_screens", R"({"id":")" + id + R"(","screens":[16]})").error, "Invalid screens");
    // No screen of this record has been moved to a window of its own, so main still shows the
    // session and the session's own label is refused.
    EXPECT_EQ(call("view_screens", R"({"id":")" + id + R"(","screens":[0]})", "session-" + id).error,
              "This session is shown in another window");

    // Stats may come as an array read by position: in [5,1,2] the first number is rendered and the
    // last the decode queue. Without a screen they go to the session's main video queue.
    EXPECT_EQ(call("video_feedback", R"({"id":")" + id + R"(","stats":[5,1,2],"reset":false})").kind,
              Reply::Kind::json);
    // The same report in object form. Screen 2 sends it to that screen's own queue, so the main
    // queue keeps its 5 and 2.
    EXPECT_EQ(call("video_feedback", R"({"id":")" + id + R"(","screen":2,"stats":{"rendered":1,"dropped":0,"decodeQueue":4},"reset":false})").kind,
              Reply::Kind::json);
    rt.viewer_sessions.lock()->at(id).video->with_state([](const FrameQueueState& q) {
        EXPECT_EQ(q.rendered, 5u);
        EXPECT_EQ(q.decode_queue, 2u);
    });
    EXPECT_EQ(rt.viewer_sessions.lock()->at(id).screen_queues.at(2)->with_state(
                  [](const FrameQueueState& q) { return q.decode_queue; }),
              4u);
    const std::string bad = call("video_feedback", R"({"id":")" + id + R"(","stats":[5,1],"reset":false})").error;
    // The prefix alone is compared, since the rest is the parser's wording. Two numbers where
    // three are needed fail while the arguments are read.
    EXPECT_TRUE(bad.starts_with("invalid args `stats` for command `video_feedback`: ")) << bad;
    // Screen 1 was not among the screens 0 and 2 chosen above, so even main may not report on it.
    EXPECT_EQ(call("video_feedback", R"({"id":")" + id + R"(","screen":1,"stats":[0,0,0],"reset":true})").error,
              "This session is shown in another window");
}

TEST_F(ShellCommands, ConsentIsAnsweredOnceAndExpiresWithItsWaiter) {
    EXPECT_EQ(call("consent", R"({"id":"s1","permissions":3})").error, "Consent request expired");
    // The returned slot is the waiting side. It must be kept alive, because an answer counts only
    // while someone holds it.
    auto slot = rt.expect_consent("s1");
    EXPECT_EQ(call("consent", R"({"id":"s1","permissions":0})").kind, Reply::Kind::json);
    // Zero permissions is a real answer that uses up the request, so the second answer below finds
    // it expired.
    EXPECT_EQ(slot->permissions, 0u);
    EXPECT_EQ(call("consent", R"({"id":"s1","permissions":3})").error, "Consent request expired");
    // The waiting side gave up before the answer came.
    rt.expect_consent("s2").reset();
    EXPECT_EQ(call("consent", R"({"id":"s2","permissions":1})").error, "Consent request expired");
}

TEST_F(ShellCommands, OpenWebsiteOpensOnlyKnownPagesOfTheServer) {
    // Page names are matched with their case: "Audit" is unknown while "audit" is accepted further
    // down.
    EXPECT_EQ(call("open_website", R"({"page":"Audit"})").error, "Unknown page");
    EXPECT_EQ(call("open_website", R"({"page":""})").error, "Unknown page");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(call("open_website", R"({"page":"downloads"})").kind, Reply::Kind::json);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::string(runtime::kDefaultServer) + "/?page=downloads");
    browser_fails = true;
    // The page passes the check here, so the error comes from the opener and is handed on
    // unchanged.
    EXPECT_EQ(call("open_website", R"({"page":"audit"})").error, "no browser here");
}

TEST_F(ShellCommands, DownloadsAndStepUpLinksOpenOnlyTheServersAddresses) {
    EXPECT_EQ(call("open_download", R"({"file":"../etc"})").error, "Unknown download");
    EXPECT_EQ(call("open_step_up", R"({"url":"https://evil.example/step-up?code=1"})").error,
              "This is not the server's link to confirm it is you");
    // Both refusals come before the browser is asked. A step-up link must belong to the server's
    // own origin, whatever its path looks like.
    EXPECT_TRUE(opened.empty());
    call("open_download", R"({"file":"Velmora Setup.exe"})");
    call("open_step_up", R"({"url":"https://remote.velmora.example/step-up?code=1"})");
    // The file name is encoded for the address, so the space in "Velmora Setup.exe" becomes %20.
    // The step-up link is opened as it was given.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://remote.velmora.example/downloads/Velmora%20Setup.exe",
                                                "https://remote.velmora.example/step-up?code=1"}));
}

TEST_F(ShellCommands, OpenHelpFallsBackToTheProductWebsite) {
    EXPECT_EQ(call("open_help", R"({"page":"other"})").error, "Unknown help page");
    *rt.server_url.lock() = "not a server";
    // The stored server is no usable address at this point, so the guide is taken from the product
    // website.
    EXPECT_EQ(call("open_help", R"({"page":"windows-pellwin"})").kind, Reply::Kind::json);
    EXPECT_EQ(opened.back(), std::string(kProductWebsite) + "/support/windows-pellwin.html");
    browser_fails = true;
    // When the browser fails too, the error carries the full address, so the user can still reach
    // the guide by hand.
    EXPECT_EQ(call("open_help", R"({"page":"mac-pellwin-permissions"})").error,
              "Could not open your browser. The guide is at " + std::string(kProductWebsite) +
                  "/support/mac-pellwin-permissions.html");
}

TEST_F(ShellCommands, ApiRequestsGoThroughTheProxy) {
    std::vector<runtime::ApiRequest> sent;
    // Records the request that would go out and answers with a fixed 200, so the test sees exactly
    // what passed the path checks.
    services.api = [&sent](const runtime::ApiRequest& r) -> Result<runtime::ApiReply> {
        sent.push_back(r);
        return runtime::ApiReply{200, std::nullopt, R"({"ok":true})"};
    };
    EXPECT_EQ(call("api_request", R"({"method":"POST","path":"/v1/notes","body":{"text":"x"}})").value,
              *json::read<json::Value>(R"({"ok":true})"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"text":"x"})");
    // The encoded dots would climb out of /v1/ once decoded, so the path is refused in its encoded
    // form.
    EXPECT_EQ(call("api_request", R"({"method":"GET","path":"/v1/%2e%2e/admin"})").error, "Invalid API path");
    EXPECT_EQ(call("api_request", R"({"method":"GET","path":"/admin"})").error, "Unsupported API path");
    // Still one request: both bad paths were turned down before the callback ran.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ShellCommands, ConfigurationAndIdentityKey) {
    services.mode = runtime::LaunchMode::installed_host;
    services.session_bar_requested = true;
    auto config = call("configuration", "{}");
    // Comparing text pins the field names, their order and the spelling of the mode, which the
    // page reads.
    EXPECT_EQ(json::to_text(config.value),
              R"({"development":false,"mode":"installed-host","server":"https://remote.velmora.example","sessionBar":true,"shareScreen":true})");
    auto a = call("identity_key", "{}");
    auto b = call("identity_key", "{}");
    ASSERT_TRUE(a.value.as_string());
    // The key must stay the same between calls of one run; asking for it may not create a new one.
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(base64::decode(*a.value.as_string())->size(), 32u);
}

TEST_F(ShellCommands, PasswordSealsNeedTheViewerAndAValidHostKey) {
    // Thirty-two equal bytes have the right length for a Host key. "AAAA" below decodes to three
    // bytes and is refused.
    const std::string host_key = base64::encode(std::string(32, '\x09'));
    const std::string args = R"({"hostKey":")" + host_key + R"(","tenantId":"t","hostId":"h","phrase":"secret"})";
    auto power = call("seal_pc_password_for_power", args);
    ASSERT_EQ(power.kind, Reply::Kind::json) << power.error;
    ASSERT_TRUE(power.value.find("requestKey"));
    // The seal for power returns an object with a request key of 32 characters beside the sealed
    // text.
    EXPECT_EQ(power.value.find("requestKey")->as_string()->size(), 32u);
    EXPECT_FALSE(power.value.find("sealed")->as_string()->empty());
    EXPECT_EQ(call("seal_pc_password", R"({"hostKey":")" + host_key + R"(","tenantId":"t","hostId":"h","phrase":""})").error,
              "Enter the PC's password");
    EXPECT_EQ(call("seal_pc_password", R"({"hostKey":"AAAA","tenantId":"t","hostId":"h","phrase":"x"})").error,
              "Invalid Host key");
    services.mode = runtime::LaunchMode::pellwin;
    // The arguments are the ones that succeeded above, so the mode alone causes the refusal.
    EXPECT_EQ(call("seal_pc_password_for_power", args).error, "Technician Viewer required");
    EXPECT_EQ(call("seal_pc_password", args).error, "Technician Viewer required");
}

TEST_F(ShellCommands, QuitOnlyFromMainAndTheSessionBoxForm) {
    EXPECT_EQ(call("quit_app", "{}", "session-1").error, "Use the main Velmora window for this");
    EXPECT_EQ(quits, 0);
    call("quit_app", "{}");
    EXPECT_EQ(quits, 1);

    EXPECT_EQ(call("session_box_compact", R"({"compact":true})").value, json::Value(false));  // box closed
    box_open = true;
    EXPECT_EQ(call("session_box_compact", R"({"compact":true})").value, json::Value(true));
    // The answer tells whether the call changed anything. The first call with the box open made it
    // compact, so asking again gives false.
    EXPECT_EQ(call("session_box_compact", R"({"compact":true})").value, json::Value(false));
    // The value depends on the machine, so the test just asks that the field is there and is a
    // boolean.
    EXPECT_EQ(call("keyboard_platform", "{}").value.find("macKeyboard")->as_bool() != nullptr, true);
}

// Adds the main window's side to the fixture: a lock that the test can withhold, a fake compacting
// that hands back a saved size, and a record of each restore.
class SessionBarCommand : public ShellCommands {
protected:
    void SetUp() override {
        // The base sets up the services and installs the commands first; the lines below then
        // override the mode and add the window callbacks.
        ShellCommands::SetUp();
        services.mode = runtime::LaunchMode::installed_host;
        services.session_bar_lock = [this] { return lock_held; };
        services.compact_main_window = [this] {
            ++compacts;
            return runtime::SavedWindowState{std::pair{1360, 860}};
        };
        services.restore_main_window = [this](const runtime::SavedWindowState& s) { restored.push_back(s.size); };
    }
    // The value in the reply is whether the bar is shown after the call, not whether the call
    // succeeded.
    Reply show(bool on) { return call("installed_session_bar", on ? R"({"show":true})" : R"({"show":false})"); }

    bool lock_held = true;
    int compacts = 0;
    std::vector<std::optional<std::pair<int, int>>> restored;
};

TEST_F(SessionBarCommand, ShowsOnceOnlyWithTheLockAndRestoresTheWindow) {
    lock_held = false;  // another status window of this login session shows the bar
    EXPECT_EQ(show(true).value, json::Value(false));
    // Without the lock the window must be left alone, so no compacting may happen before the lock
    // is held.
    EXPECT_EQ(compacts, 0);
    EXPECT_FALSE(runtime::session_bar_shown(rt));
    lock_held = true;
    EXPECT_EQ(show(true).value, json::Value(true));
    EXPECT_EQ(show(true).value, json::Value(true));
    // Showing twice compacts once. A second compacting would save the already small size and lose
    // the 1360 by 860 to go back to.
    EXPECT_EQ(compacts, 1);
    EXPECT_TRUE(runtime::session_bar_shown(rt));

    EXPECT_EQ(show(false).value, json::Value(false));
    EXPECT_EQ(restored, (std::vector<std::optional<std::pair<int, int>>>{std::pair{1360, 860}}));
    EXPECT_FALSE(runtime::session_bar_shown(rt));
    EXPECT_EQ(show(false).value, json::Value(false));  // nothing saved: nothing to restore
    EXPECT_EQ(restored.size(), 1u);
    // Hiding does not quit here because session_bar_requested is not set; the next test sets it.
    EXPECT_EQ(quits, 0);

    services.mode = runtime::LaunchMode::viewer;
    EXPECT_EQ(show(true).error, "Open the installed Host shortcut to manage this PC");
}

TEST_F(SessionBarCommand, HidingTheBarEndsAProcessStartedAsTheBar) {
    services.session_bar_requested = true;
    // The test keeps its own share of the control, so the cancellation can be read even if the
    // command takes it out of the table.
    auto session = std::make_shared<SessionControl>();
    rt.session_controls.lock()->insert("s1", session);
    EXPECT_EQ(show(true).value, json::Value(true));
    EXPECT_EQ(show(false).value, json::Value(false));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(session->cancel.is_cancelled());
    // The process is ending, so its window is not put back to the earlier size.
    EXPECT_TRUE(restored.empty());
    EXPECT_FALSE(runtime::session_bar_shown(rt));
}

}  // namespace
}  // namespace velmora::desktop
