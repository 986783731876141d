// The script-job step against the development server's job routes, with runs
// signed by the server's issuer; consumed jobs survive a restart of the service.

#include "host/daemon/script_jobs.hpp"

#include <gtest/gtest.h>

#include "engine/crypto/sha256.hpp"
#include "host/identity/protection.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/host/identity/fake_store.hpp"

namespace velmora::test {
namespace {

const std::string kScript = "Get-Date\r\n";

class ScriptJobsTest : public ServerWorkTest {
protected:
    json::Object job(std::string id) {
        const json::Object statement{{"version", 1},      {"purpose", "olvenar-script"},
                                     {"tenantId", "tenant-1"}, {"id", "entry-1"},
                                     {"name", "Date"},    {"shell", "powerShell"},
                                     {"sha256", sha256_hex(kScript)}, {"revision", 3}};
        const json::Object run{{"version", 1},
                               {"purpose", "olvenar-script-job"},
                               {"id", std::move(id)},
                               {"tenantId", "tenant-1"},
                               {"clientId", "client-1"},
                               {"hostId", "host-1"},
                               {"hostKey", "host-key"},
                               {"shell", "powerShell"},
                               {"script", signed_by_server(json::Value(statement))},
                               {"timeout", 300},
                               {"policyVersion", 7},
                               {"runAt", kNow},
                               {"expiresAt", kNow + 120},
                               {"requestedBy", "Ana Example"}};
        return json::Object{{"signed", signed_by_server(json::Value(run))}, {"text", kScript}};
    }
    Status step(json::Array jobs) {
        const json::Value member(std::move(jobs));
        return runtime.run(daemon::handle_script_jobs(d, &member));
    }
    std::vector<std::pair<std::string, std::string>> reports() {
        std::vector<std::pair<std::string, std::string>> out;
        const auto all = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(all);
        if (!all) return out;
        for (const auto& r : *all)
            out.emplace_back(r.id + "/" + r.step, *r.body.find("reason")->as_string());
        return out;
    }
    FakeStore store;
};

const std::string kId1(32, 'a');
const std::string kId2(32, 'b');

TEST_F(ScriptJobsTest, SkipReasonsInTheirOrder) {
    const auto policy = [](std::string mode, std::uint32_t permissions, bool stopped = false) {
        security::Policy p = host_policy(std::move(mode), permissions);
        p.stopped = stopped;
        return p;
    };
    struct Case {
        const char* name;
        bool embedded;
        bool paused;
        security::Policy policy;
        std::optional<std::string_view> reason;
    };
    const Case cases[] = {
        {"embedded, whatever the policy", true, false, policy("Unattended", 0x1FF), daemon::kIntegrationRunsScripts},
        {"paused", false, true, policy("Unattended", 0x1FF), daemon::kPausedOnThisPc},
        {"stopped", false, false, policy("Unattended", 0x1FF, true), daemon::kClientStopped},
        {"unattended with 0x43", false, false, policy("Unattended", 0x43), std::nullopt},
        {"unattended without 0x40", false, false, policy("Unattended", 0x03), daemon::kNoUnattendedScripts},
        {"off", false, false, policy("Off", 0x1FF), daemon::kClientStopped},
        {"ask first", false, false, policy("AskFirst", 0x1FF), daemon::kNoUnattendedScripts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daemon::script_skip_reason(c.embedded, c.paused, c.policy), c.reason);
    }
}

TEST_F(ScriptJobsTest, EveryJobIsReportedSkippedOnceAndStaysConsumedAcrossARestart) {
    d.embedded = true;
    ASSERT_TRUE(step({job(kId1), json::Object{{"signed", "x"}}, 5}));
    d.embedded = false;
    ASSERT_TRUE(step({job(kId1), job(kId2)}));
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{
                             {kId1 + "/result", std::string(daemon::kIntegrationRunsScripts)},
                             {kId2 + "/result", std::string(daemon::kScriptsUnavailable)}}));

    // The service starts again: the consumed keys come back with the identity.
    auto loaded = identity::load_identity(storage, store);
    ASSERT_TRUE(loaded && *loaded);
    d.config = (*loaded)->config;
    ASSERT_EQ(d.config.consumed.size(), 2u);
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"job:" + kId1, kNow + 172800}));
    ASSERT_TRUE(step({job(kId1), job(kId2)}));
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ScriptJobsTest, AFailedReportLeavesTheJobForALaterPass) {
    for (const unsigned status : {403u, 429u, 500u}) {
        SCOPED_TRACE(status);
        devserver::ScriptedAnswer refused;
        refused.status = status;
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/jobs/" + kId1 + "/result", {refused}));
        ASSERT_TRUE(step({job(kId1)}));
        EXPECT_TRUE(d.config.consumed.empty());
    }
    ASSERT_TRUE(step({job(kId1)}));
    EXPECT_EQ(d.config.consumed.size(), 1u);
}

TEST_F(ScriptJobsTest, RefusedRunsSetTheStatusAndSendNothing) {
    json::Object wrong_text = job(kId1);
    wrong_text["text"] = "Remove-Item C:\\ -Recurse\r\n";
    ASSERT_TRUE(step({wrong_text}));
    EXPECT_TRUE(problem().starts_with("Script run rejected: ")) << problem();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(d.config.consumed.empty());
}

TEST_F(ScriptJobsTest, AFailedSaveEndsTheLoop) {
    fail_save = true;
    EXPECT_FALSE(step({job(kId1), job(kId2)}));
    EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace velmora::test
