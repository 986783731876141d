#include "host/daemon/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/session/clock.hpp"
#include "engine/transport/origin.hpp"
#include "host/daemon/crash_upload.hpp"
#include "host/daemon/enrollment_offers.hpp"
#include "host/daemon/enrollment_receipts.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/daemon/key_rotation.hpp"
#include "host/daemon/live_upkeep.hpp"
#include "host/daemon/local_controls.hpp"
#include "host/daemon/command_intake.hpp"
#include "host/daemon/script_jobs.hpp"
#include "host/daemon/session_requests.hpp"
#include "host/daemon/wake_requests.hpp"
#include "host/daemon/watcher_admission.hpp"
#include "host/daemon/main_loop.hpp"
#include "host/daemon/registration.hpp"
#include "engine/crash_report/os_reports.hpp"
#include "host/embedded/config.hpp"
#include "host/manage/rename.hpp"
#include "host/embedded/notices.hpp"
#include "host/embedded/session_box.hpp"
#include "host/identity/protection.hpp"
#include "host/maintenance/maintenance_copy.hpp"
#include "host/state/state_files.hpp"
#include "host/status/server.hpp"
#include "platform/os/account.hpp"

namespace velmora::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The load with its TPM recovery; an error other than the TPM's ends the run.
IdentityLoad recovering_load(const state::HostStorage& storage, identity::ProtectorStore& store, StartRetry& retry,
                             StatusRecord& status, const EventWriter& write_event, const Clock& clock) {
    auto loaded = load_or_recover(storage, store, retry.recovery, status, write_event, clock);
    if (!loaded) return std::move(loaded.error());
    if (auto* found = std::get_if<identity::Loaded>(&*loaded))
        return LoadedIdentity{std::move(found->config), found->software_only};
    if (auto* wait = std::get_if<RetryLoad>(&*loaded)) return *wait;
    return NoIdentity{};
}

KeyServices key_services(Daemon& d) {
    return KeyServices{*d.storage, *d.protectors, d.client, *d.log, *d.times.clock};
}
KeyFields key_fields(Daemon& d) {
    return KeyFields{d.config,           d.software_protected, d.tpm_retry_at,     d.pending_rotation,
                     d.next_key_check,   *d.replay_guard,      *d.protector_kind, *d.status};
}
std::optional<LiveSessionFacts> live_facts(const Daemon& d) {
    return d.session ? std::optional(session_facts(*d.session)) : std::nullopt;
}
const LiveSessionFacts* or_null(const std::optional<LiveSessionFacts>& facts) { return facts ? &*facts : nullptr; }
bool enrollment_running(const Daemon& d) { return d.enrollment_task && !d.enrollment_task->finished(); }
// No session and no enrolment prompt: the Host may be updated or its Maintenance copy refreshed.
bool idle(const Daemon& d) { return !d.session && !enrollment_running(d); }

// The key half's, the status publication's, the housekeeping's and the local requests' steps,
// for every entry the setup left empty.
// An embedded Host's session box may be started, and reported, only while it is verified and the
// embedded status pipe it talks to is served.
bool session_box_usable() { return embedded::session_box_verified() && status::embedded_status_served(); }

void fill_default_steps(PassSteps& s, AnswerHandlers& h, const RunSetup& setup) {
    if (!s.publish_identity) s.publish_identity = [](Daemon& d) { d.identity_watch->publish(d.config); };
    if (!s.publish_status)
        s.publish_status = [](Daemon& d) {
            publish_status(*d.status, d.config, or_null(live_facts(d)), session::unix_now(*d.times.clock));
            auto status = d.status->lock();
            status->chat = d.chat;
            status->activity = d.session ? d.session->control->activity : nullptr;
        };
    if (!s.keep_session_bars && setup.session_bars != nullptr)
        s.keep_session_bars = [](Daemon& d) {
            // The installed Host always starts the bar of a running session; only an embedded
            // Host's waits for its session box.
            keep_session_bars(d.session_bars, or_null(live_facts(d)), !d.embedded || session_box_usable(),
                              *d.session_bar_starter, d.times.now());
        };
    if (!s.announce_session)
        s.announce_session = [](Daemon& d) {
            announce_session(d.announced_session, or_null(live_facts(d)), session_box_usable(),
                             [](const json::Value& notice) { embedded::notify_parent(notice); });
        };
    if (!s.drop_finished_maintenance)
        s.drop_finished_maintenance = [](Daemon& d) { (void)maintenance_running(d.maintenance); };
    if (!s.check_update_hold)
        s.check_update_hold = [](Daemon& d) {
            return check_update_hold(*d.storage, idle(d), *d.status, d.hold_seen, d.times.now(), d.log);
        };
    if (!s.refresh_maintenance_copy && setup.pool)
        s.refresh_maintenance_copy = [](Daemon& d) {
            (void)refresh_maintenance_copy(d.maintenance, d.safe_mode_boot, idle(d), d.times.now(), d.pool,
                                           *d.storage);
        };
    if (!s.check_tpm_protection)
        s.check_tpm_protection = [](Daemon& d) { check_tpm_protection(key_services(d), key_fields(d)); };
    if (!s.check_pending_rotation)
        s.check_pending_rotation = [](Daemon& d) -> asio::awaitable<void> {
            co_await check_pending_rotation(key_services(d), key_fields(d));
        };
    if (!h.enrollment)
        h.enrollment = [](Daemon& d, const json::Value* enrollment) -> asio::awaitable<Status> {
            co_return co_await advance_enrollment(d, enrollment);
        };
    if (!h.jobs)
        h.jobs = [](Daemon& d, const json::Value* jobs) -> asio::awaitable<Status> {
            co_return co_await handle_script_jobs(d, jobs);
        };
    if (!h.commands)
        h.commands = [](Daemon& d, std::vector<std::string> offers,
                        std::set<std::string>& ids) -> asio::awaitable<Status> {
            co_return co_await take_command_offers(d, std::move(offers), ids);
        };
    if (!h.cancel_runs) h.cancel_runs = cancel_command_runs;
    if (!h.deferred_offer_texts)
        h.deferred_offer_texts = [](Daemon& d) { return commands::deferred_offer_texts(d.kept_offers); };
    if (!h.wakes)
        h.wakes = [send = wake_sender()](Daemon& d, const json::Value* wakes) -> asio::awaitable<Status> {
            handle_wake_requests(d, wakes, send);
            co_return Status{};
        };
    if (!h.power && setup.power_requests)
        h.power = [start = power_request_starter(setup.power_requests)](
                      Daemon& d, const json::Value* list) -> asio::awaitable<Status> {
            co_return co_await handle_power_requests(d, list, start);
        };
    if (!h.actions && setup.host_actions)
        h.actions = [actions = *setup.host_actions](Daemon& d, const json::Value* list) -> asio::awaitable<Status> {
            co_return co_await handle_host_actions(d, list, actions);
        };
    if (!h.renames && setup.renames)
        h.renames = [renames = *setup.renames](Daemon& d, const json::Value* list) -> asio::awaitable<Status> {
            co_return co_await handle_renames(d, list, renames);
        };
    if (!h.power_jobs && setup.power_jobs) {
        PowerJobSetup jobs = *setup.power_jobs;
        if (!jobs.prompts) jobs.prompts = setup.prompts;
        h.power_jobs = [start = power_job_starter(std::move(jobs))](Daemon& d,
                                                                  const json::Value* list) -> asio::awaitable<Status> {
            co_return co_await handle_power_jobs(d, list, start);
        };
    }
    if (!h.key_rotation)
        h.key_rotation = [](Daemon& d, const json::Value* answer) -> asio::awaitable<Status> {
            if (answer == nullptr) co_return Status{};
            const RotationGate gate{d.session.has_value(), enrollment_running(d), maintenance_running(d.maintenance)};
            co_await rotate_host_key(key_services(d), key_fields(d), d.next_rotation_try, *answer, gate);
            co_return Status{};
        };
    const auto saver = [](Daemon& d) -> StateSaver {
        return [&d](const identity::Config& config) { return identity::save_state(*d.storage, config); };
    };
    if (!s.refresh_code && setup.target_check)
        s.refresh_code = [saver, check = setup.target_check](Daemon& d, RefreshCode r) -> asio::awaitable<Status> {
            co_await refresh_support_code(r.target, d.config, d.session.has_value(), d.embedded, d.client, check,
                                          saver(d), *d.status, *d.times.clock);
            co_return Status{};
        };
    if (!s.pause)
        s.pause = [](Daemon& d, Pause r) -> asio::awaitable<Status> { co_return pause_remote_access(d, r.requester); };
    if (!s.resume)
        s.resume = [](Daemon& d, Resume r) -> asio::awaitable<Status> {
            co_return resume_remote_access(d, r.requester);
        };
    if (!s.end_session)
        s.end_session = [](Daemon& d, EndSession r) -> asio::awaitable<Status> {
            end_session_on_request(d, r.requester, r.session_id);
            co_return Status{};
        };
    if (!s.reap_finished_tasks)
        s.reap_finished_tasks = [](Daemon& d) -> asio::awaitable<void> {
            reap_session(d);
            reap_enrollment_prompt(d);
            co_return;
        };
    if (!h.session_requests && setup.session_start.run) {
        const auto post_event = [](Daemon& d, std::string id, std::string kind,
                                   std::string detail) -> asio::awaitable<void> {
            (void)co_await post_session_event(*d.log, d.config, d.client, id, kind, detail);
        };
        SessionStartSteps start = setup.session_start;
        if (!start.post_event) start.post_event = post_event;
        if (!start.poster)
            start.poster = [](Daemon& d, std::string id) {
                return session_event_poster(*d.log, d.config, d.client, std::move(id));
            };
        if (!start.check_target) start.check_target = setup.target_check;
        SessionRequestSteps requests;
        requests.post_event = post_event;
        requests.start_session = [start](Daemon& d, security::Grant g, bool password) -> asio::awaitable<Status> {
            co_return co_await start_granted_session(d, std::move(g), password, start);
        };
        if (setup.target_check) {
            requests.target_invalid = [check = setup.target_check](const std::optional<security::WindowsTarget>& t) {
                return !t || !check(*t);
            };
            requests.request_code = [saver, check = setup.target_check](
                                        Daemon& d, security::WindowsTarget t) -> asio::awaitable<ApiResult<void>> {
                co_return co_await request_support_code(std::move(t), d.config, d.client, check, saver(d),
                                                        *d.times.clock);
            };
        }
        if (setup.support_target)
            requests.interactive_target = [find = setup.support_target]() -> Result<security::WindowsTarget> {
                if (auto t = find()) return *t;
                return fail("No interactive Windows session available");
            };
        h.session_requests = [requests](Daemon& d, const json::Value* sessions) -> asio::awaitable<Status> {
            if (sessions == nullptr) co_return Status{};
            co_return co_await handle_session_requests(d, *sessions, requests);
        };
    }
    if (!h.enrollment_offer)
        h.enrollment_offer = [prompts = setup.prompts](Daemon& d,
                                                       const json::Value* enrollment) -> asio::awaitable<Status> {
            EnrollmentPromptSetup offer_setup;
            offer_setup.prompts = prompts;
            co_return co_await consider_enrollment_offer(d, enrollment, std::move(offer_setup));
        };
    if (!h.session_upkeep)
        h.session_upkeep = [check = setup.target_check, prompts = setup.prompts](
                               Daemon& d, const json::Value* sessions) -> asio::awaitable<Status> {
            if (sessions == nullptr) co_return Status{};
            // Not awaited inside the capture list: g++ 12 then destroys the closure's copy of
            // `prompts` twice, and each pass would drop one reference more than it took.
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            UpkeepSteps upkeep;
            upkeep.check_target = check;
            upkeep.start_watcher = [ex, prompts](Daemon& d, std::string, Result<security::Grant> verified) {
                const LiveSession& live = *d.session;
                WatcherAdmission a;
                a.verified = std::move(verified);
                a.post = session_event_poster(*d.log, d.config, d.client, live.id);
                static_cast<PromptPlace&>(a) = prompt_place(d, live, prompts);
                a.clock = d.times.clock;
                // Detached: the loop keeps no handle of a watcher's task.
                (void)TaskHandle::spawn(ex, admit_watcher(std::move(a)));
            };
            keep_live_session(d, *sessions, upkeep);
            co_return Status{};
        };
    if (!s.set_pc_password && setup.pool)
        s.set_pc_password = [saver](Daemon& d, SetPcPassword r) -> asio::awaitable<Status> {
            co_await set_pc_password(std::move(r), d.config, d.lockout, d.embedded, d.pool, *d.log, saver(d));
            co_return Status{};
        };
}

// A job of the blocking pool, or at once without one.
asio::awaitable<Status> on_pool(const async::BlockingPool& pool, std::function<Status()> job) {
    if (!pool) co_return job();
    try {
        co_return co_await async::run_blocking(pool, std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
}

}  // namespace

asio::awaitable<Status> run(SharedStatus status, async::Receiver<LocalRequest> requests,
                            async::CancellationToken cancel, RunSetup setup) {
    auto ex = co_await asio::this_coro::executor;
    const DaemonTimes times = setup.times;

    // 1, 2: the account and the storage.
    if (auto r = setup.require_local_system ? setup.require_local_system() : os::require_local_system(); !r)
        co_return r;
    auto opened = state::open_host_storage_for_service(setup.services);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const state::HostStorage storage = std::move(*opened);
    if (setup.protectors == nullptr) co_return fail("No key protector store");
    if (setup.log == nullptr) co_return fail("No event log");
    identity::ProtectorStore& protectors = *setup.protectors;

    // 3: an embedded Host with an enrolment enrols afresh on every start.
    const embedded::Embedded* embedded_config = setup.embedded != nullptr ? setup.embedded : embedded::configured();
    const bool embedded = embedded_config != nullptr;
    if (embedded && embedded_config->enrollment) {
        for (std::string_view name : {state::kIdentityLegacyFile, state::kIdentityNextFile, state::kIdentityFile})
            if (auto r = state::remove_state_file(storage, name); !r) co_return r;
    }

    // 4, 5: repairs, each written to the event log when it fails.
    const auto log_event = [&](std::string_view text) {
        (void)audit::report_event(*setup.log, text);
    };
    if (!embedded) {
        if (setup.resume_safe_mode) {
            auto job = setup.resume_safe_mode;
            if (auto r = co_await on_pool(setup.pool, [job, &storage] { return job(storage); }); !r)
                log_event("Safe mode: " + r.error().chain());
        }
        auto swap = co_await on_pool(setup.pool, [&storage] { return maintenance::resume_maintenance_swap(storage, maintenance::host_swap_parts()); });
        if (!swap) log_event("Maintenance recovery: " + swap.error().chain());
    }

    // 6: the daemon's client.
    auto client = build_api_client(kApiRequestLimit, setup.env);
    if (!client) co_return std::unexpected(std::move(client.error()));

    // 7, 8: the attempt loop.
    StartRetry retry;
    std::optional<LoadedIdentity> identity;
    asio::steady_timer timer(ex);
    while (!identity) {
        retry.retry_delay = std::chrono::seconds(15);
        IdentityLoad load = setup.steps.load_identity
                                ? setup.steps.load_identity(storage, retry, *status)
                                : recovering_load(storage, protectors, retry, *status, log_event, *times.clock);
        bool retried = false;
        if (auto* loaded = std::get_if<LoadedIdentity>(&load)) {
            identity = std::move(*loaded);
        } else if (std::holds_alternative<NoIdentity>(load)) {
            // The embedded configuration's PC name unless the setup names one.
            const std::optional<std::string> name =
                setup.embedded_name || embedded_config == nullptr ? setup.embedded_name : embedded_config->name;
            AttemptContext context{storage, *client, status, retry, setup.log, embedded_config, name,
                                   setup.support_target, times.clock};
            AttemptEnd end = co_await enroll_or_register(context);
            if (auto* config = std::get_if<identity::Config>(&end))
                identity = LoadedIdentity{std::move(*config), true};
            else if (auto* error = std::get_if<Error>(&end))
                co_return std::unexpected(std::move(*error));
            else
                retried = true;
        } else if (auto* wait = std::get_if<RetryLoad>(&load)) {
            retry.retry_delay = wait->delay;
            retried = true;
        } else {
            co_return std::unexpected(std::move(std::get<Error>(load)));
        }
        if (retried) {
            timer.expires_after(times.wait(retry.retry_delay));
            auto woke = co_await (cancel.wait() || timer.async_wait(asio::use_awaitable));
            if (woke.index() == 0) co_return Status{};
        }
    }

    // 9: the identity's leftovers and its origin.
    if (auto r = state::remove_state_file(storage, state::kIdentityReplacedFile); !r) co_return r;
    if (auto r = transport::parse_server_origin(identity->config.server); !r)
        co_return std::unexpected(std::move(r.error()));

    Daemon d;
    d.config = std::move(identity->config);
    d.software_protected = identity->software_protected;
    d.storage = &storage;
    d.times = times;
    d.log = setup.log;
    d.protectors = setup.protectors;
    d.pool = setup.pool;
    d.session_bar_starter = setup.session_bars;
    d.steps = std::move(setup.steps);
    d.handlers = std::move(setup.handlers);
    fill_default_steps(d.steps, d.handlers, setup);
    if (!d.steps.start_crash_upload)
        d.steps.start_crash_upload = [ex](Daemon& live) {
            CrashUploadSetup crash;
            crash.folder = state::crash_reports_dir();
            crash.keys = live.storage->services.keys;
            crash.pool = live.pool;
            crash.wer_roots = crash_report::wer_report_dirs();
            if (crash.keys != nullptr)
                crash.service_events = [keys = crash.keys](const std::filesystem::path& folder) {
                    record_service_stops(*keys, folder);
                };
            CrashUploadIdentity identity{live.config.server, live.config.tenant_id, live.config.host_id, live.config.credential};
            // Detached: the loop keeps no handle of it.
            (void)TaskHandle::spawn(ex, upload_crash_reports(std::move(identity), live.client, std::move(crash)));
        };
    if (!d.steps.save_identity)
        d.steps.save_identity = [](Daemon& daemon) { return identity::save_state(*daemon.storage, daemon.config); };
    if (!d.steps.run_command && setup.commands)
        d.steps.run_command = [ex, ground = setup.commands](Daemon& live, commands::VerifiedCommand command,
                                                            commands::RegisteredRun run) {
            // Not awaited: the run releases itself in the registry as it ends.
            asio::co_spawn(ex,
                           commands::run_command_task(live.config.host_id, std::move(command),
                                                      HostApi::of(live.config, live.client), std::move(run), ground),
                           asio::detached);
        };

    if (!d.steps.send_heartbeat && setup.settings != nullptr) {
        std::shared_ptr<os::ComputerNaming> naming = setup.renames ? setup.renames->naming : nullptr;
        // The processor's use is measured between two heartbeats, so the previous counters stay.
        d.steps.send_heartbeat = [settings = setup.settings, listing = setup.sessions, naming,
                                  previous = std::optional<os::LoadSample>()](
                                     Daemon& daemon) mutable -> asio::awaitable<ApiResult<json::Value>> {
            HeartbeatFacts facts =
                heartbeat_facts(daemon.config, daemon.embedded, *settings, false, os::sample_system_load(previous));
            if (naming) facts.host_actions = manage::host_actions(daemon.embedded, *naming);
            co_return co_await send_heartbeat(daemon.config, daemon.client, facts, listing);
        };
    }

    // 10: a key time for an identity without one.
    if (!d.config.key_created_at && !d.config.key_rotated_at) {
        d.config.key_created_at = session::unix_now(*times.clock);
        if (auto r = d.steps.save_identity(d); !r) co_return r;
    }

    // 11: the TPM.
    if (d.software_protected)
        d.tpm_retry_at = identity::protect_with_tpm(storage, d.config, d.software_protected, protectors, true);

    // 12: a staged rotation.
    if (auto next = identity::load_next_identity(storage, protectors); next)
        d.pending_rotation = std::move(*next);
    else
        set_problem(*status, std::string(kPendingKeyUnreadable) + next.error().chain());

    // 13: the checks of the key are due at once.
    const auto now = times.now();
    d.next_key_check = now;
    d.next_rotation_try = now;
    if (embedded)
        embedded::notify_parent(
            json::Object{{"event", "enrolled"}, {"hostId", d.config.host_id}, {"clientId", d.config.client_id}});

    // 14: the record and the background tasks.
    d.status = status;
    d.requests.emplace(std::move(requests));
    d.cancel = cancel;
    d.embedded = embedded;
    d.client = *client;
    d.host_api = HostApi::of(d.config, *client);
    d.identity_watch.emplace(d.config);
    {
        auto kind = d.protector_kind->lock();
        kind->kind = d.software_protected ? "software" : "tpm";
        kind->key_rotated_at = d.config.key_rotated_at;
    }
    if (d.steps.start_crash_upload) d.steps.start_crash_upload(d);
    const async::CancellationToken child = cancel.child();
    if (d.steps.start_inventory) d.steps.start_inventory(d, child);
    d.replay_guard.emplace(d.config.tenant_id, d.config.host_id, d.config.client_id, d.config.public_key);
    d.replay_guard->raise_watermark(d.config.grant_watermark);
    d.paused = d.config.locally_paused;
    d.maintenance.next = now + kFirstMaintenance;
    d.safe_mode_boot = setup.is_safe_mode_boot && setup.is_safe_mode_boot();
    d.next_tick = now;
    TaskHandle long_poll_task =
        TaskHandle::spawn(ex, long_poll(d.identity_watch->subscribe(), d.poll_wake, d.poll_online, cancel,
                                        setup.long_poll));

    // 15: the loop.
    Status result = co_await main_loop(d);

    // 16: shutdown. The long poll is cut off where it is; it ends at once.
    child.cancel();
    long_poll_task.abort();
    co_await long_poll_task.join();
    if (d.session) {
        d.session->control->cancel.cancel();
        co_await d.session->task.join();
    }
    if (d.enrollment_task) co_await d.enrollment_task->join();
    d.maintenance.running.reset();
    co_return result;
}

}  // namespace velmora::daemon
