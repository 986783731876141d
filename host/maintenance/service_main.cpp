#include "host/maintenance/service_main.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/signature/publisher.hpp"
#include "host/maintenance/move_recovery.hpp"
#include "host/maintenance/placement.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/maintenance/update_pass.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/state/state_files.hpp"
#include "host/state/update_records.hpp"
#include "host/update/packages.hpp"
#include "host/update/product_version.hpp"

namespace velmora::maintenance {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

std::string catalogue_path(std::string_view version) {
    return "/downloads/releases/" + std::string(version) + "/packages.multisig.json";
}

std::string host_setup_path(std::string_view version) {
    return "/downloads/releases/" + std::string(version) + "/Velmora-Host-Setup.exe";
}

namespace {

void report(const MaintenanceParts& parts, std::string_view text) {
    if (parts.machine.log) (void)audit::report_event(*parts.machine.log, text);
}

// A blocking step on the pool (at once without one); what escaped it is its error.
template <class R>
asio::awaitable<Result<R>> on_pool(const async::BlockingPool& pool, std::function<Result<R>()> job) {
    if (!pool) co_return job();
    auto handle = async::spawn_blocking(pool, std::move(job));
    auto joined = co_await handle.join();
    if (!joined) co_return fail(std::move(joined.error().text));
    co_return std::move(*joined);
}

// Ends with true when the token was cancelled during the tick.
asio::awaitable<bool> cancelled_during_tick(const async::CancellationToken& token, const MaintenanceParts& parts) {
    if (token.is_cancelled()) co_return true;
    auto cancelled = token.wait();
    auto tick = parts.machine.tick_pause(std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
    auto woke = co_await (std::move(cancelled) || std::move(tick));
    co_return woke.index() == 0;
}

std::int64_t unix_now(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// One try at the relocation lock; none when another holds it.
Result<std::optional<relocation::RelocationLock>> try_lock(const MaintenanceParts& parts) {
    return relocation::acquire_lock(std::chrono::nanoseconds::zero(), parts.machine.lock);
}

// The installed LocalSystem service, run from its installed program and nothing else.
Status check_installed(const MaintenanceParts& parts) {
    const ServiceMachine& m = parts.machine;
    if (auto r = m.require_local_system(); !r) return r;
    auto definition = maintenance_service_info(m.names);
    if (!definition) return fail(std::move(definition.error()));
    const fs::path& program = definition->program_path;
    if (auto r = state::verify_storage_security(program.parent_path(), true, true); !r) return r;
    if (auto r = state::verify_storage_security(program, false, true); !r) return r;
    auto running = m.running_program();
    if (!running) return fail(std::move(running.error()));
    std::error_code ec;
    const fs::path running_canonical = fs::canonical(*running, ec);
    if (ec) return std::unexpected(Error::platform(running->string() + ": " + ec.message(), ec.value()));
    const fs::path installed_canonical = fs::canonical(program, ec);
    if (ec) return std::unexpected(Error::platform(program.string() + ": " + ec.message(), ec.value()));
    if (!std::equal(running_canonical.begin(), running_canonical.end(), installed_canonical.begin(),
                    installed_canonical.end()))
        return fail(std::string(kNotInstalledLocation));
    return {};
}

// Under the lock the caller holds: the setup program of this version downloaded, checked and
// staged; none when the move is to be skipped.
asio::awaitable<Result<std::optional<fs::path>>> fetch_host_setup(const MaintenanceParts& parts) {
    auto download = parts.steps.release_client(kMoveReadLimit);
    if (!download) co_return fail(std::move(download.error()));
    std::string path = catalogue_path(kBuiltInVersion);
    auto catalogue_bytes = co_await (*download)(std::move(path), kCatalogueLimit);
    // Neither origin answering is no news worth an event.
    if (!catalogue_bytes) co_return std::optional<fs::path>{};
    const std::string_view text(reinterpret_cast<const char*>(catalogue_bytes->data()), catalogue_bytes->size());
    auto catalogue = update::open_package_catalogue(parts.machine.trusted, text);
    if (!catalogue) co_return fail(std::move(catalogue.error()));
    if (catalogue->packages.version != kBuiltInVersion) co_return std::optional<fs::path>{};
    const update::Artifact& declared = catalogue->packages.host_installer;
    path = host_setup_path(kBuiltInVersion);
    auto setup = co_await (*download)(std::move(path), declared.length);
    if (!setup) co_return fail(std::move(setup.error()));
    if (auto r = update::verify_artifact(*setup, declared); !r) co_return fail(std::move(r.error()));
    if (auto r = update::verify_installer_version(*setup, kBuiltInVersion); !r) co_return fail(std::move(r.error()));
    path = host_setup_path(kBuiltInVersion) + std::string(signature::kSignatureSuffix);
    auto signed_by = co_await (*download)(std::move(path), kMaxSignatureSize);
    if (!signed_by) co_return fail(std::move(signed_by.error()));
    auto staged = parts.steps.stage_host_setup(*setup, *signed_by);
    if (!staged) co_return fail(std::move(staged.error()));
    co_return std::optional<fs::path>(std::move(*staged));
}

}  // namespace

asio::awaitable<Result<bool>> check_move_and_registration(const MaintenanceParts& parts, bool quiet) {
    auto step = parts.steps.move_recovery_step;
    std::function<Result<bool>()> job = [step, quiet] { return step(quiet); };
    auto answer = co_await on_pool<bool>(parts.machine.pool, std::move(job));
    co_return answer;
}

asio::awaitable<Result<bool>> move_to_current_names(const MaintenanceParts& parts, const state::HostStorage& storage) {
    const ServiceMachine& m = parts.machine;
    constexpr bool skip = false;

    auto automatic = read_update_policy(storage.dir);
    if (!automatic) co_return fail(std::move(automatic.error()));
    if (!*automatic) co_return skip;
    if (m.safe_mode()) co_return skip;

    {
        auto lock = try_lock(parts);
        if (!lock) co_return fail(std::move(lock.error()));
        if (!*lock) co_return skip;
        (void)m.remove_unused_new_install();
    }

    auto journal = m.read_relocation_journal();
    if (!journal) co_return fail(std::move(journal.error()));
    if (*journal) {
        const auto phase = (*journal)->phase;
        const bool other_rollback =
            phase == relocation::RelocationPhase::RolledBack && (*journal)->version != kBuiltInVersion;
        if (phase != relocation::RelocationPhase::Finished && !other_rollback) co_return skip;
    }

    auto health = state::read_update_health(storage);
    if (!health) co_return fail(std::move(health.error()));
    if (!*health || (*health)->version != kBuiltInVersion) co_return skip;

    auto update_journal = state::read_update_journal(storage);
    if (!update_journal) co_return fail(std::move(update_journal.error()));
    if (*update_journal && (*update_journal)->phase != update::TransactionPhase::Committed &&
        (*update_journal)->phase != update::TransactionPhase::RolledBack)
        co_return skip;

    auto host = m.host_service_status();
    if (!host) co_return fail(std::move(host.error()));
    const bool host_ready = host->state == platform::ServiceState::running && host->process_id != 0 &&
                            host->process_id == (*health)->pid &&
                            static_cast<std::int64_t>((*health)->checked + kHostReadySeconds) >= unix_now(*m.clock);
    if (!host_ready) co_return skip;

    std::optional<fs::path> staged;
    {
        auto lock = try_lock(parts);
        if (!lock) co_return fail(std::move(lock.error()));
        if (!*lock) co_return skip;
        // The lock goes with this scope, also when fetching fails.
        auto fetched = co_await fetch_host_setup(parts);
        if (!fetched) co_return fail(std::move(fetched.error()));
        staged = std::move(*fetched);
    }
    if (!staged) co_return skip;

    auto nonce = co_await take_update_hold(storage, **health, m.hold_pause);
    if (!nonce) {
        state::remove_file_and_empty_dir(*staged);
        co_return skip;
    }
    auto move = parts.steps.move_host_with_setup;
    std::function<Result<bool>()> job = [move, program = *staged, nonce = *nonce] { return move(program, nonce); };
    auto moved = co_await on_pool<bool>(m.pool, std::move(job));
    co_return moved;
}

asio::awaitable<Status> run(async::CancellationToken token, const MaintenanceParts& parts) {
    const ServiceMachine& m = parts.machine;
    if (auto r = check_installed(parts); !r) co_return r;

    auto gone = co_await check_move_and_registration(parts, false);
    if (!gone) co_return fail(std::move(gone.error()));
    if (*gone) co_return Status{};

    auto storage = state::open_host_storage_for_service(m.state);
    if (!storage) co_return fail(std::move(storage.error()));
    auto recover = parts.steps.recover_update_transaction;
    std::function<Result<std::monostate>()> job = [recover, copy = *storage]() -> Result<std::monostate> {
        if (auto r = recover(copy); !r) return fail(std::move(r.error()));
        return std::monostate{};
    };
    auto recovered = co_await on_pool<std::monostate>(m.pool, std::move(job));
    if (!recovered) co_return fail(std::move(recovered.error()));
    (void)parts.steps.record_maintenance_health(*storage);

    for (;;) {
        if (co_await cancelled_during_tick(token, parts)) co_return Status{};
        gone = co_await check_move_and_registration(parts, false);
        if (!gone) co_return fail(std::move(gone.error()));
        if (*gone) co_return Status{};

        storage = state::open_host_storage_for_service(m.state);
        if (!storage) co_return fail(std::move(storage.error()));
        (void)parts.steps.record_maintenance_health(*storage);

        if (parts.steps.settle_update) {
            auto settled = co_await parts.steps.settle_update(*storage);
            if (!settled) report(parts, std::string(kPassEventPrefix) + settled.error().message());
        }
        auto pass = co_await parts.steps.check_and_install_update(*storage);
        if (!pass) report(parts, std::string(kPassEventPrefix) + pass.error().message());

        if (m.names.is_legacy()) {
            auto moved = co_await move_to_current_names(parts, *storage);
            if (!moved)
                report(parts, std::string(kMoveRecoveryEventPrefix) + state::error_text(moved.error()));
            else if (*moved)
                co_return Status{};
        }

        for (int i = 1; i < kTicksBetweenPasses; ++i) {
            if (co_await cancelled_during_tick(token, parts)) co_return Status{};
            gone = co_await check_move_and_registration(parts, true);
            if (!gone) co_return fail(std::move(gone.error()));
            if (*gone) co_return Status{};
            // An update's end that could not be written, or its hold left behind, waits a
            // minute, not an hour; a failure comes back and is told with the next pass.
            if (parts.steps.settle_update) {
                if (auto quiet = state::open_host_storage_for_service(m.state))
                    (void)co_await parts.steps.settle_update(*quiet);
            }
        }
    }
}

}  // namespace velmora::maintenance
