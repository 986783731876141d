// The Maintenance service's parts on this machine: systemd for the services, the machine's
// registry, boot and sealing keys, and the steps of the update pass, the move and the copy.

#include <memory>

#include "host/installer/services.hpp"
#include "host/maintenance/host_setup.hpp"
#include "host/maintenance/maintenance_copy.hpp"
#include "host/maintenance/move_recovery.hpp"
#include "host/maintenance/service_main.hpp"
#include "host/maintenance/transaction.hpp"
#include "host/maintenance/update_pass.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/relocation/move.hpp"
#include "host/relocation/steps.hpp"
#include "host/safemode/safemode.hpp"
#include "platform/os/account.hpp"
#include "platform/registry/store.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/systemd_manager.hpp"

namespace velmora::maintenance {

namespace {

// What the service's steps stand on, made once for the process.
struct MaintenanceSystem {
    // Members are built in the order they are declared, whatever the initialiser list says, so
    // control, registry and safe_mode exist before machine takes them; keep machine after those
    // three when fields are added or moved.
    explicit MaintenanceSystem(audit::EventLog& events)
        : log(events), control(services), machine(control, registry, log, safe_mode) {
        // These pointers lead to fields of this same object, so it must stay where it was built: a
        // copy or a move would carry pointers to the old one's fields.
        safe_mode.registry = &registry;
        safe_mode.boot = &boot;
        safe_mode.clock = &system_clock();
        safe_mode.log = &log;
        safe_mode.service_name = std::string(os::install_names().host_service);
        machine.state.keys = &keys;
        trusted = releases.trusted();
    }
    audit::EventLog& log;
    // The release origins and keys, the development override's included.
    const updates::ReleaseSource releases = updates::builtin_release_source();
    std::vector<update::TrustedKey> trusted;
    platform::FileKeyStore keys;
    platform::SystemdServiceManager services;
    installer::ServiceControl control;
    const registry::Store registry;
    safemode::MachineBoot boot;
    safemode::System safe_mode;
    relocation::Machine machine;
};

}  // namespace

MaintenanceParts maintenance_parts(async::BlockingPool pool, audit::EventLog& log) {
    // Built on the first call, with that call's log; a later call reuses it, log included, and its
    // own log reaches only the parts set below. Being static, it is used by the lambdas without a
    // capture and stays valid after this function returns.
    static MaintenanceSystem system(log);
    MaintenanceParts parts;
    ServiceMachine& m = parts.machine;
    m.names = os::install_names();
    m.state.keys = &system.keys;
    m.state.log = &log;
    m.require_local_system = [] { return os::require_local_system(); };
    m.running_program = []() -> Result<std::filesystem::path> { return std::filesystem::path("/proc/self/exe"); };
    // A check that fails counts as an ordinary boot, since the caller gets a bool and no error.
    m.safe_mode = [] {
        auto safe = safemode::is_safe_mode_boot(system.safe_mode);
        return safe && *safe;
    };
    m.host_service_status = [names = m.names]() -> Result<platform::ServiceStatus> {
        if (auto r = os::require_local_system(); !r) return fail(std::move(r.error()));
        return system.services.query_status(names.host_service);
    };
    m.read_relocation_journal = [] { return relocation::read_journal(system.machine); };
    m.remove_unused_new_install = [] { return relocation::remove_unused_new_install(system.machine); };
    m.trusted = system.trusted;
    m.pool = pool;
    m.log = &log;

    ServiceSteps& s = parts.steps;
    s.move_recovery_step = [](bool quiet) -> Result<bool> { return move_recovery_step(system.machine, quiet); };
    // The context is put together anew at each run, because the storage is only known then, and a
    // folder that cannot be found ends the run with its error. The log is held by reference and
    // must outlive the returned parts.
    s.recover_update_transaction = [names = m.names, &log](const state::HostStorage& storage) -> Status {
        auto updates = updates_dir(storage.dir);
        if (!updates) return fail(std::move(updates.error()));
        auto installation = installer::installation_root(names);
        if (!installation) return fail(std::move(installation.error()));
        UpdateContext context;
        context.storage = storage;
        context.updates = *updates;
        context.installation = *installation;
        context.names = names;
        context.control = &system.control;
        context.log = &log;
        RecoveryParts recovery;
        // Asked once the relocation lock is held: a true answer ends the recovery with success and
        // the journal untouched.
        recovery.move_in_progress = [] { return relocation::move_in_progress(system.machine); };
        return recover_update_transaction(context, recovery);
    };
    s.record_maintenance_health = [](const state::HostStorage& storage) { return record_maintenance_health(storage); };
    auto installation = installer::installation_root(m.names);
    // One PassParts serves both update steps below: each lambda holds a share, so what one run
    // changes in it the other sees, and it lives until the last holder is gone.
    auto pass = std::make_shared<PassParts>();
    pass->names = m.names;
    // An installation folder that cannot be found is no error here: the field keeps its starting
    // value and the parts are still returned.
    if (installation) pass->installation = *installation;
    pass->control = &system.control;
    pass->log = &log;
    pass->blocking = pool;
    pass->move_in_progress = [] { return relocation::move_in_progress(system.machine); };
    pass->releases = system.releases;
    // A coroutine lambda's captures stay in the lambda object, not in the coroutine's frame, so
    // this function object and the storage passed by reference must both live until the awaited
    // step has finished.
    s.check_and_install_update = [pass](const state::HostStorage& storage) -> asio::awaitable<Status> {
        auto passed = co_await check_and_install_update(storage, *pass);
        co_return passed;
    };
    s.settle_update = [pass](const state::HostStorage& storage) -> asio::awaitable<Status> {
        auto settled = co_await settle_update(storage, *pass);
        co_return settled;
    };
    s.release_client = [](std::chrono::seconds read_limit) -> Result<ReleaseDownload> {
        auto client = updates::release_client();
        if (!client) return fail(std::move(client.error()));
        auto web = std::make_shared<ReleaseWebClient>(
            ReleaseWebClient{std::move(*client), system.releases.origins, read_limit});
        // The coroutine owns its path by value, so the caller's string may go while the download
        // is suspended.
        return ReleaseDownload([web](std::string path, std::uint64_t limit) -> asio::awaitable<Result<Bytes>> {
            auto body = co_await download_release_file(*web, std::move(path), limit);
            co_return body;
        });
    };
    s.stage_host_setup = [](std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature) {
        state::Services services;
        services.keys = &system.keys;
        return stage_host_setup(services, program, signature);
    };
    s.move_host_with_setup = [names = m.names](const std::filesystem::path& program, const std::string& nonce) {
        const HostSetup setup{system.machine, names, {}};
        return move_host_with_setup(setup, program, nonce);
    };
    return parts;
}

asio::awaitable<Status> run(async::CancellationToken token, async::BlockingPool pool, audit::EventLog& log) {
    // The parts sit in this coroutine's frame until the inner run ends, which keeps the step
    // functions alive while it awaits them; returning the inner awaitable without co_await would
    // destroy them first.
    const MaintenanceParts parts = maintenance_parts(std::move(pool), log);
    co_return co_await run(std::move(token), parts);
}

}  // namespace velmora::maintenance
