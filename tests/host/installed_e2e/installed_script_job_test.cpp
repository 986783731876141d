// A script job through the installed Host, end to end: a run of a library script, signed by the
// development server's issuer, reaches the enrolled Host in its heartbeat's answer; the service
// reports its start, writes the audit line to its event log (the journal), runs the script as
// itself in the PC's console (the System folder's powershell.exe stand-in, in a private copy of
// /usr/lib inside the namespaces) and posts its answer.

#include <ctime>

#include "engine/crypto/sha256.hpp"
#include "engine/core/hex.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/installed_e2e/installed_session.hpp"
#include "tests/host/manage/console_stand_ins.hpp"

namespace velmora::main::installed_e2e {
namespace {

class InstalledScriptJob : public InstalledSession {
protected:
    std::vector<std::string> machine_folders() const override { return {"/etc", "/var/lib", "/opt", "/usr/lib"}; }

    std::string signed_by_server(const json::Value& payload) {
        auto envelope = server_->signer().envelope(json::to_text(payload));
        EXPECT_TRUE(envelope) << envelope.error().chain();
        return envelope ? *envelope : std::string();
    }
};

TEST_F(InstalledScriptJob, ALibraryScriptRunsAsTheServiceAndItsAnswerReachesTheServer) {
    test::write_console_stand_ins(systemd_->inside("/usr/lib/velmora/system"));
    start_host();
    allow_unattended_work();

    const std::string text = "echo \"as $(id -u) in $(pwd)\"; exit 4";
    const std::string id(32, 'd');
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const json::Object statement{{"version", 1},        {"purpose", "olvenar-script"},
                                 {"tenantId", "development"}, {"id", "entry-1"},
                                 {"name", "Who runs"},  {"shell", "powerShell"},
                                 {"sha256", hex::encode(crypto::sha256(text))}, {"revision", 3}};
    const json::Object run{{"version", 1},
                           {"purpose", "olvenar-script-job"},
                           {"id", id},
                           {"tenantId", "development"},
                           {"clientId", "client-9"},
                           {"hostId", host_},
                           {"hostKey", host_key_},
                           {"shell", "powerShell"},
                           {"script", signed_by_server(json::Value(statement))},
                           {"timeout", 60},
                           {"policyVersion", 1000},
                           {"runAt", now},
                           {"expiresAt", now + 120},
                           {"requestedBy", "Ana Example"}};
    const json::Array jobs{json::Object{{"signed", signed_by_server(json::Value(run))}, {"text", text}}};
    ASSERT_TRUE(server_->queue_heartbeat_members("development", host_, json::Object{{"jobs", jobs}}));
    ASSERT_TRUE(server_->wake_host("development", host_));

    const auto answered = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        if (auto reports = server_->work_reports("development", host_))
            for (const auto& r : *reports)
                if (r.kind == "jobs" && r.id == id) out.emplace_back(r.step, json::to_text(r.body));
        return out;
    };
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return answered().size() == 2; }))
        << listing({});
    EXPECT_EQ(answered(), (std::vector<std::pair<std::string, std::string>>{
                              {"start", "{}"},
                              {"result", R"({"exitCode":4,"output":"as 0 in /usr/lib/velmora/system\n",)"
                                         R"("state":"done","timedOut":false,"truncated":false})"}}));
    const std::string journal =
        systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", "VelmoraHost.service"}).out;
    EXPECT_NE(journal.find("job=" + id + " event=manage.script Library script \"Who runs\" (revision 3"),
              std::string::npos)
        << journal;
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
