// The installed Host doing the server's signed work end to end: a Host action put to the live
// session, and power requests of a client whose policy lets no restart run, each accepted with
// its echo and completed with the Host's own text, as the server's work routes hear it.

#include "host/daemon/host_actions_step.hpp"
#include "host/power/power_actions.hpp"
#include "host/worker/secure_attention.hpp"
#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

class InstalledServerWork : public InstalledSession {
protected:
    // The accept and the completion the server received for work `id` of `kind`, as "step body".
    std::vector<std::string> reports(std::string_view kind, const std::string& id) {
        std::vector<std::string> out;
        if (auto all = server_->work_reports("development", host_))
            for (const auto& r : *all)
                if (r.kind == kind && r.id == id)
                    out.push_back(r.step + (r.step == "complete" ? " " + json::to_text(r.body) : std::string()));
        return out;
    }
    bool completed(std::string_view kind, const std::string& id) {
        const auto seen = reports(kind, id);
        return std::ranges::any_of(seen, [](const std::string& r) { return r.starts_with("complete "); });
    }
    static std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }
};

// Ctrl+Alt+Delete asked for during a live session: the Host takes it, audits it and tries it;
// the machine's policy does not let services send the sequence, which the completion says. One
// asked for by a participant without control is completed as not run. Neither ends the session.
TEST_F(InstalledServerWork, CtrlAltDeleteDuringALiveSessionIsAcceptedAndCompletedWithTheHostsOutcome) {
    struct Case {
        std::string id;
        std::optional<std::string> requested_by;
        std::string completion;
        bool audited;
    };
    const std::vector<Case> cases{
        {std::string(32, 'a'), std::nullopt,
         R"(complete {"completed":false,"detail":")" + std::string(os::kSasPolicyRefused) + R"(","restarting":false})",
         true},
        {std::string(32, 'b'), "someone-else",
         R"(complete {"completed":false,"detail":")" + std::string(daemon::kActionWithoutControl) +
             R"(","restarting":false})",
         false},
    };
    start_host();
    allow_unattended_work(kElevatedEverything);
    const std::string session = ask_for_session(0x43);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));

    std::atomic<bool> live{false}, finish{false}, ended_early{false};
    ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
        auto message = co_await v.message("ready");
        if (!message) co_return "ready: " + message.error().chain();
        live = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!finish) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Still live after the actions: the session is the Viewer's to end.
        ended_early = ended(session);
        const session::Command end = session::Command::End{};
        auto ending = v.send(end);
        auto sent = co_await std::move(ending);
        if (!sent) co_return "end: " + sent.error().chain();
        co_await read_to_end(v);
        co_return std::string();
    });
    const bool went_live = NamespacedSystemd::eventually(60s, [&] { return live.load() || viewer.done(); }) && live;
    if (went_live) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id.substr(0, 1));
            json::Object payload{{"version", 1},           {"purpose", "olvenar-host-action"},
                                 {"id", c.id},             {"tenantId", "development"},
                                 {"hostId", host_},        {"hostKey", host_key_},
                                 {"sessionId", session},   {"kind", "sas"},
                                 {"policyVersion", 1000},  {"expiresAt", now() + 60}};
            if (c.requested_by) payload.emplace("requestedBy", *c.requested_by);
            auto envelope = server_->offer_host_action("development", host_, json::Value(std::move(payload)));
            ASSERT_TRUE(envelope) << envelope.error().chain();
            EXPECT_TRUE(server_->wake_host("development", host_));
            EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return completed("actions", c.id); }))
                << listing(events(session));
            EXPECT_EQ(reports("actions", c.id), (std::vector<std::string>{"accept", c.completion}));
            const std::string audit = "Authorized sas: session=" + session + " action=" + c.id;
            EXPECT_EQ(journal().find(audit) != std::string::npos, c.audited) << journal();
        }
        // Listed again, a taken action is not taken twice.
        EXPECT_TRUE(heartbeats_pass(2));
        EXPECT_EQ(reports("actions", cases[0].id).size(), 2u);
    }
    finish = true;
    EXPECT_TRUE(went_live) << listing(events(session));
    EXPECT_EQ(viewer.result(), "") << listing(events(session));
    EXPECT_FALSE(ended_early) << listing(events(session));
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

// A restart asked for a PC whose client's policy lets none run, or whose remote access the client
// stopped: the Host acknowledges the request with its echo and completes it as not run with the
// reason, at once; the same request offered again is not taken twice, and the service runs on.
TEST_F(InstalledServerWork, APowerRequestTheClientsPolicyForbidsIsAcceptedAndCompletedAsNotRun) {
    struct Case {
        std::string id;
        bool stopped;
        std::string_view reason;
    };
    const std::vector<Case> cases{
        {std::string(32, 'c'), false, power::kPolicyRefusal},
        {std::string(32, 'd'), true, power::kStoppedRefusal},
    };
    start_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 1));
        // View and control only: no elevation, which a restart needs.
        security::Policy policy = allow_unattended_work(kViewAndControl);
        policy.stopped = c.stopped;
        ASSERT_TRUE(server_->set_host_policy("development", host_, policy));
        const json::Object payload{{"version", 1},          {"purpose", "olvenar-power"}, {"id", c.id},
                                   {"tenantId", "development"}, {"clientId", "client-9"}, {"hostId", host_},
                                   {"hostKey", host_key_},  {"kind", "restart"},          {"policyVersion", 1000},
                                   {"expiresAt", now() + 60}, {"requestedBy", "Ana"}};
        auto envelope = server_->signer().envelope(json::to_text(json::Value(payload)));
        ASSERT_TRUE(envelope) << envelope.error().chain();
        ASSERT_TRUE(server_->offer_power_request("development", host_, c.id, *envelope));
        EXPECT_TRUE(server_->wake_host("development", host_));
        EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return completed("power", c.id); }))
            << unit_state() << "\n" << journal();
        const std::vector<std::string> expected{
            "accept", R"(complete {"completed":false,"detail":")" + std::string(c.reason) + R"("})"};
        EXPECT_EQ(reports("power", c.id), expected);

        ASSERT_TRUE(server_->offer_power_request("development", host_, c.id, *envelope));
        EXPECT_TRUE(heartbeats_pass(2));
        EXPECT_EQ(reports("power", c.id), expected);
    }
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
