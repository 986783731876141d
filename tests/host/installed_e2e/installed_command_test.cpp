// A signed command through the installed Host, end to end: an offer signed by the development
// server's issuer reaches the enrolled Host in its heartbeat's answer; the service reports its
// start, writes the audit line to its event log (the journal), runs the text as itself in the
// PC's console (the System folder's powershell.exe stand-in) and streams its output; the
// technician's stop through the command's control resource ends the command and the child it
// left running, and the result is posted.

#include <ctime>
#include <fstream>
#include <thread>

#include "engine/commands/command_offer.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/security/grant.hpp"
#include "platform/os/account.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/installed_e2e/installed_session.hpp"
#include "tests/host/manage/console_stand_ins.hpp"

namespace velmora::main::installed_e2e {
namespace {

class InstalledCommand : public InstalledSession {
protected:
    std::vector<std::string> machine_folders() const override { return {"/etc", "/var/lib", "/opt", "/usr/lib"}; }

    // Puts a command offer signed by the server's issuer into the Host's next heartbeat answer.
    void offer_command(const std::string& id, const std::string& text, const std::string& run_as,
                       const std::optional<std::string>& account = std::nullopt) {
        const security::Policy policy = allow_unattended_work();
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        json::Object offer{{"version", 1},
                           {"purpose", "olvenar-command"},
                           {"id", id},
                           {"tenantId", "development"},
                           {"clientId", "client-9"},
                           {"hostId", host_},
                           {"hostKey", host_key_},
                           {"kind", "command"},
                           {"shell", "powershell"},
                           {"runAs", run_as},
                           {"text", text},
                           {"sha256", hex::encode(crypto::sha256(text))},
                           {"timeout", 300},
                           {"policyVersion", 1000},
                           {"expiresAt", now + 120},
                           {"startBy", now + 120},
                           {"requestedBy", "Ana Example"},
                           {"technicianId", "technician-1"},
                           {"grantId", "step-up-1"},
                           {"targetCount", 1},
                           {"notice", false}};
        if (account) offer.emplace("account", *account);
        auto envelope = server_->signer().envelope(json::to_text(json::Value(offer)));
        ASSERT_TRUE(envelope) << envelope.error().chain();
        // The offer as the Host will read it.
        const commands::HostBinding binding{"development", "client-9", host_, host_key_};
        auto verified = commands::verify_command_offer(*envelope, server_->signer().issuer_key(), binding, policy, now);
        ASSERT_TRUE(verified) << verified.error().chain();
        const json::Array commands{json::Object{{"signed", *envelope}}};
        ASSERT_TRUE(server_->queue_heartbeat_members("development", host_, json::Object{{"commands", commands}}));
        ASSERT_TRUE(server_->wake_host("development", host_));
    }
    std::string output_of(const std::string& id) {
        auto bytes = server_->command_output("development", host_, id);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // The start and the result the server received, in order.
    std::vector<std::pair<std::string, std::string>> reports(const std::string& id) {
        std::vector<std::pair<std::string, std::string>> out;
        if (auto all = server_->work_reports("development", host_))
            for (const auto& r : *all)
                if (r.kind == "commands" && r.id == id && r.step != "output") out.emplace_back(r.step, json::to_text(r.body));
        return out;
    }
};

TEST_F(InstalledCommand, ACommandRunsAsTheServiceStreamsItsOutputAndTheTechniciansStopEndsAllItStarted) {
    test::write_console_stand_ins(systemd_->inside("/usr/lib/velmora/system"));
    start_host();
    // A child left beating in a file of the machine's, and the command waiting on it.
    const std::string beat = "/var/lib/velmora-test-beat";
    const std::string text = "echo started as $(id -u); (while :; do date +%s%N > " + beat +
                             "; sleep 0.1; done) & wait";
    const std::string id = "44444444-4444-4444-8444-444444444444";
    offer_command(id, text, "system");

    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return output_of(id) == "started as 0\n"; }))
        << output_of(id) << journal();
    const fs::path beating = systemd_->inside(beat);
    const auto read_beat = [&] {
        std::ifstream in(beating);
        std::string line;
        std::getline(in, line);
        return line;
    };
    ASSERT_TRUE(NamespacedSystemd::eventually(10s, [&] { return !read_beat().empty(); }));

    ASSERT_TRUE(server_->cancel_command("development", host_, id));
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return reports(id).size() == 2; })) << journal();
    const auto seen = reports(id);
    EXPECT_EQ(seen[0].first, "start");
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{
                           "result", R"({"exitCode":null,"finalBytes":13,"outputDropped":0,)"
                                     R"("reason":"Stopped the command and everything it started",)"
                                     R"("reasonCode":"cancelled","state":"cancelled","timedOut":false,"toolResult":null})"}));
    // The child went with the command's job.
    const std::string last = read_beat();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_beat(), last) << "the command's child still runs";

    const std::string logged = journal();
    EXPECT_NE(logged.find("host=" + host_ + " command=" + id + " event=manage.command technician=\"Ana Example\""),
              std::string::npos)
        << logged;
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

TEST_F(InstalledCommand, ACommandRunsAsThePersonAtTheScreenThroughTheCommandRunner) {
    test::write_console_stand_ins(systemd_->inside("/usr/lib/velmora/system"), /*readable_by_all=*/true);
    start_host();
    // The person signed in to session 2, as the technician's console saw them.
    const std::string epoch = security::sign_in_epoch(os::account_sid(kUser), 2, 77);
    const std::string id = "55555555-5555-4555-8555-555555555555";
    offer_command(id, "echo as $(id -u); exit 3", "user", "2:" + epoch);

    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return reports(id).size() == 2; }))
        << output_of(id) << journal();
    EXPECT_EQ(output_of(id), "as " + std::to_string(kUser) + "\n");
    EXPECT_EQ(reports(id)[1], (std::pair<std::string, std::string>{
                                  "result", R"({"exitCode":3,"finalBytes":)" + std::to_string(4 + std::to_string(kUser).size()) +
                                                R"(,"outputDropped":0,"reason":null,"reasonCode":null,)"
                                                R"("state":"failed","timedOut":false,"toolResult":null})"}));
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
