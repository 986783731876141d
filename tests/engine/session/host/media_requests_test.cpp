// The primary Viewer's "audio", "recording" and "recordingProgress"
// requests: exact replies, what was audited, and what became of the sound
// switch, the sound demand, the recording state and the recording-active flag.

#include "engine/session/host/requests.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

using namespace std::chrono_literals;

// The harness clock's PC time, 1'700'000'000 s.
constexpr std::string_view kPcTime = "2023-11-14T22:13:20Z";
// Whole audit detail for a start whose Viewer reports progress. A start without reports has a
// longer text, which its case spells out.
const std::string kStarted = "The technician's Viewer is recording this session, sealed to the organisation's "
                             "recording key (PC time " + std::string(kPcTime) + ")";
// Left without its closing parenthesis: the audit detail goes on with the recording's statistics
// when one was running, so each test appends either ")" or "; the PC sent ...)".
const std::string kStopped = "The technician's Viewer stopped recording (PC time " + std::string(kPcTime);

Command audio(bool on) { return Command{Command::Audio{on}}; }
// `progress` tells whether the Viewer announces that it will report its recording progress; most
// tests want a reporting one, so it defaults to true.
Command recording(bool on, bool progress = true) { return Command{Command::Recording{on, progress}}; }
Command progress(std::uint64_t bytes) { return Command{Command::RecordingProgress{bytes}}; }

// Drives the requests through the harness's dispatch and checks four things afterwards: the
// Viewer's replies, the audited events, the returned Status and the session's shared state. Table
// tests rebuild the session for each case, so nothing carries over from the case before.
class HostMediaRequests : public SessionHarness {
protected:
    void SetUp() override { build(kAllPermissions); }

    // Starts again with a new desktop and session. It also sets the audit answer back to yes, so a
    // case must choose its own answer after this call; one set earlier would be lost.
    void rebuild(bool required = false) {
        desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
        audited.clear();
        audit_answer = AuditAnswer::yes;
        // Set before build(), so the session is made under this grant.
        grant.recording_required = required;
        build(kAllPermissions);
    }
    using SessionHarness::dispatch;
    // Sends as the primary Viewer. Declaring this overload would hide the harness's two-argument
    // dispatch, hence the using-declaration above it.
    Status dispatch(Command command) { return dispatch(std::move(command), s->primary_context); }
    // Returns a copy, and the lock ends with the statement. A test can therefore keep a state from
    // before a dispatch and compare it afterwards without holding the lock while the request runs.
    RecordingState state() { return *s->recording.lock(); }
    // Writes the running totals of sent video directly, with no capture. A recording notes them at
    // its start, and its stop reports the difference.
    void set_video_totals(std::uint64_t frames, std::uint64_t bytes) {
        auto video = s->video.lock();
        video->packets_logged = frames;
        video->bytes_logged = bytes;
    }
    // Keeps the primary's access and changes only the origin and the link, so a refusal of this
    // context cannot come from missing permissions.
    RequestContext watcher() {
        RequestContext c = s->primary_context;
        c.from_watcher = true;
        c.link = LinkId{7};
        return c;
    }
};

// ---- sound

TEST_F(HostMediaRequests, AudioByPermissionCapabilitySwitchAndAudit) {
    struct Case {
        std::string name;
        std::uint32_t permissions = kAllPermissions;
        bool active = true;
        bool capable = true;
        // State of the sound switch before the request; `on` is what the request asks for and
        // `now_on` what the switch must be afterwards.
        bool was_on = false;
        AuditAnswer audit = AuditAnswer::yes;
        bool on = true;
        std::string reply;
        std::vector<std::string> events;
        bool now_on = false;
    };
    // Says "on":false whatever the switch holds: in "no view, off" the switch stays on, because a
    // request without the view permission changes nothing.
    const std::string denied = R"({"error":"Permission denied","on":false,"type":"audioResult"})";
    // A failed audit leaves the sound off in both directions: turning on does not happen, while
    // turning off still does and only the reply carries the error. A request for the state already
    // held is answered without an audit, and refusals for capability, permission or inactivity
    // come before any audit.
    const std::vector<Case> cases{
        {"on", kAllPermissions, true, true, false, AuditAnswer::yes, true, R"({"on":true,"type":"audioResult"})",
         {"session.audio_on"}, true},
        {"on again", kAllPermissions, true, true, true, AuditAnswer::yes, true, R"({"on":true,"type":"audioResult"})",
         {}, true},
        {"off", kAllPermissions, true, true, true, AuditAnswer::yes, false, R"({"on":false,"type":"audioResult"})",
         {"session.audio_off"}, false},
        {"off again", kAllPermissions, true, true, false, AuditAnswer::yes, false,
         R"({"on":false,"type":"audioResult"})", {}, false},
        {"on, audit down", kAllPermissions, true, true, false, AuditAnswer::no, true,
         R"({"error":"Audit unavailable","on":false,"type":"audioResult"})", {"session.audio_on"}, false},
        {"off, audit down", kAllPermissions, true, true, true, AuditAnswer::no, false,
         R"({"error":"Audit unavailable","on":false,"type":"audioResult"})", {"session.audio_off"}, false},
        {"no sound", kAllPermissions, true, false, false, AuditAnswer::yes, true,
         R"({"error":"This PC cannot share its sound","on":false,"type":"audioResult"})", {}, false},
        {"no view", kPermissionInput, true, true, false, AuditAnswer::yes, true, denied, {}, false},
        {"no view, off", kPermissionInput, true, true, true, AuditAnswer::yes, false, denied, {}, true},
        {"inactive", kAllPermissions, false, true, false, AuditAnswer::yes, true,
         R"({"error":"Session inactive","on":false,"type":"audioResult"})", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        s->capabilities.audio = c.capable;
        // Sets the switch directly, past the request and its audit. The demand is not touched
        // here, so its value after the dispatch comes from the request alone.
        s->primary_sound->publish(c.was_on);
        audit_answer = c.audit;
        RequestContext context = s->primary_context;
        // Changes a copy of the context; the session's own access stays complete.
        context.access.permissions = c.permissions;
        context.access.active = c.active;
        // Refusals count as success here: an audio request is refused in its reply, not through
        // the Status, unlike a recording request without the view permission.
        ASSERT_TRUE(dispatch(audio(c.on), context));
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
        std::vector<std::string> events;
        for (const Audited& a : audited) events.push_back(a.name);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(s->primary_sound->get(), c.now_on);
        // The demand is recomputed whatever the outcome.
        EXPECT_EQ(s->audio.capture->get(), c.now_on);
        // A demand of false looks the same as one never written, so the version has to show that a
        // value was published in the refused cases too.
        EXPECT_GE(s->audio.capture->version(), 1u);
    }
}

TEST_F(HostMediaRequests, AudioDetailsNameTheTechnician) {
    // Without this the request to turn on would end as in the "no sound" case, with nothing
    // audited.
    s->capabilities.audio = true;
    ASSERT_TRUE(dispatch(audio(true)));
    ASSERT_TRUE(dispatch(audio(false)));
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.audio_on", "The PC's sound is shared with the technician"},
                                             {"session.audio_off",
                                              "The PC's sound is no longer shared with the technician"}}));
}

TEST_F(HostMediaRequests, AnotherListenerKeepsTheDemandWhenThePrimaryStops) {
    s->capabilities.audio = true;
    // Stands for one other listener. The demand is the primary's switch or a listener count above
    // zero, so it outlasts the primary's "off".
    s->audio.listeners_on->store(1);
    ASSERT_TRUE(dispatch(audio(true)));
    ASSERT_TRUE(dispatch(audio(false)));
    EXPECT_TRUE(s->audio.capture->get());
}

// A watcher gets an error Status instead of a reply, even with all the primary's permissions and a
// PC that can share its sound.
TEST_F(HostMediaRequests, AWatchersSoundAndRecordingRequestsDoNotReachThePrimarysState) {
    s->capabilities.audio = true;
    for (Command command : {audio(true), recording(true), progress(5)}) {
        SCOPED_TRACE(wire_name(command));
        const Status done = dispatch(command, watcher());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Unexpected operation");
    }
    EXPECT_FALSE(s->primary_sound->get());
    EXPECT_FALSE(s->recording_active->load());
    EXPECT_FALSE(state().last_progress);
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(viewer_texts().empty());
}

// ---- recording

TEST_F(HostMediaRequests, RecordingStartsAndStopsByAuditOutcome) {
    struct Case {
        std::string name;
        bool running = false;  // a recording runs before the request
        Command command;
        AuditAnswer audit = AuditAnswer::yes;
        std::string reply;
        // The one event expected, present even when the audit answers no, since the attempt is
        // noted either way.
        Audited event;
        bool flag = false;     // the recording-active flag afterwards
        // Whether a recording still runs, read from `last_progress`: it holds a time while one
        // runs and is empty otherwise.
        bool running_after = false;
    };
    // Shared by a failed start and a failed stop: neither leaves a recording running, so both say
    // "on":false.
    const std::string failed = R"({"error":"Audit unavailable","on":false,"type":"recordingResult"})";
    // A stop is audited even when nothing was recording, unlike a repeated "off" for sound, but
    // then it has no statistics to give. In "stop, audit down" the totals never moved from 0 and
    // the Viewer announced reports without sending one, hence the three zeros.
    const std::vector<Case> cases{
        {"start with progress", false, recording(true, true), AuditAnswer::yes, R"({"on":true,"type":"recordingResult"})",
         {"session.recording_on", kStarted}, true, true},
        {"start without progress", false, recording(true, false), AuditAnswer::yes,
         R"({"on":true,"type":"recordingResult"})",
         {"session.recording_on",
          "The technician's Viewer is recording this session, sealed to the organisation's recording key (PC time " +
              std::string(kPcTime) + "; this Viewer does not report its recording progress)"},
         true, true},
        {"stop without a recording", false, recording(false), AuditAnswer::yes,
         R"({"on":false,"type":"recordingResult"})", {"session.recording_off", kStopped + ")"}, false, false},
        {"start, audit down", false, recording(true), AuditAnswer::no, failed, {"session.recording_on", kStarted},
         false, false},
        // The stop stands, and so does the pause of control it brings.
        {"stop, audit down", true, recording(false), AuditAnswer::no, failed,
         {"session.recording_off",
          kStopped + "; the PC sent 0 frames, 0 bytes while it recorded; the Viewer reported 0 bytes written)"},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recording is required here, so that a successful start raises the recording-active flag.
        rebuild(true);
        if (c.running) {
            ASSERT_TRUE(dispatch(recording(true)));
        }
        (void)viewer_texts();
        // The preparatory start has its own reply and event. Both are dropped before the case's
        // audit answer is set, so that start runs with a working audit and only the request under
        // test is compared.
        audited.clear();
        audit_answer = c.audit;
        ASSERT_TRUE(dispatch(c.command));
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
        EXPECT_EQ(audited, std::vector<Audited>{c.event});
        EXPECT_EQ(s->recording_active->load(), c.flag);
        EXPECT_EQ(state().last_progress.has_value(), c.running_after);
    }
}

// A second start while one runs renews the progress time, takes over the new reporting choice and
// clears a stall, but keeps the totals noted by the first. The stop therefore covers the whole
// recording: 20 - 10 = 10 frames and 2500 - 1000 = 1500 bytes, not the 5 and 1000 since the second
// start.
TEST_F(HostMediaRequests, StartSetsTheRecordAndASecondStartCountsFromTheFirst) {
    set_video_totals(10, 1000);
    ASSERT_TRUE(dispatch(recording(true, false)));
    RecordingState r = state();
    EXPECT_EQ(r.last_progress, clock.steady_now());
    EXPECT_EQ(r.frames_at_start, 10u);
    EXPECT_EQ(r.bytes_at_start, 1000u);
    EXPECT_FALSE(r.reports_progress);

    set_video_totals(15, 1500);
    // Moves the PC time from 22:13:20 to 22:13:23, the time the stop's audit detail shows.
    clock.advance(3s);
    s->recording.lock()->stalled = true;
    ASSERT_TRUE(dispatch(recording(true, true)));
    r = state();
    EXPECT_EQ(r.last_progress, clock.steady_now());
    EXPECT_EQ(r.frames_at_start, 10u);
    EXPECT_EQ(r.bytes_at_start, 1000u);
    EXPECT_TRUE(r.reports_progress);
    EXPECT_FALSE(r.stalled);
    // Counted only because the second start announced reports; after the first start alone it
    // would be ignored, and the stop would not mention the Viewer's bytes.
    ASSERT_TRUE(dispatch(progress(400)));

    set_video_totals(20, 2500);
    audited.clear();
    ASSERT_TRUE(dispatch(recording(false)));
    EXPECT_EQ(audited, (std::vector<Audited>{
                           {"session.recording_off",
                            "The technician's Viewer stopped recording (PC time 2023-11-14T22:13:23Z; the PC sent 10 "
                            "frames, 1500 bytes while it recorded; the Viewer reported 400 bytes written)"}}));
    EXPECT_FALSE(state().last_progress);
    EXPECT_FALSE(s->recording_active->load());
}

TEST_F(HostMediaRequests, StopStatisticsNeverGoBelowZeroAndOmitTheViewersCountWithoutReports) {
    set_video_totals(10, 1000);
    ASSERT_TRUE(dispatch(recording(true, false)));
    // 4 - 10 frames and 400 - 1000 bytes would wrap to huge numbers in unsigned arithmetic; the
    // statistics must say 0 instead.
    set_video_totals(4, 400);  // the totals went back
    audited.clear();
    ASSERT_TRUE(dispatch(recording(false)));
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.recording_off",
                                              kStopped + "; the PC sent 0 frames, 0 bytes while it recorded)"}}));
}

// Here the missing permission ends the dispatch with an error and the Viewer gets no reply,
// whereas an audio request is answered with an audioResult.
TEST_F(HostMediaRequests, RecordingRequestsWithoutViewAreTheDispatchersError) {
    RequestContext context = s->primary_context;
    context.access.permissions = kPermissionInput;
    for (Command command : {recording(true), progress(1)}) {
        const Status done = dispatch(command, context);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Permission denied");
    }
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_TRUE(audited.empty());
    EXPECT_FALSE(s->recording_active->load());
}

// ---- progress

TEST_F(HostMediaRequests, ProgressIsAcceptedOnlyFromAReportingRecordingAndNeverBackwards) {
    struct Case {
        std::string name;
        // Three cases in one: empty sends no start at all, false starts a recording without
        // reports, true starts one that reports.
        std::optional<bool> started;  // with progress reports, or none
        std::uint64_t last = 0;
        std::uint64_t bytes = 0;
        bool accepted = false;
    };
    // A count equal to the last one is accepted: it adds no bytes but still shows that the Viewer
    // is alive, so the progress time moves on.
    const std::vector<Case> cases{
        {"no recording", std::nullopt, 0, 10, false},
        {"no reports announced", false, 0, 10, false},
        {"lower count", true, 500, 499, false},
        {"same count", true, 500, 500, true},
        {"higher count", true, 500, 900, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild(true);
        if (c.started) {
            ASSERT_TRUE(dispatch(recording(true, *c.started)));
        }
        // Plants the last reported count directly, so that no earlier progress request is needed
        // to reach it.
        s->recording.lock()->last_bytes = c.last;
        const RecordingState before = state();
        (void)viewer_texts();
        audited.clear();
        // Separates the time of the start from that of the report. Without it a renewed
        // `last_progress` would equal the old one, and neither outcome could be told from the
        // other.
        clock.advance(7s);
        // An ignored report is no error: the dispatch succeeds and the Viewer is told nothing.
        ASSERT_TRUE(dispatch(progress(c.bytes)));
        const RecordingState after = state();
        if (c.accepted) {
            EXPECT_EQ(after.last_bytes, c.bytes);
            EXPECT_EQ(after.last_progress, clock.steady_now());
        } else {
            EXPECT_EQ(after.last_bytes, before.last_bytes);
            EXPECT_EQ(after.last_progress, before.last_progress);
        }
        EXPECT_TRUE(viewer_texts().empty());
        EXPECT_TRUE(audited.empty());
    }
}

TEST_F(HostMediaRequests, TheFirstReportAfterAStallResumesControl) {
    struct Case {
        std::string name;
        bool required = true;
        // Measured against the 700 bytes reported before the stall.
        std::uint64_t bytes = 800;
        AuditAnswer audit = AuditAnswer::yes;
        bool resumed = true;
    };
    // The resume is audited before it takes effect, so a failed audit leaves the stall in place.
    // "not required" still ends the stall and tells the Viewer, but leaves the recording-active
    // flag down.
    const std::vector<Case> cases{
        {"resumes", true, 800, AuditAnswer::yes, true},
        {"lower count", true, 100, AuditAnswer::yes, false},
        {"audit down", true, 800, AuditAnswer::no, false},
        {"not required", false, 800, AuditAnswer::yes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild(c.required);
        ASSERT_TRUE(dispatch(recording(true, true)));
        ASSERT_TRUE(dispatch(progress(700)));
        {
            // As the watchdog leaves a stall.
            auto r = s->recording.lock();
            r->stalled = true;
            s->recording_active->store(false);
        }
        (void)viewer_texts();
        audited.clear();
        // Set only now, because the start needs an audit that answers yes.
        audit_answer = c.audit;
        const Status done = dispatch(progress(c.bytes));
        // A failed audit comes back as an error Status with no text to the Viewer, unlike a failed
        // start or stop, which is answered with a recordingResult.
        if (c.audit == AuditAnswer::no) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "Audit unavailable");
        } else {
            ASSERT_TRUE(done);
        }
        // 100 is below the 700 already reported, so that report is dropped before any audit; 800
        // reaches the audit even when the answer is no.
        const bool audited_resume = c.bytes >= 700;
        if (audited_resume) {
            EXPECT_EQ(audited, (std::vector<Audited>{
                                   {"session.recording_resumed",
                                    "The technician's Viewer reports its recording again (" + std::to_string(c.bytes) +
                                        " bytes written); control resumes (PC time " + std::string(kPcTime) + ")"}}));
        } else {
            EXPECT_TRUE(audited.empty());
        }
        // The good news travels as a message of type "error", and only after the resume has been
        // audited.
        EXPECT_EQ(viewer_texts(),
                  c.resumed ? std::vector<std::string>{R"({"message":"Recording progress is back: you have control )"
                                                       R"(again","type":"error"})"}
                            : std::vector<std::string>{});
        EXPECT_EQ(state().stalled, !c.resumed);
        // Only a session that must be recorded turns control back on.
        EXPECT_EQ(s->recording_active->load(), c.resumed && c.required);
    }
}

}  // namespace
}  // namespace velmora::session::host::test
