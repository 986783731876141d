// Power through the installed Host, end to end: a restart sent and a restart scheduled from the
// console's power routes reach the service under the systemd of the test's own in its heartbeat
// answers, and the logind of the namespaces (on their own system bus, without the machine's
// virtual terminals) holds the reboot with its notice, which the test cancels before its time.
// The person signed in sees a request's notice in a box on the screen; the server's state of each,
// which the console polls, reaches its end; signed work changed on its way is not carried out.

#include "tests/host/installed_e2e/installed_session.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::main::installed_e2e {
namespace {

namespace http = boost::beast::http;

class InstalledPower : public InstalledSession {
protected:
    // The technician's console acts for its own organisation, so the Host joins that one.
    InstalledPower() { tenant_ = std::string(testing::kTenantId); }

    void SetUp() override {
        InstalledSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(server_->accounts().remove_host(tenant_, testing::kHostId));
        // logind of the namespaces: no virtual terminals of the machine's, no keys handled.
        test::write_text_file(systemd_->inside("/etc/systemd/logind.conf.d/velmora-test.conf"),
                              "[Login]\nNAutoVTs=0\nReserveVT=0\nHandlePowerKey=ignore\nHandleSuspendKey=ignore\n"
                              "HandleHibernateKey=ignore\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=ignore\n"
                              "HandleLidSwitchDocked=ignore\nHandleRebootKey=ignore\nIdleAction=ignore\n");
        fs::remove(systemd_->unit_dir() / "systemd-logind.service");
        ASSERT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
        const auto logind = systemd_->systemctl({"start", "systemd-logind.service"});
        ASSERT_EQ(logind.exit_code, 0) << logind.out << logind.err << "\n"
                                       << systemd_->systemctl({"status", "systemd-logind.service"}).out;
    }
    void TearDown() override {
        if (systemd_) (void)login1({"call", "CancelScheduledShutdown"});
        InstalledSession::TearDown();
    }

    // busctl inside the namespaces on logind's manager: `args` after the object and interface.
    std::string login1(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/busctl", "--system"};
        const std::string verb = args.front();
        argv.push_back(verb);
        argv.insert(argv.end(), {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"});
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const auto r = systemd_->enter(argv);
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return r.exit_code == 0 ? out : "failed: " + r.err;
    }

    // logind holds a reboot one minute after `before` (and after now at the latest) with `wall` as
    // its message; the test then cancels it. A job reports "restarting" before it asks logind, so
    // the hold may come a moment after the state the test waited for.
    void expect_reboot_held(std::chrono::system_clock::time_point before, const std::string& wall) {
        const std::string prefix = R"((st) "reboot" )";
        std::string scheduled;
        ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] {
            scheduled = login1({"get-property", "ScheduledShutdown"});
            return scheduled.starts_with(prefix);
        })) << scheduled << "\n" << journal();
        const auto at =
            std::chrono::system_clock::time_point(std::chrono::microseconds(std::stoull(scheduled.substr(prefix.size()))));
        EXPECT_GE(at, before + 60s);
        EXPECT_LE(at, std::chrono::system_clock::now() + 60s);
        EXPECT_EQ(login1({"get-property", "WallMessage"}), "s \"" + wall + "\"");
        EXPECT_EQ(login1({"call", "CancelScheduledShutdown"}), "b true");
    }

    json::Value console(http::verb verb, const std::string& target, const std::string& body = "") {
        const auto answer = devserver::RemoteApiClient(server_->origin()).call(verb, target, body, devserver::viewer_auth());
        EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
        auto value = json::from_text<json::Value>(answer.body);
        return value ? std::move(*value) : json::Value();
    }
    // The state of scheduled job `job` on this Host, as the console lists it.
    std::string job_state(const std::string& job) {
        const json::Value list = console(http::verb::get, "/v1/remote/power-jobs");
        if (list.is_array())
            for (const json::Value& j : *list.as_array())
                if (const json::Value* id = j.find("id"); id != nullptr && *id == json::Value(job))
                    if (const json::Value* s = j.find("targets")->as_array()->front().find("state"); s->is_string())
                        return *s->as_string();
        return "none";
    }
    // The server's work routes heard nothing from the Host about `id`.
    bool untouched(const std::string& id) {
        auto all = server_->work_reports(tenant_, host_);
        return all && std::ranges::none_of(*all, [&](const devserver::WorkReport& r) { return r.id == id; });
    }
    std::string state_of(const std::string& id) {
        const json::Value state = console(http::verb::get, devserver::host_path("/power/" + id, host_));
        const json::Value* s = state.find("state");
        return s != nullptr && s->is_string() ? *s->as_string() : json::to_text(state);
    }
};

TEST_F(InstalledPower, ARestartFromTheConsoleIsScheduledByTheNamespacesLogindAndCompleted) {
    ASSERT_NO_FATAL_FAILURE(start_host()) << journal();
    allow_unattended_work();
    EXPECT_TRUE(login1({"get-property", "ScheduledShutdown"}).starts_with(R"((st) "" )")) << "scheduled before";

    const auto before = std::chrono::system_clock::now();
    const json::Value made = console(http::verb::post, devserver::host_path("/power", host_),
                                     R"({"kind":"restart","windowsTarget":null,"pcPassword":null,"requestKey":null})");
    const json::Value* id = made.find("id");
    ASSERT_TRUE(id != nullptr && id->is_string()) << json::to_text(made);
    EXPECT_TRUE(server_->wake_host(tenant_, host_));
    EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return state_of(*id->as_string()) == "completed"; }))
        << state_of(*id->as_string()) << "\n" << unit_state() << "\n" << journal();

    // The wall message reaches terminals only: the person signed in sees the notice on the screen.
    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_NE(testing::wait_for_top_window(x, "Velmora"), 0u) << "no notice on the screen\n" << journal();
    XCloseDisplay(x);
    EXPECT_EQ(message_boxes(cgroup_).size(), 1u);

    expect_reboot_held(before, "Velmora: Development Technician is restarting this PC in 1 minute. Please save your work.");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

// Signed work changed on its way is not carried out; a restart scheduled from the console for now,
// with nobody signed in at the PC (its sign-in screen) to ask, is offered, run by the service's
// job task and held by logind with the final notice; the server lists it restarting.
TEST_F(InstalledPower, AScheduledRestartRunsAndWhatWasChangedOnItsWayDoesNot) {
    ASSERT_NO_FATAL_FAILURE(start_host()) << journal();
    allow_unattended_work();
    record_session(78, true);

    // One character of each signed payload changed.
    const auto changed = [this](std::string_view purpose, const std::string& id, std::uint64_t lifetime) {
        json::Object payload{{"version", 1},       {"purpose", purpose},         {"id", id},
                             {"tenantId", tenant_}, {"clientId", "client-9"},     {"hostId", host_},
                             {"hostKey", host_key_}, {"kind", "restart"},         {"policyVersion", 1000},
                             {"expiresAt", static_cast<std::uint64_t>(std::time(nullptr)) + lifetime},
                             {"requestedBy", "Ana"}};
        if (purpose == "olvenar-power-job") payload["onlyIfNeeded"] = false;
        std::string envelope = *server_->signer().envelope(json::to_text(json::Value(payload)));
        const auto value = json::from_text<json::Value>(envelope);
        const std::string signature = *value->find("signature")->as_string();
        std::string tampered = signature;
        tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
        envelope.replace(envelope.find(signature), signature.size(), tampered);
        return envelope;
    };
    const std::string request_id(32, 'e'), job_id(32, 'f');
    ASSERT_TRUE(server_->queue_heartbeat_members(
        tenant_, host_,
        json::Object{{"power", json::Array{changed("olvenar-power", request_id, 60)}},
                     {"powerJobs", json::Array{changed("olvenar-power-job", job_id, 120)}}}));
    ASSERT_TRUE(heartbeats_pass(3));
    EXPECT_TRUE(untouched(request_id));
    EXPECT_TRUE(untouched(job_id));
    EXPECT_TRUE(login1({"get-property", "ScheduledShutdown"}).starts_with(R"((st) "" )")) << "scheduled";

    const auto before = std::chrono::system_clock::now();
    const json::Value made = console(http::verb::post, "/v1/remote/power-jobs",
                                     R"({"kind":"restart","hostIds":[")" + host_ + R"("],"when":"now","onlyIfNeeded":false})");
    const json::Value* job = made.find("job");
    ASSERT_TRUE(job != nullptr && job->find("id") != nullptr) << json::to_text(made);
    const std::string id = *job->find("id")->as_string();
    EXPECT_TRUE(server_->wake_host(tenant_, host_));
    EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return job_state(id) == "restarting"; }))
        << job_state(id) << "\n" << unit_state() << "\n" << journal();

    expect_reboot_held(before, "Velmora: this PC will restart in 1 minute, as scheduled.");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
