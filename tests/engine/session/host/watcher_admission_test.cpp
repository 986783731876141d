// Watcher admission without a network: the session's checks of a watcher
// grant and what a refusal leaves behind, the watcher's name, ceiling and
// capability records, and the hand-off of a watcher's requests.

#include "watcher_harness.hpp"

namespace velmora::session::host::test {
namespace {

class WatcherAdmissionTest : public WatcherHarness {
protected:
    security::Grant watcher_grant() {
        security::Grant g;
        g.observer_of = grant.session_id;
        g.session_id = "watcher-7";
        g.technician_name = "Cal";
        g.tenant_id = grant.tenant_id;
        g.host_id = grant.host_id;
        g.host_key = grant.host_key;
        g.permissions = kPermissionView;
        g.control = 3;
        g.expires_at = 1'700'000'000 + 60;
        return g;
    }
};

TEST_F(WatcherAdmissionTest, TheSessionRefusesEveryGrantThatDoesNotFitIt) {
    grant.permissions = 7;
    grant.host_key = "host-key";
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        const char* name;
        std::function<void(security::Grant&)> change;
    };
    const std::vector<Case> cases = {
        {"no observerOf", [](security::Grant& g) { g.observer_of.reset(); }},
        {"another session", [](security::Grant& g) { g.observer_of = "session-2"; }},
        {"more than view", [](security::Grant& g) { g.permissions = 3; }},
        {"control the session lacks", [](security::Grant& g) { g.control = 3 | 64; }},
        {"another tenant", [](security::Grant& g) { g.tenant_id = "tenant-2"; }},
        {"another Host", [](security::Grant& g) { g.host_id = "host-2"; }},
        {"another Host key", [](security::Grant& g) { g.host_key = "other-key"; }},
        {"expires this second", [](security::Grant& g) { g.expires_at = now; }},
    };
    ASSERT_TRUE(check_watcher_grant(watcher_grant(), grant, now));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        security::Grant g = watcher_grant();
        c.change(g);
        const Status checked = check_watcher_grant(g, grant, now);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), kInvalidWatcherGrant);
    }
}

TEST_F(WatcherAdmissionTest, ARefusedGrantIsRecordedAndToldToTheCallerWithoutAConnection) {
    build(7);
    security::Grant g = watcher_grant();
    g.observer_of = "session-2";
    g.technician_name = "Cal\nMiller";
    CancelToken end(runtime.io().get_executor());
    auto watching = run_watcher(g, *s, end, LinkId{3});
    const Status ended = run(std::move(watching));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), kInvalidWatcherGrant);
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.watcher_refused",
                                              "CalMiller could not join this session: Invalid watcher grant"}}));
    auto event = events.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(json::to_text(*event), R"({"error":"Invalid watcher grant","sessionId":"watcher-7","type":"watcherRefused"})");
    EXPECT_TRUE(s->participants.list().size() == 1);
    EXPECT_TRUE(s->watchers.is_empty());
}

TEST_F(WatcherAdmissionTest, NamesLoseControlCharactersAndStopAtEightyCharacters) {
    EXPECT_EQ(watcher_display_name(std::string(100, 'x')), std::string(80, 'x'));
    EXPECT_EQ(watcher_display_name("Ann\r\nExample\x7f"), "AnnExample");
    EXPECT_EQ(watcher_display_name("J\xc2\x85rg \xc3\xa9"), "Jrg \xc3\xa9");  // U+0085 goes, U+00E9 stays
}

TEST_F(WatcherAdmissionTest, AViewOnlyGrantGivesViewOnlyRecords) {
    desktop->sound = true;
    build(7);
    security::Grant g = watcher_grant();
    g.control = 0;
    const WatcherRole role = watcher_role(g, *s);
    EXPECT_EQ(role.ceiling, 1u);
    EXPECT_FALSE(role.joined);
    for (const HostCapabilities* f : {&role.watching, &role.control}) {
        EXPECT_EQ(f->tools, 0u);
        std::vector<std::string> names;
        for (std::string_view n : host_feature_names(*f)) names.emplace_back(n);
        EXPECT_EQ(names, (std::vector<std::string>{"video2", "cursor", "layoutAck"}));
    }
}

TEST_F(WatcherAdmissionTest, AJoinedGrantIsHeldToTheSessionsCurrentBits) {
    FakeDesktop::everything(*desktop);
    build(7);
    WatcherRole role = watcher_role(watcher_grant(), *s);
    EXPECT_EQ(role.ceiling, 3u);
    EXPECT_TRUE(role.joined);
    EXPECT_TRUE(role.control.control && role.control.key_scan && role.control.audio);
    EXPECT_FALSE(role.control.reboot || role.control.manage || role.control.privacy || role.control.safe_mode);
    EXPECT_EQ(role.control.tools, tools::kToolsWithoutElevation & s->capabilities.tools);
    EXPECT_EQ(role.watching.tools, 0u);

    // Elevated: the Host's own abilities decide, and only once control is taken.
    build(0x7F);
    security::Grant elevated = watcher_grant();
    elevated.control = 0x43;
    role = watcher_role(elevated, *s);
    EXPECT_EQ(role.ceiling, 0x43u);
    EXPECT_TRUE(role.control.reboot && role.control.manage && role.control.privacy && role.control.safe_mode);
    EXPECT_EQ(role.control.tools, tools::kAllTools & s->capabilities.tools);
    EXPECT_FALSE(role.watching.reboot || role.watching.manage || role.watching.privacy || role.watching.safe_mode);
    EXPECT_TRUE(role.watching.control);
}

TEST_F(WatcherAdmissionTest, AHandOffReturnsAtOnceOrAnswersBusyWhenTheQueueIsFull) {
    admit(7, 3);
    Status handed = run(forward_watcher_request(Command{Command::ClipboardRead{}}, *context, *s));
    ASSERT_TRUE(handed) << handed.error().chain();
    EXPECT_EQ(s->requests_receiver.size(), 1u);
    EXPECT_TRUE(watcher_texts().empty());

    while (s->requests.try_send(ViewerRequest{Command{Command::ClipboardRead{}}, *context}) == async::Offer::queued) {
    }
    handed = run(forward_watcher_request(Command{Command::Chat{"hi"}}, *context, *s));
    ASSERT_TRUE(handed) << handed.error().chain();
    EXPECT_EQ(s->requests_receiver.size(), kRequestQueue);
    const std::vector<std::string> texts = watcher_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("The remote computer is busy; try again"), std::string::npos) << texts[0];

    s->requests_receiver.reset();
    handed = run(forward_watcher_request(Command{Command::Chat{"hi"}}, *context, *s));
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().message(), kQueueClosed);
}

TEST_F(WatcherAdmissionTest, TheAuditForwarderPutsTheNameInFrontAndCleansTheDetail) {
    build(7);
    auto ex = runtime.io().get_executor();
    auto [tx, rx] = async::channel<AuditRequest>(kWatcherAuditQueue);
    start_watcher_audit_forwarder(ex, "Dee", std::move(rx), s->audit);
    const Status recorded = run(audit("session.control_taken", "line\none", tx));
    ASSERT_TRUE(recorded) << recorded.error().chain();
    EXPECT_EQ(audited, (std::vector<Audited>{{"session.control_taken", "Dee: line?one"}}));
}

}  // namespace
}  // namespace velmora::session::host::test
