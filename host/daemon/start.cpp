#include "host/daemon/start.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/session/clock.hpp"
#include "engine/transport/origin.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/daemon/main_loop.hpp"
#include "host/daemon/registration.hpp"
#include "host/embedded/config.hpp"
#include "host/embedded/notice.hpp"
#include "host/identity/protection.hpp"
#include "host/maintenance/swap_resume.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"

namespace velmora::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The load without a TPM recovery: any failure ends the run.
IdentityLoad plain_load(const state::HostStorage& storage, identity::ProtectorStore& store) {
    auto loaded = identity::load_identity(storage, store);
    if (!loaded) return std::move(loaded.error());
    if (!*loaded) return NoIdentity{};
    return LoadedIdentity{std::move((*loaded)->config), (*loaded)->software_only};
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
    identity::ProtectorStore& protectors = *setup.protectors;

    // 3: an embedded Host with an enrolment enrols afresh on every start.
    const embedded::Embedded* embedded_config = setup.embedded != nullptr ? setup.embedded : embedded::configured();
    const bool embedded = embedded_config != nullptr;
    if (embedded && embedded_config->enrollment) {
        for (std::string_view name : {state::kIdentityLegacyFile, state::kIdentityNextFile, state::kIdentityFile})
            if (auto r = state::remove_state_file(storage, name); !r) co_return r;
    }

    // 4, 5: repairs, each written to the event log when it fails.
    const auto log_event = [&](std::string text) {
        if (setup.log != nullptr) (void)audit::report_event(*setup.log, text);
    };
    if (!embedded) {
        if (setup.resume_safe_mode) {
            auto job = setup.resume_safe_mode;
            if (auto r = co_await on_pool(setup.pool, [job, &storage] { return job(storage); }); !r)
                log_event("Safe mode: " + r.error().chain());
        }
        auto swap = co_await on_pool(setup.pool, [&storage] { return maintenance::resume_maintenance_swap(storage); });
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
        IdentityLoad load = setup.steps.load_identity ? setup.steps.load_identity(storage, retry, status)
                                                      : plain_load(storage, protectors);
        bool retried = false;
        if (auto* loaded = std::get_if<LoadedIdentity>(&load)) {
            identity = std::move(*loaded);
        } else if (std::holds_alternative<NoIdentity>(load)) {
            AttemptContext context{storage, *client, status, retry, setup.log, embedded_config, setup.embedded_name,
                                   setup.support_target, times.clock};
            AttemptEnd end = co_await enroll_or_register(context);
            if (auto* config = std::get_if<identity::Config>(&end))
                identity = LoadedIdentity{std::move(*config), true};
            else if (auto* error = std::get_if<Error>(&end))
                co_return std::unexpected(std::move(*error));
            else
                retried = true;
        } else if (std::holds_alternative<RetryLoad>(load)) {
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
    d.steps = std::move(setup.steps);
    d.handlers = std::move(setup.handlers);
    if (!d.steps.save_identity)
        d.steps.save_identity = [](Daemon& daemon) { return identity::save_state(*daemon.storage, daemon.config); };

    if (!d.steps.send_heartbeat && setup.settings != nullptr) {
        d.steps.send_heartbeat = [settings = setup.settings,
                                  listing = setup.sessions](Daemon& daemon) -> asio::awaitable<ApiResult<json::Value>> {
            const HeartbeatFacts facts = heartbeat_facts(daemon.config, daemon.embedded, *settings, false, {});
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
        d.tpm_retry_at = identity::protect_with_tpm(storage, d.config, d.software_protected, protectors);

    // 12: a staged rotation.
    if (auto next = identity::load_next_identity(storage, protectors); next)
        d.pending_rotation = std::move(*next);
    else
        set_problem(status, std::string(kPendingKeyUnreadable) + next.error().chain());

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
    d.identity_watch.emplace(identity_snapshot(d.config));
    *d.protector_kind->lock() = d.software_protected ? "software" : "tpm";
    if (d.steps.start_crash_upload) d.steps.start_crash_upload(d);
    const async::CancellationToken child = cancel.child();
    if (d.steps.start_inventory) d.steps.start_inventory(d, child);
    d.replay_guard.emplace(d.config.tenant_id, d.config.host_id, d.config.client_id, d.config.public_key);
    d.replay_guard->raise_watermark(d.config.grant_watermark);
    d.paused = d.config.locally_paused;
    d.next_maintenance = now + kFirstMaintenance;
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
    d.maintenance_task.reset();
    co_return result;
}

}  // namespace velmora::daemon
