// daemon::run in-process against the development server over HTTPS, as root,
// with the state folder under a moved program-data root and the development
// server trusted through the development override file: it registers as Not
// enrolled, enrols with a staged file, heartbeats, wakes on the long poll, and
// a stop during a retry wait ends it at once.

#include "host/daemon/start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

#include "engine/core/fd.hpp"
#include "host/daemon/dispatch.hpp"
#include "host/daemon/granted_session.hpp"
#include "host/daemon/prompts.hpp"
#include "host/daemon/inventory_task.hpp"
#include "host/enrollment/staging.hpp"
#include "engine/security/verify.hpp"
#include "engine/transport/keys.hpp"
#include "host/identity/config.hpp"
#include "host/identity/protection.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "platform/tpm/tpm.hpp"
#include "host/daemon/main_loop.hpp"
#include "host/maintenance/host_side.hpp"
#include "support/async.hpp"
#include "support/machine_values.hpp"
#include "host/os/windows_target.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "support/devserver.hpp"
#include "support/test_viewer.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"
#include "tests/host/worker/worker_world.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/fake_naming.hpp"
#include "tests/host/daemon/trusted_server_fixture.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/support/swtpm.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

class DaemonRun : public test::TrustedServerTest {
protected:
    RunSetup setup() {
        RunSetup s;
        s.services = services_;
        s.protectors = &protectors_;
        s.log = &log_;
        s.pool = async::blocking_pool(pool_);
        s.settings = &settings_;
        s.sessions = [] { return Result<std::vector<os::WindowsSession>>(std::vector<os::WindowsSession>{}); };
        s.times.wait = [this](std::chrono::steady_clock::duration asked) { return asked * stretch_; };
        // The crash upload has tests of its own; here its journal query would read this machine's journal.
        s.steps.start_crash_upload = [](Daemon&) {};
        return s;
    }

    // Runs the daemon until `done` holds (looked at every 20 ms), then stops it; its result.
    Status run_until(std::function<bool()> done, RunSetup s) {
        testing::Runtime runtime;
        executor_ = runtime.io().get_executor();
        auto [tx, rx] = async::channel<LocalRequest>(4);
        requests_ = std::move(tx);
        async::CancellationToken cancel;
        asio::co_spawn(
            runtime.io(),
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!done()) {
                    timer.expires_after(20ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                cancel.cancel();
            },
            asio::detached);
        return runtime.run(run(status_, std::move(rx), cancel, std::move(s)), 30s);
    }

    // An enrolment file for the client "client-9", whose token the server knows.
    Status stage_enrollment(const std::string& token) {
        server_->accounts().add_enrollment_token("development", "client-9", SecretBytes(std::string_view(token)));
        enrollment::RmmEnrollment staged;
        staged.token = SecretBytes(std::string_view(token));
        staged.tenant_id = "development";
        staged.client_id = "client-9";
        staged.issuer_key = server_->signer().issuer_key();
        return state::write_rmm_enrollment(storage(), staged);
    }
    std::vector<std::pair<std::string, std::string>> development_hosts() {
        return server_->accounts().tenant_hosts("development");
    }
    std::size_t heartbeats(const std::string& host_id) {
        auto records = server_->host_records("development", host_id);
        return records ? records->heartbeats.size() : 0;
    }

    // Lists a consent-asking grant for `session` in the enrolled Host's next heartbeat answer and
    // wakes it for that answer; false when it could not.
    bool list_grant(const identity::Config& saved, const std::string& session, const std::string& viewer_key) {
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        security::Grant g;
        g.version = security::kProtocolVersion;
        g.tenant_id = "development";
        g.client_id = saved.client_id;
        g.host_id = saved.host_id;
        g.session_id = session;
        g.technician_id = "tech-1";
        g.technician_name = "Ann Example";
        g.viewer_key = viewer_key;
        g.host_key = saved.public_key;
        g.permissions = 3;
        g.issued_at = now;
        g.expires_at = now + 120;
        g.policy_version = 1;
        g.reason = "Printer problem";
        g.consent_required = true;
        auto envelope = server_->signer().envelope(json::to_text(g));
        EXPECT_TRUE(envelope);
        if (!envelope) return false;
        json::Object entry{{"id", session}, {"state", "pending"}, {"grant", *envelope}};
        const bool queued = static_cast<bool>(server_->queue_heartbeat_members(
            "development", saved.host_id, json::Object{{"sessions", json::Array{json::Value(entry)}}}));
        const bool woken = static_cast<bool>(server_->wake_host("development", saved.host_id));
        EXPECT_TRUE(queued && woken);
        return queued && woken;
    }

    test::FakeStore protectors_;
    asio::thread_pool pool_{1};
    testing::MachineValues settings_;
    async::Sender<LocalRequest> requests_;
    int stretch_ = 1;
    asio::any_io_executor executor_;
};

TEST_F(DaemonRun, RegistersAsNotEnrolledAndKeepsItsCode) {
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, setup()));
    const auto hosts = development_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_GE(heartbeats(hosts[0].first), 1u);
    auto registration = server_->accounts().registration("development", hosts[0].first);
    ASSERT_TRUE(registration);
    EXPECT_TRUE(registration->pending);
    EXPECT_EQ(registration->replaces, std::nullopt);

    // The identity was saved with its code, its key time, the server's ids and the key it sent.
    auto saved = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(saved && *saved);
    const identity::Config& config = **saved;
    EXPECT_TRUE(config.pending);
    EXPECT_EQ(config.host_id, hosts[0].first);
    EXPECT_EQ(config.public_key, hosts[0].second);
    ASSERT_TRUE(config.code);
    EXPECT_EQ(config.code->size(), 9u);
    EXPECT_EQ(*registration->code, *config.code);
    EXPECT_TRUE(config.key_created_at);
    EXPECT_EQ(config.server, server_->origin());
    EXPECT_EQ(config.issuer, server_->signer().issuer_key());
}

TEST_F(DaemonRun, EnrolsWithAStagedEnrollmentFile) {
    ASSERT_TRUE(stage_enrollment(std::string(64, 'a')));

    ASSERT_TRUE(run_until([&] { return problem() == kReadyForSupport; }, setup()));
    const auto hosts = development_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    auto registration = server_->accounts().registration("development", hosts[0].first);
    ASSERT_TRUE(registration);
    EXPECT_FALSE(registration->pending);
    EXPECT_EQ(registration->client_id, "client-9");
    auto left = state::state_file_exists(storage(), state::kRmmEnrollmentFile);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    auto saved = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE((*saved)->pending);
    EXPECT_EQ((*saved)->client_id, "client-9");
}

TEST_F(DaemonRun, AnAskedKeyRotationGivesTheNextHeartbeatTheNewKeyAndSecret) {
    ASSERT_TRUE(stage_enrollment(std::string(64, 'b')));

    std::optional<identity::Config> before;
    std::optional<identity::Config> after;
    std::size_t heartbeats_at_rotation = 0;
    ASSERT_TRUE(run_until(
        [&] {
            // Opened, for the credential sealed in the record.
            auto loaded = identity::load_identity(storage(), protectors_);
            if (!loaded || !*loaded || (*loaded)->config.pending) return false;
            const identity::Config& saved = (*loaded)->config;
            const std::string& host = saved.host_id;
            if (!before) {
                if (problem() != kReadyForSupport) return false;
                before = saved;
                EXPECT_TRUE(server_->queue_heartbeat_members("development", host, json::Object{{"rotateKey", true}}));
                return false;
            }
            if (!after) {
                if (saved.public_key == before->public_key) return false;
                after = saved;
                heartbeats_at_rotation = heartbeats(host);
                return false;
            }
            return heartbeats(host) > heartbeats_at_rotation && problem() == kReadyForSupport;
        },
        setup()));
    ASSERT_TRUE(before && after);
    // The server holds the new key and only the new secret, and answered a heartbeat made with them.
    EXPECT_NE(after->credential.view(), before->credential.view());
    EXPECT_TRUE(after->key_rotated_at);
    EXPECT_TRUE(server_->accounts().host_secret_matches("development", after->host_id, after->credential.view()));
    EXPECT_FALSE(server_->accounts().host_secret_matches("development", after->host_id, before->credential.view()));
    const auto hosts = development_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].second, after->public_key);
}

TEST_F(DaemonRun, AWakeOfTheLongPollBringsAPass) {
    // Timed passes a thousand times slower than their due: only the first pass (due at once)
    // and passes the long poll asks for come within the test.
    stretch_ = 1000;
    std::string host;
    bool woke = false;
    ASSERT_TRUE(run_until(
        [&] {
            if (host.empty()) {
                if (problem() != kShareCode) return false;
                host = development_hosts().at(0).first;
            }
            if (!woke) {
                // Once the server holds the Host's poll, move its version on.
                auto held = server_->held_waits("development", host);
                if (!held || *held == 0) return false;
                EXPECT_EQ(heartbeats(host), 1u);
                EXPECT_TRUE(server_->wake_host("development", host));
                woke = true;
            }
            return heartbeats(host) >= 2;
        },
        setup()));
}

TEST_F(DaemonRun, AStopDuringARetryWaitEndsTheRunAtOnce) {
    devserver::ScriptedAnswer refused;
    refused.status = 503;
    refused.body = "{}";
    auto scripted = server_->script_answers("POST", "/v1/remote/installed", {refused});
    ASSERT_TRUE(scripted) << scripted.error().chain();
    // The retry wait after the refusal would last 15000 s.
    stretch_ = 1000;
    ASSERT_TRUE(run_until([&] { return problem().starts_with("Waiting to register: "); }, setup()));
    EXPECT_EQ(problem(), "Waiting to register: Host API returned HTTP 503");
    EXPECT_TRUE(development_hosts().empty());
}

TEST_F(DaemonRun, AnIdentityWithoutKeyTimesGetsOneSavedBeforeTheFirstPass) {
    // A first run registers; the key times are then taken out of the saved identity.
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, setup()));
    auto saved = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(saved && *saved);
    identity::Config config = std::move(**saved);
    config.key_created_at.reset();
    config.key_rotated_at.reset();
    ASSERT_TRUE(state::write_identity(storage(), config));

    std::optional<std::uint64_t> at_first_pass;
    RunSetup s = setup();
    s.steps.check_tpm_protection = [&](Daemon&) {
        if (at_first_pass) return;
        auto read = state::read_identity_file(storage(), state::kIdentityFile);
        at_first_pass = read && *read ? (*read)->key_created_at.value_or(0) : 0;
    };
    *status_->lock() = HostStatus{};
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, std::move(s)));
    ASSERT_TRUE(at_first_pass);
    EXPECT_GT(*at_first_pass, 0u);
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

TEST_F(DaemonRun, ASafeModeResumeFailureIsOnlyLogged) {
    RunSetup s = setup();
    s.resume_safe_mode = [](const state::HostStorage&) -> Status { return fail("The boot settings cannot be read"); };
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, std::move(s)));
    const std::string events = this->events();
    EXPECT_NE(events.find("Safe mode: The boot settings cannot be read"), std::string::npos) << events;
    EXPECT_EQ(events.find("Maintenance recovery"), std::string::npos) << events;
}

TEST_F(DaemonRun, AnInterruptedMaintenanceSwapThatCannotBeUndoneIsLoggedAndTheStartGoesOn) {
    // No Maintenance program to compare with the journal's copies: the rollback fails, the
    // journal stays open for the next start.
    ASSERT_TRUE(state::write_maintenance_journal(storage(), maintenance::MaintenanceSwap{}));
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, setup()));
    EXPECT_NE(events().find("Maintenance recovery: "), std::string::npos) << events();
    auto journal = state::read_maintenance_journal(storage());
    ASSERT_TRUE(journal) << journal.error().chain();
    EXPECT_TRUE(*journal == maintenance::MaintenanceSwap{});
}

TEST_F(DaemonRun, ShutdownCutsTheLongPollAndAwaitsTheLiveSession) {
    // The server holds the long poll for 25 s, beyond the run's limit, so only an abort ends it.
    bool session_ended = false;
    RunSetup s = setup();
    s.steps.check_tpm_protection = [&](Daemon& d) {
        if (d.session) return;
        LiveSession& live = d.session.emplace();
        live.id = "s-1";
        // A stub of the session's task, which ends once its token is cancelled.
        live.task = TaskHandle::spawn(pool_.get_executor(),
                                      [](std::shared_ptr<SessionControl> control, bool& ended) -> asio::awaitable<void> {
                                          co_await control->cancel.wait();
                                          ended = true;
                                      }(live.control, session_ended));
    };
    std::string host;
    ASSERT_TRUE(run_until(
        [&] {
            if (problem() != kSessionInProgress) return false;
            if (host.empty()) host = development_hosts().at(0).first;
            auto held = server_->held_waits("development", host);
            return held && *held > 0;
        },
        std::move(s)));
    EXPECT_TRUE(session_ended);
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

TEST_F(DaemonRun, AnEmbeddedHostWithAnEnrolmentEnrolsAfreshOnEveryStart) {
    ASSERT_TRUE(run_until([&] { return problem() == kShareCode; }, setup()));
    auto first = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(state::write_identity_file(storage(), state::kIdentityLegacyFile, **first));
    ASSERT_TRUE(state::write_identity_file(storage(), state::kIdentityNextFile, **first));

    const std::string token(64, 'f');
    server_->accounts().add_enrollment_token("development", "client-5", SecretBytes(std::string_view(token)));
    embedded::Embedded config;
    config.store = dir_.path() / "program-data";
    config.server = server_->origin();
    config.tenant_id = "development";
    config.issuer_key = server_->signer().issuer_key();
    config.enrollment = embedded::Enrollment{SecretBytes(std::string_view(token)), "client-5"};
    std::vector<std::string> removed;
    files_.refuse = [&](test::FaultyFiles::Call call, const std::filesystem::path& path) {
        if (call == test::FaultyFiles::Call::remove) removed.push_back(path.filename().string());
        return false;
    };
    RunSetup s = setup();
    s.embedded = &config;
    *status_->lock() = HostStatus{};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_until([&] { return problem() == kReadyForSupport; }, std::move(s)));
    const std::string notices = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(removed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(removed.begin(), removed.begin() + 3),
              (std::vector<std::string>{"identity-legacy.dpapi", "identity-next.dpapi", "identity.dpapi"}));
    auto second = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(second && *second);
    EXPECT_NE((*second)->host_id, (*first)->host_id);
    EXPECT_EQ((*second)->client_id, "client-5");
    EXPECT_NE(notices.find("{\"clientId\":\"client-5\",\"event\":\"enrolled\",\"hostId\":\"" + (*second)->host_id +
                           "\"}\n"),
              std::string::npos)
        << notices;
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

// On a TPM simulator: the registered identity is sealed into the TPM at start; once the TPM is
// cleared under it, the next start sets it aside after the lost-TPM series and registers this PC
// again as a replacement, which the server records.
TEST_F(DaemonRun, OnSwtpmAClearedTpmGivesARegistrationThatReplacesTheFormerHost) {
    test::Swtpm swtpm;
    tpm::TpmStore tpm_store(tpm::Config{swtpm.tcti()});
    RunSetup first = setup();
    first.protectors = &tpm_store;
    ASSERT_TRUE(run_until(
        [&] {
            if (problem() != kShareCode) return false;
            auto read = state::read_identity_file(storage(), state::kIdentityFile);
            return read && *read && (*read)->sealed.has_value();
        },
        std::move(first)));
    const auto before = development_hosts();
    ASSERT_EQ(before.size(), 1u);
    const std::string former = before[0].first;

    ASSERT_TRUE(swtpm.clear());
    *status_->lock() = HostStatus{};
    // The lost-TPM series runs on a clock that each wait moves forward by what it asked for.
    ManualClock clock;
    clock.set_system(std::chrono::system_clock::now());
    RunSetup second = setup();
    second.protectors = &tpm_store;
    second.times.clock = &clock;
    second.times.wait = [&clock](std::chrono::steady_clock::duration asked) {
        clock.advance(asked);
        return std::chrono::steady_clock::duration(1ms);
    };
    ASSERT_TRUE(run_until([&] { return problem() == kLostAfterTpmReset && development_hosts().size() == 2; },
                          std::move(second)));

    const auto after = development_hosts();
    ASSERT_EQ(after.size(), 2u);
    const auto replacement = std::ranges::find_if(after, [&](const auto& host) { return host.first != former; });
    ASSERT_NE(replacement, after.end());
    auto registration = server_->accounts().registration("development", replacement->first);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->replaces, former);
    auto saved = state::read_identity_file(storage(), state::kIdentityFile);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->host_id, replacement->first);
    EXPECT_EQ((*saved)->replaces, former);
}

// A hold nothing will release (its Maintenance service failed, or is gone) keeps the idle Host
// from its heartbeats only as long as an update can take: then it goes, with an event, and the
// heartbeats resume.
TEST_F(DaemonRun, AHoldLeftBehindStopsTheHeartbeatsOnlyAsLongAsAnUpdateCanTake) {
    ASSERT_TRUE(run_until(
        [&] { return !development_hosts().empty() && heartbeats(development_hosts()[0].first) >= 1; }, setup()));
    const std::string host = development_hosts()[0].first;
    ASSERT_TRUE(state::write_update_hold(storage().services, storage().dir, "4242", false));
    const std::size_t before = heartbeats(host);
    // Each wait moves the clock on by what it asked for.
    ManualClock clock;
    clock.set_system(std::chrono::system_clock::now());
    const auto start = clock.steady_now();
    // How long the hold was there is read as the clock moves, before each of its steps: the
    // polling below sees the clock only now and then, and would take the hold for gone early.
    std::atomic<std::chrono::steady_clock::rep> held_for{0};
    RunSetup s = setup();
    s.times.clock = &clock;
    s.times.wait = [&](std::chrono::steady_clock::duration asked) {
        if (*state::state_file_exists(storage(), state::kUpdateHoldFile))
            held_for = std::max(held_for.load(), (clock.steady_now() - start).count());
        clock.advance(asked);
        return std::chrono::steady_clock::duration(1ms);
    };
    bool beat_while_held = false;
    ASSERT_TRUE(run_until(
        [&] {
            const bool held = *state::state_file_exists(storage(), state::kUpdateHoldFile);
            if (held && heartbeats(host) > before) beat_while_held = true;
            return !held && heartbeats(host) >= before + 2;
        },
        std::move(s)));
    EXPECT_FALSE(beat_while_held);
    EXPECT_GE(std::chrono::steady_clock::duration(held_for.load()), maintenance::kLongestUpdateHold - daemon::kTick);
    EXPECT_NE(events().find("Velmora Host: an update hold that no update ended within 9 minutes was removed"),
              std::string::npos)
        << events();
}

TEST_F(DaemonRun, StartsTheInventoryTaskWhoseRecordOfThisMachineTheServerKeeps) {
    ASSERT_TRUE(stage_enrollment(std::string(64, 'c')));
    RunSetup s = setup();
    inventory::ReportParts parts;
    parts.check_updates = [] { return inventory::UpdateStatus{inventory::kStatusUnavailable, 1, std::nullopt, {}}; };
    s.steps.start_inventory = [&, parts](Daemon& d, async::CancellationToken token) {
        inventory_start(executor_, parts)(d, std::move(token));
    };
    std::string host;
    ASSERT_TRUE(run_until(
        [&] {
            if (host.empty()) {
                if (problem() != kReadyForSupport) return false;
                host = development_hosts().at(0).first;
            }
            auto records = server_->host_records("development", host);
            return records && !records->inventories.empty();
        },
        std::move(s)));
    auto records = server_->host_records("development", host);
    ASSERT_TRUE(records);
    const json::Value& kept = records->inventories.at(0);
    EXPECT_EQ(*kept.find("version"), json::Value(1));
    EXPECT_TRUE(kept.find("identityProtection") != nullptr);
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

// A grant the server lists for the enrolled Host, through the daemon's own checks to the person
// at the PC, who says No: the server hears one denial and no worker starts.
TEST_F(DaemonRun, AListedGrantDeclinedAtThePcIsDeniedOnceAndStartsNoWorker) {
    ASSERT_TRUE(stage_enrollment(std::string(64, 'c')));
    auto broker = std::make_shared<test::GatedBroker>();
    broker->always = os::kIdNo;
    bool workers_started = false;
    SessionRunGround ground;
    ground.prompts = broker;
    ground.pool = async::blocking_pool(pool_);
    ground.open_workers = [&](worker::SessionStart) -> asio::awaitable<Result<OpenedWorkers>> {
        workers_started = true;
        co_return fail("no workers in this test");
    };
    RunSetup s = setup();
    s.prompts = broker;
    s.session_start.run = [&](GrantedSession g) { return run_granted_session(std::move(g), ground); };
    s.session_start.interactive_target = [] { return Result<security::WindowsTarget>(security::WindowsTarget{2, "e-2"}); };
    auto viewer = transport::generate_static_keypair();
    ASSERT_TRUE(viewer);

    std::string host;
    const auto denials = [&] {
        std::vector<devserver::HostEvent> out;
        auto records = server_->host_records("development", host);
        if (records)
            for (const auto& e : records->events)
                if (e.session == "s-declined") out.push_back(e);
        return out;
    };
    ASSERT_TRUE(run_until(
        [&] {
            if (!host.empty()) return !denials().empty();
            auto loaded = identity::load_identity(storage(), protectors_);
            if (!loaded || !*loaded || (*loaded)->config.pending || problem() != kReadyForSupport) return false;
            const identity::Config& saved = (*loaded)->config;
            host = saved.host_id;
            return !list_grant(saved, "s-declined", viewer->public_key);
        },
        std::move(s)));
    const auto events = denials();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, "consent.denied");
    EXPECT_EQ(events[0].detail, kDeclined);
    for (const auto& e : events) EXPECT_NE(e.kind, "consent.accepted") << e.detail;
    EXPECT_FALSE(workers_started);
    const auto asked = broker->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, kSupportRequestTitle);
    EXPECT_EQ(asked[0].session, 2u);
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;

// A whole session through the daemon: the server lists a grant for the enrolled Host, the person
// at the PC says Yes, the session's worker starts as the session's user on an Xvfb of the test's,
// a Viewer over the server's relay gets "ready" and ends the session (or, with `stop_while_live`,
// the service stops once two heartbeat answers have listed the live session), and the server hears
// the consent, the start with the workers' readiness and the end, in that order, with no worker or
// leaf left behind and every reference the run took to the prompt broker let go once.
class DaemonRunThroughWorkers : public DaemonRun {
protected:
    void run_session(bool stop_while_live);
};

void DaemonRunThroughWorkers::run_session(bool stop_while_live) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a worker as the session's user needs root";
    if (auto probe = os::create_kill_on_close_job(); !probe)
        GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
    ASSERT_TRUE(stage_enrollment(std::string(64, 'd')));
    std::string display;
    auto x = testing::start_xvfb(dir_.path(), display, {"-br"}, "640x480x24");
    ASSERT_TRUE(x) << x.error().chain();
    const fs::path folder = worker::testing::workers_folder("vd-");
    ASSERT_TRUE(os::SessionTableProvider::write(folder / "sessions", {worker::testing::user_session(display, folder)}));
    ASSERT_TRUE(platform::FileDesktopSwitch::write(folder / "input-desktop", {"Default", display}));
    os::SessionTableProvider sessions(folder / "sessions");
    os::LaunchOptions launch;
    const worker::testing::SessionScope scope;
    ASSERT_EQ(scope.error(), "");
    launch.job_parent = scope.path();
    std::vector<pid_t> pids;
    std::vector<fs::path> leaves;
    asio::thread_pool worker_pool(2);
    worker::SessionGround workers;
    workers.start.sessions = &sessions;
    workers.start.pipe_folder = folder;
    workers.start.launch = worker::testing::test_worker_launcher(
        sessions, VELMORA_BINARY_DIR, folder, launch, [&](const os::LaunchedProcess& started) {
            pids.push_back(static_cast<pid_t>(started.pid));
            leaves.push_back(started.job->leaf());
        });
    workers.blocking = async::blocking_pool(worker_pool);

    auto broker = std::make_shared<test::GatedBroker>();
    broker->always = os::kIdYes;
    SessionRunGround ground;
    ground.prompts = broker;
    ground.pool = async::blocking_pool(pool_);
    ground.open_workers = session_workers_opener(workers);
    RunSetup s = setup();
    s.prompts = broker;
    s.session_start.run = [&](GrantedSession g) { return run_granted_session(std::move(g), ground); };
    s.session_start.interactive_target = [&] { return os::windows_target_of_session(sessions, 2); };
    auto viewer_keys = transport::generate_static_keypair();
    ASSERT_TRUE(viewer_keys);

    const std::string session = "s-through-workers";
    std::string host, host_key;
    std::atomic<bool> viewer_done{false};
    std::string viewer_error;  // once the Viewer has finished
    std::thread viewer_thread;
    std::string ready;
    bool viewer_started = false;
    // Two heartbeat answers list the live session, so that its upkeep runs, before the stop; true
    // once the Host has sent the heartbeat after the second, which it does only after handling it.
    int upkeeps_asked = 0;
    std::size_t beats_at = 0;
    const auto listed_live_twice = [&] {
        const std::size_t beats = heartbeats(host);
        if (upkeeps_asked > 0 && beats <= beats_at) return false;
        if (upkeeps_asked == 2) return true;
        beats_at = beats;
        ++upkeeps_asked;
        json::Object live{{"id", session}, {"state", "active"}};
        EXPECT_TRUE(server_->queue_heartbeat_members("development", host,
                                                     json::Object{{"sessions", json::Array{json::Value(live)}}}));
        EXPECT_TRUE(server_->wake_host("development", host));
        return false;
    };
    const auto session_events = [&] {
        std::vector<devserver::HostEvent> out;
        auto records = server_->host_records("development", host);
        if (records)
            for (const auto& e : records->events)
                if (e.session == session) out.push_back(e);
        return out;
    };
    const auto has = [](const std::vector<devserver::HostEvent>& events, std::string_view kind) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; });
    };
    const auto viewer = [&]() -> asio::awaitable<void> {
        transport::Environment env;
        auto joining = testing::TestViewer::join(server_->origin(), session, testing::viewer_headers(), *viewer_keys,
                                                 host_key, env);
        auto joined = co_await std::move(joining);
        if (!joined) {
            viewer_error = joined.error().chain();
            viewer_done = true;
            co_return;
        }
        testing::TestViewer& v = **joined;
        auto message = co_await v.message("ready");
        if (!message) {
            viewer_error = message.error().chain();
            viewer_done = true;
            co_return;
        }
        ready = json::to_text(*message);
        if (stop_while_live) {
            // Held open until the stopping Host closes it.
            while (co_await v.receive()) {
            }
            viewer_done = true;
            co_return;
        }
        const session::Command end = session::Command::End{};  // the send keeps a reference
        auto ending = v.send(end);
        if (auto sent = co_await std::move(ending); sent)
            while (co_await v.receive()) {
            }
        viewer_done = true;
    };
    Status ran = fail("the run did not start");
    try {
        ran = run_until(
            [&] {
                if (!host.empty()) {
                    const auto events = session_events();
                    if (!viewer_started && has(events, "consent.accepted")) {
                        viewer_started = true;
                        viewer_thread = std::thread([&] {
                            testing::Runtime own;
                            try {
                                own.run(
                                    [&]() -> asio::awaitable<int> {
                                        co_await viewer();
                                        co_return 0;
                                    }(),
                                    40s);
                            } catch (const std::exception& e) {
                                viewer_error = e.what();
                            }
                        });
                    }
                    if (stop_while_live && !ready.empty()) return listed_live_twice();
                    return viewer_done && (has(events, "session.ended") || has(events, "session.interrupted") ||
                                            has(events, "consent.denied"));
                }
                auto loaded = identity::load_identity(storage(), protectors_);
                if (!loaded || !*loaded || (*loaded)->config.pending || problem() != kReadyForSupport) return false;
                const identity::Config& saved = (*loaded)->config;
                host = saved.host_id;
                host_key = saved.public_key;
                return !list_grant(saved, session, viewer_keys->public_key);
            },
            std::move(s));
    } catch (const std::exception& e) {
        ran = fail(e.what());
    }
    if (viewer_thread.joinable()) viewer_thread.join();
    std::string listed;
    for (const auto& e : session_events()) listed += e.kind + " (" + e.detail + ")\n";
    ASSERT_TRUE(ran) << ran.error().chain() << "\nthe Viewer: " << viewer_error << "\n" << listed << events();
    EXPECT_TRUE(viewer_done) << "the Viewer never ran";
    EXPECT_EQ(viewer_error, "");
    EXPECT_NE(ready.find(R"("width":640)"), std::string::npos) << ready;
    std::vector<std::string> kinds;
    std::string started_detail;
    for (const auto& e : session_events()) {
        kinds.push_back(e.kind);
        if (e.kind == "session.started") started_detail = e.detail;
    }
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "consent.accepted");
    EXPECT_EQ(session_events().front().detail, "Approved permissions: 3");
    EXPECT_EQ(kinds.back(), stop_while_live ? "session.interrupted" : "session.ended");
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session.started"), kinds.end());
    EXPECT_NE(started_detail.find("workers ready in"), std::string::npos) << started_detail;
    EXPECT_EQ(pids.size(), 1u) << "a user's session has its main worker only";
    for (const pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " still runs";
    for (const fs::path& leaf : leaves) EXPECT_FALSE(fs::exists(leaf)) << leaf;
    // The run let go of every copy it took of the broker, once each.
    EXPECT_EQ(broker.use_count(), 2) << "held by this test and the session ground only";
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(DaemonRunThroughWorkers, AListedGrantAcceptedAtThePcRunsOverTheSessionsWorkerToItsEnd) {
    run_session(false);
}

TEST_F(DaemonRunThroughWorkers, AStopWhileTheSessionIsLiveEndsItAndItsWorkerWithNothingLeft) {
    run_session(true);
}

}  // namespace
}  // namespace velmora::daemon

namespace velmora::daemon {
namespace {

// A rename order the server signs for the enrolled Host, through the daemon's heartbeat answer to
// a fake hostnamed: the PC offers "rename", takes the order and the server hears its completion.
TEST_F(DaemonRun, ARenameOrderOfTheServerRenamesThroughHostnamedAndIsCompleted) {
    ASSERT_TRUE(stage_enrollment(std::string(64, 'd')));
    test::TempDir bus_dir;
    auto fake = testing::FakeNaming::start(bus_dir.path(), testing::FakeRealmd::listing, "");
    ASSERT_TRUE(fake) << fake.error().chain();
    RunSetup s = setup();
    s.renames = RenameSetup{std::make_shared<os::RealmNaming>((*fake)->bus_address(), bus_dir.path() / "sssd.conf"),
                            nullptr, {}};
    std::string host;
    const std::string id(32, 'e');
    ASSERT_TRUE(run_until(
        [&] {
            if (host.empty()) {
                if (problem() != kReadyForSupport) return false;
                auto saved = state::read_identity_file(storage(), state::kIdentityFile);
                if (!saved || !*saved) return false;
                host = (*saved)->host_id;
                const auto now = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
                const json::Object order{{"version", 1},
                                         {"purpose", "olvenar-rename"},
                                         {"id", id},
                                         {"tenantId", "development"},
                                         {"clientId", (*saved)->client_id},
                                         {"hostId", host},
                                         {"hostKey", (*saved)->public_key},
                                         {"platform", "windows"},
                                         {"name", "FRONT-DESK-2"},
                                         {"policyVersion", 1},
                                         {"expiresAt", now + 120},
                                         {"requestedBy", "Ann Example"}};
                EXPECT_TRUE(server_->offer_rename_order("development", host, json::Value(order)));
                EXPECT_TRUE(server_->wake_host("development", host));
            }
            auto reports = server_->work_reports("development", host);
            return reports && reports->size() >= 2;
        },
        std::move(s)));
    auto reports = server_->work_reports("development", host);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 2u);
    EXPECT_EQ((*reports)[0].kind + " " + (*reports)[0].step, "renames accept");
    EXPECT_EQ(json::to_text((*reports)[1].body),
              R"({"completed":true,"detail":"Windows uses the new name from the next restart"})");
    EXPECT_EQ((*fake)->static_names(), std::vector<std::string>{"FRONT-DESK-2"});
    auto records = server_->host_records("development", host);
    ASSERT_TRUE(records && !records->heartbeats.empty());
    const std::string capabilities = json::to_text(*records->heartbeats.back().find("capabilities"));
    EXPECT_NE(capabilities.find("\"rename\""), std::string::npos) << capabilities;
    EXPECT_EQ(capabilities.find("domainJoined"), std::string::npos) << capabilities;
}

}  // namespace
}  // namespace velmora::daemon
