// The request worker's pause and view-only gate, the dispatcher's routing,
// and the privacy screen, tool and restart requests: exact replies, what was
// audited and whether the PC side was asked.

#include "request_fixture.hpp"

namespace velmora::session::host::test {
namespace {

// The gate table builds its expected replies from kPausedText, so a change of wording would pass
// there unnoticed. This literal pins the words themselves. Replies are compared as whole text, so
// the key order matters too.
constexpr std::string_view kPaused = R"({"message":"Remote access is paused on the remote computer","type":"error"})";

// Works for command types that have a request_id member; the other fields keep their defaults. A
// request stopped at the gate needs no more, since the refusal takes just the id from it.
template <class C>
Command with_id(std::string id) {
    C c;
    c.request_id = std::move(id);
    return Command{std::move(c)};
}

Command audio(bool on) { return Command{Command::Audio{on}}; }
// The text in the second field must not survive dispatch: the dispatcher puts the requester's name
// in its place, which PrivacyScreenShowsTheRequestersNameCutAndCleaned checks.
Command privacy(bool on) { return Command{Command::Privacy{on, std::string("Not shown")}}; }
Command tool(ToolName t) { return Command{Command::RunTool{t}}; }

// ---- the gate

constexpr std::string_view kDispatched = "dispatched";  // reached the dispatcher, no refusal reply
constexpr std::string_view kDropped = "dropped";        // neither refused aloud nor dispatched

// One row of the gate table, filled by position, so the order of the fields matters. The chat row
// ends in "true, false, true": allowed without control, refused under a pause, and silent when it
// succeeds. The text in refused is either a reply template or one of the two markers above, which
// select a different check in the test.
struct GateCase {
    std::string name;
    Command command;
    // The reply for a refusal, "{M}" standing for its text and "{C}" for its file code.
    std::string refused;
    bool without_control = false;  // allowed without control
    // Goes together with kDispatched in refused. The marker makes the test expect an ordinary
    // answer, and this flag turns off the check that the PC side and the audit were left alone. A
    // row with just one of the two would fail under a pause.
    bool never_refused = false;    // dispatched even when refused
    bool silent = false;           // answers nothing when it succeeds
};

std::vector<GateCase> gate_cases() {
    const std::string error = R"({"message":"{M}","type":"error"})";
    // The type serves as the request id as well, because the file rows build their commands with
    // the type name as id. A row whose two names differ would expect the wrong requestId.
    auto file = [](std::string type) {
        return R"({"code":"{C}","error":"{M}","requestId":")" + type + R"(","type":"fileResult"})";
    };
    // A clipboard write without a request number is refused with "request":null, one with a number
    // gets it back. The clipboardWrite5 row covers the second form.
    Command::ClipboardWrite numbered;
    numbered.request = 5;
    std::vector<GateCase> cases{
        {"installHost", Command{Command::InstallHost{}}, error},
        {"chat", Command{Command::Chat{"hello"}}, error, true, false, true},
        {"clipboardRead", Command{Command::ClipboardRead{}}, error},
        {"clipboardFormats", Command{Command::ClipboardFormats{}}, error},
        {"clipboardWrite", Command{Command::ClipboardWrite{}}, R"({"message":"{M}","request":null,"type":"error"})"},
        {"clipboardWrite5", Command{numbered}, R"({"message":"{M}","request":5,"type":"error"})"},
        {"clipboardImage", Command{Command::ClipboardImage{}}, R"({"message":"{M}","request":null,"type":"error"})"},
        {"clipboardFiles", Command{Command::ClipboardFiles{}}, R"({"message":"{M}","request":null,"type":"error"})"},
        {"clipboardBundle", Command{Command::ClipboardBundle{}},
         R"({"message":"{M}","request":null,"type":"error"})"},
        {"fileList", with_id<Command::FileList>("fileList"), file("fileList")},
        {"fileOpen", with_id<Command::FileOpen>("fileOpen"), file("fileOpen")},
        {"fileClose", with_id<Command::FileClose>("fileClose"), file("fileClose")},
        {"fileCancel", with_id<Command::FileCancel>("fileCancel"), file("fileCancel")},
        {"fileMkdir", with_id<Command::FileMkdir>("fileMkdir"), file("fileMkdir")},
        {"fileBegin", with_id<Command::FileBegin>("fileBegin"), file("fileBegin")},
        {"fileWrite", with_id<Command::FileWrite>("fileWrite"), file("fileWrite")},
        {"fileFinish", with_id<Command::FileFinish>("fileFinish"), file("fileFinish")},
        {"fileRead", with_id<Command::FileRead>("fileRead"), file("fileRead")},
        {"runTool", tool(ToolName::FlushDns), R"({"error":"{M}","tool":"flushDns","type":"toolResult"})"},
        {"reboot", Command{Command::Reboot{}}, R"({"error":"{M}","type":"rebootResult"})"},
        {"rebootSafeMode", Command{Command::RebootSafeMode{}},
         R"({"error":"{M}","safeMode":true,"type":"rebootResult"})"},
        {"userRestart", Command{Command::UserRestart{}},
         R"({"error":"{M}","restarting":false,"type":"userRestartResult"})"},
        {"privacyOn", privacy(true), R"({"error":"{M}","on":false,"type":"privacyResult"})"},
        {"privacyOff", privacy(false), R"({"error":"{M}","on":false,"type":"privacyResult"})"},
        {"audioOn", audio(true), R"({"error":"{M}","on":false,"type":"audioResult"})", true},
        {"audioOff", audio(false), std::string(kDispatched), true, true},
        {"displayModes", Command{Command::DisplayModes{1}}, R"({"error":"{M}","screen":1,"type":"displayModes"})"},
        {"resolution", Command{Command::Resolution{1, 800, 600}},
         R"({"error":"{M}","screen":1,"type":"resolutionResult"})"},
        {"recording", Command{Command::Recording{true, false}}, std::string(kDispatched), true, true},
        {"recordingProgress", Command{Command::RecordingProgress{10}}, std::string(kDispatched), true, true},
        {"manage", with_id<Command::Manage>("m1"), std::string(kDropped)},
        {"end", Command{Command::End{}}, std::string(kDropped)},
    };
    return cases;
}

// Replaces the first occurrence of each placeholder and leaves a text without one as it is. So the
// same helper serves file replies, which carry a code, and the restart replies further down, which
// pass an empty code that goes nowhere.
std::string fill(std::string text, std::string_view message, std::string_view code) {
    for (auto [from, to] : {std::pair{std::string_view("{M}"), message}, std::pair{std::string_view("{C}"), code}}) {
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// Runs each row in three states: paused with control, view only, and both at once. In the third
// state both refusals would apply and the pause text must be the one sent. The state with control
// and no pause is left out, so a row is let through here just when it is allowed without control
// and nothing is paused.
TEST_F(HostRequests, GateRefusesEachVariantInItsOwnReplyShapeAndThePauseWins) {
    struct State {
        bool paused;
        bool controlling;
    };
    for (const State state : {State{true, true}, State{false, false}, State{true, false}}) {
        for (const GateCase& c : gate_cases()) {
            SCOPED_TRACE(c.name + (state.paused ? " paused" : "") + (state.controlling ? "" : " view only"));
            // serve() closes the request queue, so a session can be served once. The pause flag
            // and the audit handle in the watcher's context belong to the session, which is why
            // both are set up after the rebuild.
            rebuild();
            set_pause(state.paused);
            RequestContext context = watcher(kAllPermissions, state.controlling);
            ASSERT_TRUE(serve({{c.command, context}}));
            const std::vector<std::string> got = replies();
            // For example, view only gives false for chat, which needs no control, and true for
            // runTool. Under a pause it is true for both.
            const bool refused = state.paused || !c.without_control;
            // The second condition catches requests that go through in spite of a refusal state:
            // audioOff under a pause has refused == true, yet one normal answer is expected.
            if (!refused || c.refused == kDispatched) {
                // Whatever the arm answers, it is no refusal.
                ASSERT_EQ(got.size(), c.silent ? 0u : 1u);
                for (const std::string& reply : got) {
                    EXPECT_EQ(reply.find("paused"), std::string::npos);
                    EXPECT_EQ(reply.find("view only"), std::string::npos);
                }
            } else if (c.refused == kDropped) {
                // The manage and end rows land here: they are refused without a word, so silence
                // is the expected result and not a lost reply.
                EXPECT_TRUE(got.empty());
            } else {
                // Looks at the pause alone, so the paused view-only state expects the pause text
                // and code.
                const bool paused = state.paused;
                const std::string expected =
                    fill(c.refused, paused ? kPausedText : kViewOnlyText, paused ? kPausedCode : kViewOnlyCode);
                EXPECT_EQ(got, std::vector<std::string>{expected});
            }
            // A refused request never reaches the PC side nor the audit.
            if (refused && !c.never_refused) {
                // This also covers the dropped rows, where an empty reply queue alone would not
                // show that nothing was carried out.
                EXPECT_TRUE(desktop->calls.empty());
                EXPECT_TRUE(audited.empty());
            }
        }
    }
}

// A watcher's chat is not answered to its sender; it comes out as an event on the PC side,
// prefixed with the name from the context, here "Bea". Being allowed without control does not lift
// the pause, as the second half shows.
TEST_F(HostRequests, ChatWithoutControlIsDispatchedUnlessPaused) {
    RequestContext context = watcher(kAllPermissions, false);
    ASSERT_TRUE(serve({{Command{Command::Chat{"hi"}}, context}}));
    EXPECT_TRUE(replies().empty());
    auto told = events.try_receive();
    ASSERT_TRUE(told);
    EXPECT_EQ(json::to_text(*told), R"({"text":"Bea: hi","type":"chat"})");

    rebuild();
    set_pause(true);
    context = watcher(kAllPermissions, false);
    ASSERT_TRUE(serve({{Command{Command::Chat{"hi"}}, context}}));
    EXPECT_EQ(replies(), std::vector<std::string>{std::string(kPaused)});
}

TEST_F(HostRequests, RequestsOfAWatcherWhoLeftAreDroppedAndTheWorkerGoesOn) {
    RequestContext gone = watcher(kAllPermissions);
    // Closing the receiver is what makes this watcher count as gone. It has to happen before the
    // next watcher() call, which stores the new receiver in the same member; afterwards it would
    // cut off the one who stays.
    watcher_replies.reset();
    RequestContext stays = watcher(kAllPermissions, true, "w2");
    ASSERT_TRUE(serve({{tool(ToolName::FlushDns), gone}, {tool(ToolName::FlushDns), gone},
                       {tool(ToolName::ClearTemp), stays}}));
    // A single call for three requests shows that the two from the closed queue were skipped
    // before reaching the PC side. The reply below names clearTemp, so the one that ran was the
    // last.
    EXPECT_EQ(desktop->call_types(), std::vector<std::string>{"runTool"});
    EXPECT_EQ(replies(), std::vector<std::string>{R"({"tool":"clearTemp","type":"toolResult","value":{}})"});
}

// Annotate has no arm in the dispatcher, so it fails in both halves; what differs is whose request
// it was. A watcher gets the error as a reply and the next request still runs, while the primary
// Viewer's error becomes the worker's own result.
TEST_F(HostRequests, AWatchersFailedRequestIsAnsweredAndAPrimaryViewersEndsTheWorker) {
    RequestContext w = watcher(kAllPermissions);
    ASSERT_TRUE(serve({{Command{Command::Annotate{}}, w}, {tool(ToolName::FlushDns), w}}));
    EXPECT_EQ(replies(), (std::vector<std::string>{R"({"message":"Unexpected operation","type":"error"})",
                                                   R"({"tool":"flushDns","type":"toolResult","value":{}})"}));

    rebuild();
    // The context is read after the rebuild, so it belongs to the new session and its queue.
    const Status ended = serve({{Command{Command::Annotate{}}, s->primary_context},
                                {tool(ToolName::FlushDns), s->primary_context}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Unexpected operation");
    EXPECT_TRUE(desktop->calls.empty());  // nothing after it ran
}

TEST_F(HostRequests, ARefusalThatCannotReachThePrimaryViewerEndsTheWorker) {
    set_pause(true);
    // With the receiver gone the pause refusal has nowhere to go. For a watcher that means
    // dropping the request and going on; for the primary Viewer it ends the worker with an error.
    s->viewer_queue_receiver.reset();
    const Status ended = serve({{tool(ToolName::FlushDns), s->primary_context}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Viewer disconnected");
}

// ---- routing

TEST_F(HostRequests, DispatcherRefusesWhatHasNoArm) {
    // An id of 81 characters fails the dispatch itself, without a fileResult, so the overlong id
    // is not sent back.
    std::string long_id(81, 'a');
    struct Case {
        Command command;
        bool from_watcher;
        std::string_view error;
    } cases[] = {
        {with_id<Command::FileRead>(long_id), false, "Invalid request ID"},
        {with_id<Command::Manage>("m"), false, "Unexpected operation"},
        {Command{Command::Annotate{}}, false, "Unexpected operation"},
        {Command{Command::Resolution{0, 800, 600}}, true, "Unexpected operation"},
        {Command{Command::DisplayModes{0}}, true, "Unexpected operation"},
    };
    // These calls go straight to dispatch(), past the gate. That is why Manage, which the gate
    // drops in silence, gives an error here. The rows share one session because each must leave
    // the PC side and the Viewer's queue untouched.
    for (Case& c : cases) {
        SCOPED_TRACE(wire_name(c.command));
        RequestContext context = c.from_watcher ? watcher(kAllPermissions) : primary(kAllPermissions);
        const Status done = dispatch(c.command, context);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        EXPECT_TRUE(desktop->calls.empty());
        EXPECT_TRUE(viewer_texts().empty());
    }
}

// The tool runs first and the reply is sent afterwards, so an error from dispatch() does not prove
// that nothing happened. A caller that retried on "Viewer disconnected" would run the tool a
// second time.
TEST_F(HostRequests, AReplyAfterThePrimaryViewerLeftFailsAfterTheRequestWasCarriedOut) {
    s->viewer_queue_receiver.reset();
    const Status done = dispatch(tool(ToolName::FlushDns), primary(kAllPermissions));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Viewer disconnected");
    EXPECT_EQ(desktop->call_types(), std::vector<std::string>{"runTool"});
}

// ---- privacy screen and tools

TEST_F(HostRequests, PrivacyWithoutElevationIsDeniedUnaudited) {
    // View and input rights are not enough for the privacy screen. The denial is an ordinary reply
    // and dispatch() still succeeds. Its "on":false tells that the screen is not up, although the
    // request asked for true.
    ASSERT_TRUE(dispatch(privacy(true), primary(kPermissionViewAndInput)));
    EXPECT_EQ(viewer_texts(),
              std::vector<std::string>{R"({"error":"Permission denied","on":false,"type":"privacyResult"})"});
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_FALSE(*s->privacy_owner.lock());
}

TEST_F(HostRequests, PrivacyScreenShowsTheRequestersNameCutAndCleaned) {
    RequestContext context = primary(kAllPermissions);
    // The tab and the newline sit inside the part that is kept, so the cut and the cleaning both
    // show in the result.
    context.name = "A\tB\n" + std::string(200, 'x');
    ASSERT_TRUE(dispatch(privacy(true), context));
    // Must stop the test on a mismatch, because the next line indexes the first call.
    ASSERT_EQ(desktop->calls.size(), 1u);
    const auto& shown = std::get<Command::Privacy>(desktop->calls[0].command.variant());
    // The result is 118 characters long. That fits a cut to 120 made before the cleaning: A, tab,
    // B, newline and 116 times x, from which the two control characters are then removed.
    EXPECT_EQ(shown.technician, "AB" + std::string(116, 'x'));
    EXPECT_TRUE(shown.on);
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.privacy_on",
                                              "Privacy screen shown; the PC's own keyboard and mouse blocked until "
                                              "Ctrl+Alt+Delete"}}));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{R"({"on":true,"type":"privacyResult"})"});
    // Cleaning goes by character and not by byte: C3 A9 is one letter and stays whole, while both
    // bytes of C2 85 disappear.
    EXPECT_EQ(privacy_screen_name("\xC3\xA9\xC2\x85z"), "\xC3\xA9z");  // U+0085 is a control too
}

// The owner is whoever showed the screen first. A second request to show it succeeds but leaves
// the owner's id as it was. Removal is not tied to the owner: the watcher takes down a screen the
// primary Viewer put up, and the owner becomes empty.
TEST_F(HostRequests, ASecondShowerDoesNotTakeThePrivacyScreenOver) {
    ASSERT_TRUE(dispatch(privacy(true), primary(kAllPermissions)));
    ASSERT_TRUE(dispatch(privacy(true), watcher(kAllPermissions)));
    EXPECT_EQ(*s->privacy_owner.lock(), std::optional<std::string>("session-1"));
    ASSERT_TRUE(dispatch(privacy(false), watcher(kAllPermissions)));
    EXPECT_FALSE(*s->privacy_owner.lock());
}

TEST_F(HostRequests, AWatcherRemovingThePrivacyScreenIsHeardByEveryoneOnce) {
    auto [own_tx, own_rx] = async::channel<Packet>(8);
    auto [other_tx, other_rx] = async::channel<Packet>(8);
    // Link 7 is the link that watcher() puts in its context, so this entry is the requester
    // itself, registered with a second queue. Anything arriving on own_rx would be a duplicate of
    // the reply already sent through the context. Link 8 stands for another watcher, who has to be
    // told.
    s->watchers.add(WatcherLink{LinkId{7}, {}, std::move(own_tx)});
    s->watchers.add(WatcherLink{LinkId{8}, {}, std::move(other_tx)});
    ASSERT_TRUE(dispatch(privacy(false), watcher(kAllPermissions)));
    const std::string removed = R"({"on":false,"type":"privacyResult"})";
    EXPECT_EQ(replies(), std::vector<std::string>{removed});
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{removed});
    auto other = other_rx.try_receive();
    ASSERT_TRUE(other);
    EXPECT_EQ(text_of(*other), removed);
    // The announcement skips the requester's link; without that the watcher would hear of the
    // removal twice.
    EXPECT_FALSE(own_rx.try_receive());

    // A failure reaches only the requester.
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> { return fail("No screen"); };
    // Nothing about the screen changed for the others, so the error goes to the requester's queue
    // and neither the primary Viewer nor link 8 hears of it.
    ASSERT_TRUE(dispatch(privacy(true), watcher(kAllPermissions)));
    EXPECT_EQ(replies(), std::vector<std::string>{R"({"error":"No screen","on":false,"type":"privacyResult"})"});
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_FALSE(other_rx.try_receive());
}

TEST_F(HostRequests, ToolsCheckElevationAndTheMaskBeforeTheAudit) {
    // The mask has one bit per tool, at the position of the enumerator's value; a tool with value
    // 3 would lose 0x8. The others stay available, so the registry editor below is refused for its
    // permissions and not for the mask.
    s->capabilities.tools &= ~(1u << static_cast<unsigned>(ToolName::Printers));
    struct Case {
        ToolName tool;
        std::uint32_t permissions;
        std::string reply;
    } cases[] = {
        {ToolName::RegistryEditor, kPermissionViewAndInput,
         R"({"error":"Permission denied","tool":"registryEditor","type":"toolResult"})"},
        {ToolName::Printers, kAllPermissions,
         R"({"error":"This tool is not available on the remote computer","tool":"printers","type":"toolResult"})"},
    };
    // Each pass expects exactly one text, which relies on viewer_texts() emptying the queue as it
    // reads.
    for (const Case& c : cases) {
        ASSERT_TRUE(dispatch(tool(c.tool), primary(c.permissions)));
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
    }
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(desktop->calls.empty());

    // A nested value with mixed element types shows that the tool's result is passed into the
    // reply unchanged under "value".
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return json::object({{"started", json::Array{1, "two"}}});
    };
    ASSERT_TRUE(dispatch(tool(ToolName::RegistryEditor), primary(kAllPermissions)));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{
                                  R"({"tool":"registryEditor","type":"toolResult","value":{"started":[1,"two"]}})"});
    EXPECT_EQ(audited, (std::vector<Audited>{{"tool.run", "registryEditor"}}));
}

// The audit entry comes before the tool, and a tool that cannot be recorded does not run. The
// audit's error becomes the toolResult, so dispatch() itself succeeds.
TEST_F(HostRequests, AFailedAuditStopsTheToolAndIsTheReply) {
    audit_answer = AuditAnswer::no;
    ASSERT_TRUE(dispatch(tool(ToolName::FlushDns), primary(kAllPermissions)));
    EXPECT_EQ(viewer_texts(),
              std::vector<std::string>{R"({"error":"Audit unavailable","tool":"flushDns","type":"toolResult"})"});
    EXPECT_TRUE(desktop->calls.empty());
}

// ---- restarts

enum class Handler { consents, declines, fails };

// Works out the expected audit events, PC calls and reply for 54 combinations: three commands,
// three permission sets, capable or not, and three handler outcomes. The order of the checks shows
// in the reply, since a request lacking both permission and capability must be told "Permission
// denied".
TEST_F(HostRequests, RestartsByPermissionCapabilityAndHandlerOutcome) {
    struct Variant {
        Command command;
        std::string_view event;
        // Bits of needs_all must all be present; of needs_any one is enough, and 0 means no such
        // demand.
        std::uint32_t needs_all, needs_any;
        std::string_view no_capability;
        // A pointer to member lets each row name the capability flag that the loop switches on and
        // off.
        bool HostCapabilities::*capability;
        std::string ok, error;  // error with "{M}"
    };
    const Variant variants[] = {
        {Command{Command::Reboot{}}, "host.reboot", 3, 0x140, kNoReboot, &HostCapabilities::reboot,
         R"({"restarting":true,"type":"rebootResult"})", R"({"error":"{M}","type":"rebootResult"})"},
        {Command{Command::RebootSafeMode{}}, "session.safe_mode_restart", 0x43, 0, kNoSafeModeReboot,
         &HostCapabilities::safe_mode, R"({"restarting":true,"safeMode":true,"type":"rebootResult"})",
         R"({"error":"{M}","safeMode":true,"type":"rebootResult"})"},
        {Command{Command::UserRestart{}}, "pellwin.restart_requested", 3, 0, kNoUserRestart,
         &HostCapabilities::user_restart, R"({"restarting":true,"type":"userRestartResult"})",
         R"({"error":"{M}","restarting":false,"type":"userRestartResult"})"},
    };
    for (const Variant& v : variants) {
        for (std::uint32_t permissions : {3u, 0x103u, 0x43u}) {
            for (bool capable : {true, false}) {
                for (Handler handler : {Handler::consents, Handler::declines, Handler::fails}) {
                    SCOPED_TRACE(std::string(wire_name(v.command)) + " " + std::to_string(permissions) +
                                 (capable ? " capable " : " incapable ") + std::to_string(static_cast<int>(handler)));
                    rebuild();
                    // Set after the rebuild, which replaces the session and its capabilities.
                    s->capabilities.*v.capability = capable;
                    desktop->answer = [handler](const Command&, std::uint64_t) -> Result<json::Value> {
                        if (handler == Handler::declines) return std::unexpected(declined_error());
                        if (handler == Handler::fails) return fail("The restart handler failed");
                        return json::Value(true);
                    };
                    ASSERT_TRUE(dispatch(v.command, primary(permissions)));

                    // Reboot needs 3 and one bit of 0x140: 3 alone is denied, 0x103 passes through
                    // 0x100 and 0x43 through 0x40. Safe mode needs the whole of 0x43, so 0x103 is
                    // denied, as 0x103 & 0x43 is 3. The user restart passes with all three sets.
                    const bool allowed = (permissions & v.needs_all) == v.needs_all &&
                                         (v.needs_any == 0 || (permissions & v.needs_any) != 0);
                    std::vector<std::string> events;
                    std::string reply;
                    if (!allowed) {
                        reply = fill(v.error, "Permission denied", "");
                    } else if (!capable) {
                        reply = fill(v.error, v.no_capability, "");
                    } else {
                        // The request is recorded before the PC side is asked, so this event is
                        // expected even when the handler declines or fails.
                        events.emplace_back(v.event);
                        // The user restart alone records the person's answer as a second event. A
                        // handler that fails gave no answer, so then the first event stands by
                        // itself.
                        const bool user = v.event == "pellwin.restart_requested";
                        if (handler == Handler::consents) {
                            reply = v.ok;
                            if (user) events.emplace_back("pellwin.restart_consented");
                        } else if (handler == Handler::declines) {
                            reply = fill(v.error, kRestartDeclined, "");
                            if (user) events.emplace_back("pellwin.restart_declined");
                        } else {
                            reply = fill(v.error, "The restart handler failed", "");
                        }
                    }
                    EXPECT_EQ(audit_names(), events);
                    // The PC side is asked once whatever it answers, and not at all when
                    // permission or capability is missing.
                    EXPECT_EQ(desktop->calls.size(), allowed && capable ? 1u : 0u);
                    EXPECT_EQ(viewer_texts(), std::vector<std::string>{reply});
                }
            }
        }
    }
}

TEST_F(HostRequests, ARestartUnderWayIsReportedAsSuchWhenItsRecordFails) {
    s->capabilities.user_restart = true;
    // The person consents; then the audit refuses the second event.
    desktop->answer = [this](const Command&, std::uint64_t) -> Result<json::Value> {
        // Switching the audit off inside the PC side's answer times the failure: the requested
        // event has already been accepted, and the one for the outcome is refused.
        audit_answer = AuditAnswer::no;
        return json::Value(true);
    };
    ASSERT_TRUE(dispatch(Command{Command::UserRestart{}}, primary(kAllPermissions)));
    // The refused event is listed too, because the harness notes what was submitted and not what
    // was accepted.
    EXPECT_EQ(audit_names(), (std::vector<std::string>{"pellwin.restart_requested", "pellwin.restart_consented"}));
    // The restart can no longer be called back, so the reply keeps "restarting":true and puts the
    // audit failure in a note. An error here would make the Viewer believe that the computer stays
    // up.
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{
                                  R"({"note":"The restart is under way, but it could not be recorded: Audit unavailable",)"
                                  R"("restarting":true,"type":"userRestartResult"})"});

    // A declined restart whose record fails did not happen: that is what the reply says.
    audit_answer = AuditAnswer::yes;
    // The session is kept from the first half, so the audited list still holds its events and just
    // the reply is checked below.
    desktop->answer = [this](const Command&, std::uint64_t) -> Result<json::Value> {
        audit_answer = AuditAnswer::no;
        return std::unexpected(declined_error());
    };
    ASSERT_TRUE(dispatch(Command{Command::UserRestart{}}, primary(kAllPermissions)));
    // The audit's error takes the place of the declined text, while "restarting":false still gives
    // the true outcome.
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{
                                  R"({"error":"Audit unavailable","restarting":false,"type":"userRestartResult"})"});
}

// The handler fails with the very words of a refusal but without the kind that declined_error()
// carries. Matching on the text would record a decline that the person never gave; the expected
// list therefore ends at the request.
TEST_F(HostRequests, ADeclineIsKnownByItsKindNotItsText) {
    s->capabilities.user_restart = true;
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return fail(std::string(kRestartDeclined));  // the text alone
    };
    ASSERT_TRUE(dispatch(Command{Command::UserRestart{}}, primary(kAllPermissions)));
    EXPECT_EQ(audit_names(), std::vector<std::string>{"pellwin.restart_requested"});
}

}  // namespace
}  // namespace velmora::session::host::test
