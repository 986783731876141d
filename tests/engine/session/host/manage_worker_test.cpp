// The management worker against a scripted PC side that can hold its
// answers: four jobs at once, the gate's refusals, what each kind of request
// records in the audit, and library scripts.

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/session/host/manage_worker.hpp"
#include "engine/session/permissions.hpp"
#include "session_harness.hpp"
#include "support/openssl_signer.hpp"

namespace velmora::session::host::test {
namespace {

asio::awaitable<void> tick() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(transport::use_tuple);
}

// One step of a test's script: wait until `until` holds, then do `then`.
struct Step {
    std::function<bool()> until;
    std::function<void()> then;
};

asio::awaitable<Status> drive(std::vector<Step> steps) {
    for (const Step& step : steps) {
        while (!step.until()) co_await tick();
        if (step.then) step.then();
    }
    co_return Status{};
}

manage::Request request(const std::vector<manage::RequestMember>& members) {
    auto read = manage::deserialize_request(members);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : manage::Request{};
}
// An operation with the members it needs; commandOutput reads run "r1" from the start.
manage::Request op(std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (name == "commandOutput") return request({{"op", quoted}, {"runId", R"("r1")"}, {"offset", "0"}});
    return request({{"op", quoted}});
}

std::string value_reply(std::string_view id) {
    return R"({"requestId":")" + std::string(id) + R"(","type":"manageResult","value":{}})";
}
std::string error_reply(std::string_view id, std::string_view error) {
    return R"({"error":")" + std::string(error) + R"(","requestId":")" + std::string(id) +
           R"(","type":"manageResult"})";
}

class ManageWorker : public SessionHarness {
protected:
    void SetUp() override {
        desktop->manage = true;
        build(kAllPermissions);
    }

    void queue(std::string id, manage::Request r, std::optional<RequestContext> context = std::nullopt) {
        s->manage_jobs.try_send(ManageJob{context ? *context : s->primary_context, std::move(id), std::move(r)});
    }
    RequestContext watcher(std::string id, bool controlling, std::uint32_t permissions = kAllPermissions) {
        SessionAccess access{1'700'000'000 + kAccessLifetime, nullptr, permissions, true, false};
        return RequestContext{std::move(id), "Bea", access, s->audit, s->viewer_queue, s->viewer_queue,
                              std::make_shared<std::atomic<bool>>(controlling), true, LinkId{7}};
    }
    std::function<bool()> replies_reach(std::size_t n) {
        return [this, n] { return s->viewer_queue_receiver.size() >= n; };
    }
    // Runs the worker until the steps are done; the jobs still running are then dropped.
    Status run_worker(std::vector<Step> steps) {
        return run([&]() -> asio::awaitable<Status> {
            auto working = serve_manage_requests(*s);
            auto driving = drive(std::move(steps));
            auto first = co_await (std::move(working) || std::move(driving));
            co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        }());
    }
    // Queues the jobs and runs the worker until each is answered.
    std::vector<std::string> answers(std::vector<std::pair<std::string, manage::Request>> jobs) {
        const std::size_t n = jobs.size();
        for (auto& [id, r] : jobs) queue(id, std::move(r));
        EXPECT_TRUE(run_worker({{replies_reach(n), {}}}));
        return viewer_texts();
    }
};

TEST_F(ManageWorker, FourJobsRunAtOnceAndAFifthIsBusy) {
    desktop->hold = true;
    for (int i = 1; i <= 5; ++i) queue("m" + std::to_string(i), op("commandOutput"));
    std::vector<std::string> while_held;
    ASSERT_TRUE(run_worker({
        {[&] { return desktop->waiting == 4 && s->viewer_queue_receiver.size() == 1; },
         [&] {
             while_held = viewer_texts();
             desktop->let_go();
         }},
        {replies_reach(4), {}},
    }));
    EXPECT_EQ(while_held, std::vector<std::string>{error_reply("m5", kBusyText)});
    std::vector<std::string> done = viewer_texts();
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{value_reply("m1"), value_reply("m2"), value_reply("m3"),
                                              value_reply("m4")}));
    EXPECT_EQ(desktop->calls.size(), 4u);
    // The PC side gets the request exactly as the Viewer sent it.
    EXPECT_EQ(desktop->calls[0].command, (Command{Command::Manage{"m1", op("commandOutput")}}));
}

TEST_F(ManageWorker, ThePauseRefusesNewJobsWhileAcceptedOnesRunToTheirEnd) {
    desktop->hold = true;
    queue("m1", op("commandOutput"));
    ASSERT_TRUE(run_worker({
        {[&] { return desktop->waiting == 1; },
         [&] {
             s->pause->value = true;
             queue("m2", op("commandOutput"));
             queue("m3", op("commandOutput"), watcher("w1", false));  // no control either: the pause wins
         }},
        {replies_reach(2), [&] { desktop->let_go(); }},
        {replies_reach(3), {}},
    }));
    EXPECT_EQ(viewer_texts(), (std::vector<std::string>{error_reply("m2", kPausedText),
                                                        error_reply("m3", kPausedText), value_reply("m1")}));
}

TEST_F(ManageWorker, JobsStillRunningAtTheEndAreDroppedWithoutAReply) {
    desktop->hold = true;
    queue("m1", op("commandOutput"));
    queue("m2", op("spoolerRestart"));
    ASSERT_TRUE(run_worker({{[&] { return desktop->waiting == 2; }, {}}}));
    // The dropped jobs unwind at their wait for the PC side.
    ASSERT_TRUE(run([&]() -> asio::awaitable<Status> {
        while (desktop->waiting > 0) co_await tick();
        co_return Status{};
    }()));
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_EQ(audited.size(), 1u);  // the spooler restart was recorded before it waited
}

TEST_F(ManageWorker, ARequesterWithoutControlIsViewOnly) {
    queue("m1", op("processList"), watcher("w1", false));
    EXPECT_TRUE(run_worker({{replies_reach(1), {}}}));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{error_reply("m1", kViewOnlyText)});
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(ManageWorker, AnAreaIsRecordedAsViewedOncePerRequester) {
    ASSERT_TRUE(run_worker({
        {[] { return true; }, [&] { queue("m1", op("processList")); }},
        {replies_reach(1), [&] { queue("m2", op("processList")); }},
        {replies_reach(2), [&] { queue("m3", op("processList"), watcher("w1", true)); }},
        {replies_reach(3), [&] { queue("m4", op("serviceList")); }},
        {replies_reach(4), {}},
    }));
    EXPECT_EQ(audited, (std::vector<Audited>{{"manage.view", "Processes"},
                                             {"manage.view", "Processes"},
                                             {"manage.view", "Services"}}));
    EXPECT_EQ(desktop->calls.size(), 4u);
}

TEST_F(ManageWorker, ChangesAreRecordedUnderTheirActionAndCommandReadsNotAtAll) {
    const auto texts = answers({
        {"m1", request({{"op", R"("processEnd")"}, {"pid", "1234"}, {"name", R"("note\u0001pad.exe")"}})},
        {"m2", request({{"op", R"("commandOutput")"}, {"runId", R"("r1")"}, {"offset", "0"}})},
        {"m3", request({{"op", R"("commandCancel")"}, {"runId", R"("r1")"}})},
    });
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(audited, (std::vector<Audited>{{"manage.process.end", "End process note?pad.exe (PID 1234)"}}));
    EXPECT_EQ(desktop->calls.size(), 3u);
}

TEST_F(ManageWorker, AnUnrecordedRequestIsNotCarriedOut) {
    audit_answer = AuditAnswer::no;
    EXPECT_EQ(answers({{"m1", op("spoolerRestart")}}), std::vector<std::string>{error_reply("m1", kAuditUnavailable)});
    EXPECT_EQ(audited, (std::vector<Audited>{{"manage.printer", "Restart the Print Spooler"}}));
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(ManageWorker, PermissionsAndTheCapabilityComeBeforeAnything) {
    queue("m1", op("spoolerRestart"), watcher("w1", true, kAllPermissions & ~kPermissionElevated));
    s->management.can_manage = false;
    queue("m2", op("spoolerRestart"));
    EXPECT_TRUE(run_worker({{replies_reach(2), {}}}));
    auto texts = viewer_texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{error_reply("m2", kManageNotAvailable),
                                               error_reply("m1", "Permission denied")}));
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(ManageWorker, AFailingPcSideIsTheReply) {
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return fail(std::string("Access is denied\n"));
    };
    EXPECT_EQ(answers({{"m1", op("printerList")}}), std::vector<std::string>{error_reply("m1", "Access is denied?")});
}

// ---- library scripts

class ManageScripts : public ManageWorker {
protected:
    static void SetUpTestSuite() { signer_ = std::make_unique<velmora::test::OpensslSigner>(); }
    static void TearDownTestSuite() { signer_.reset(); }

    static std::string statement(std::string_view text) {
        return R"({"id":"s1","name":"Reset \"spooler\"","purpose":"olvenar-script","revision":7,"sha256":")" +
               hex::encode(crypto::sha256(text)) + R"(","shell":"powerShell","tenantId":"tenant-1","version":1})";
    }
    static std::string envelope(std::string_view payload) {
        std::string out = R"({"payload":")" + base64::encode(payload) + R"(","signature":")" + signer_->sign(payload) +
                          R"("})";
        return out;
    }
    static manage::Request script_run(std::string_view text, std::string_view script) {
        json::Value quoted(std::string{script});
        return request({{"op", R"("commandStart")"},
                        {"shell", R"("powerShell")"},
                        {"text", json::to_text(json::Value(std::string(text)))},
                        {"timeout", "90"},
                        {"script", json::to_text(quoted)}});
    }

    static std::unique_ptr<velmora::test::OpensslSigner> signer_;
};
std::unique_ptr<velmora::test::OpensslSigner> ManageScripts::signer_;

TEST_F(ManageScripts, AHostWithoutTheIssuerKeyRunsNoLibraryScript) {
    s->management.script_key.reset();
    const std::string text = "Restart-Service Spooler";
    EXPECT_EQ(answers({{"m1", script_run(text, envelope(statement(text)))}}),
              std::vector<std::string>{error_reply("m1", kNoScriptKey)});
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(ManageScripts, AVerifiedScriptIsRecordedFromItsStatementAndRun) {
    s->management.script_key = signer_->spki;
    const std::string text = "Restart-Service Spooler";
    auto texts = answers({{"m1", script_run(text, envelope(statement(text)))},
                          {"m2", script_run(text + "\n", envelope(statement(text)))}});
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         error_reply("m2", "This script was changed after it was saved to the library"),
                         value_reply("m1")}));
    const std::string sha = hex::encode(crypto::sha256(text)).substr(0, 16);
    const std::string detail =
        "Library script \"Reset \"spooler\"\" (revision 7, SHA-256 " + sha + ") as SYSTEM, timeout 90 s";
    EXPECT_EQ(audited, (std::vector<Audited>{{"manage.script", detail}}));
    EXPECT_EQ(desktop->calls.size(), 1u);
}

}  // namespace
}  // namespace velmora::session::host::test
