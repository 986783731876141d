#include "desktop/pellwin/host_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <tuple>

#include "engine/core/base64.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/session/clock.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

// What a task that only talks to the server as the Host takes: no keys.
runtime::HostConfig server_fields(const security::HostConfig& c) {
    return runtime::HostConfig{c.server, c.tenant_id, c.host_id, c.credential};
}

// The person at the PC ended run-once support. A session whose technician may still be resuming
// it (it dropped) or whose end the server missed (it could not be reached then) is told as
// ended once the server can be reached, within the time a resume would have had.
void tell_unheard_end(HostRunServices& services, HostRun& run) {
    const std::uint64_t now = session::unix_now(*services.host->clock);
    std::optional<std::string> unheard;
    std::uint64_t until = grants::saturating_add(now, kDroppedWithConsentSeconds);
    if (run.current) {
        const bool dropped = run.current->result->lock()->has_value();
        if (dropped || !*run.current->end_heard) unheard = run.current->id;
    } else if (run.dropped && run.last_consent && run.last_consent->session_id == run.dropped->id) {
        unheard = run.dropped->id;
        until = run.dropped->deadline;
    }
    if (!unheard) return;
    security::HostConfig config = run.config;
    config.private_key.wipe();
    services.tell_end(std::move(config), std::move(*unheard), until);
}

}  // namespace

bool restore_record_text(std::string_view text, grants::ReplayGuard& guard, std::uint64_t now) {
    auto record = grants::parse_replay_record(text);
    if (!record || record->version != grants::kReplayRecordVersion) {
        guard.raise_watermark(grants::saturating_add(now, grants::kRestartMargin));
        return true;
    }
    // A record left by an earlier enrolment of this PC says nothing about this identity's grants.
    if (record->host_id != guard.host_id() || record->host_key != guard.host_key()) return false;
    // Of more live grants than the guard holds, the latest-expiring are kept: a grant left out
    // could be presented again until it expires, so the soonest to expire are the ones to drop.
    std::vector<grants::UsedGrant>& used = record->used;
    const std::uint64_t floor = std::max(guard.watermark(), record->watermark);
    std::erase_if(used, [&](const grants::UsedGrant& g) { return g.expiry <= floor; });
    if (used.size() > grants::kReplayCapacity) {
        std::sort(used.begin(), used.end(), [](const grants::UsedGrant& a, const grants::UsedGrant& b) {
            return std::tie(a.expiry, a.session_id) < std::tie(b.expiry, b.session_id);
        });
        used.erase(used.begin(), used.end() - static_cast<std::ptrdiff_t>(grants::kReplayCapacity));
    }
    guard.restore(record->watermark, used);
    return false;
}

bool restore_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, grants::ReplayGuard& guard,
                         std::uint64_t now) {
    auto sealed = read_whole_file(path);
    auto plain = sealed ? secure_store::unprotect(keys, sealed->span()) : Result<SecretBytes>(fail(sealed.error()));
    if (!plain) {
        guard.raise_watermark(grants::saturating_add(now, grants::kRestartMargin));
        return true;
    }
    return restore_record_text(plain->view(), guard, now);
}

boost::asio::awaitable<Status> run_host(HostRunServices& services, security::HostConfig config,
                                        std::shared_ptr<HostApp> app, async::CancellationToken stop) {
    HostServices& host = *services.host;
    auto key = base64::decode(config.private_key.view());
    if (!key) co_return fail(key.error().message());
    SecretBytes private_key{std::span<const std::uint8_t>(*key)};
    secure_wipe(key->data(), key->capacity());

    HostRun run{std::move(config),
                std::move(app),
                stop,
                transport::StaticKeyPair{std::move(private_key), {}},
                grants::ReplayGuard("", "", "", ""),
                std::nullopt,
                nullptr,
                std::nullopt};
    run.keys.public_key = run.config.public_key;
    run.guard = grants::ReplayGuard(run.config.tenant_id, run.config.host_id, run.config.client_id, run.config.public_key);
    if (!run.config.pellwin) {
        if (auto folder = host.data_folder()) run.used_grants = *folder / grants::kUsedGrantFileName;
    }
    if (run.used_grants) {
        const std::uint64_t now = session::unix_now(*host.clock);
        if (restore_used_grants(*host.keys, *run.used_grants, run.guard, now) && run.app)
            run.app->emit_all(std::string(kHostEvent), json::Object{{"type", "rejected"},
                                                                    {"message", std::string(grants::kUnreadableRecordNotice)}});
    }

    const auto executor = co_await boost::asio::this_coro::executor;
    const async::CancellationToken side_stop = stop.child();
    // Each side task gets copies of only the fields it uses; they are wiped when it lets them go.
    if (services.side.inventory)
        boost::asio::co_spawn(executor, services.side.inventory(server_fields(run.config), side_stop),
                              boost::asio::detached);
    if (services.side.crash_upload) {
        host.blocking([upload = services.side.crash_upload, server = run.config.server, tenant = run.config.tenant_id,
                       id = run.config.host_id, credential = run.config.credential]() mutable {
            upload(std::move(server), std::move(tenant), std::move(id), std::move(credential));
        });
    }
    run.wake = std::make_shared<runtime::HostWake>(executor);
    const async::CancellationToken watcher_stop = stop.child();
    auto watcher = services.side.server_watcher
                       ? services.side.server_watcher(server_fields(run.config), watcher_stop, run.wake)
                       : runtime::watch_host_events(server_fields(run.config), watcher_stop, run.wake);
    boost::asio::co_spawn(executor, std::move(watcher), boost::asio::detached);

    Status result = fail("This build has no support loop");
    std::exception_ptr escaped;
    try {
        if (services.support_loop) result = co_await services.support_loop(run);
    } catch (...) {
        escaped = std::current_exception();
    }
    side_stop.cancel();
    watcher_stop.cancel();
    if (run.current) {
        run.current->stop.cancel();
        co_await run.current->ended.wait();
    }
    if (run.config.pellwin && stop.is_cancelled() && services.tell_end) tell_unheard_end(services, run);
    if (escaped) std::rethrow_exception(escaped);
    co_return result;
}

}  // namespace velmora::desktop::pellwin
