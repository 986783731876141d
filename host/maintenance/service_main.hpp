#pragma once
// The Maintenance service's work, run with `--maintenance-service`: the checks that it is the
// installed service, the settling of what an interrupted move or update left, then a tick a
// minute with an update pass every sixtieth tick and, under the former names, the move to the
// current ones.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/version.hpp"
#include "host/maintenance/hold.hpp"
#include "host/relocation/lock.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/storage.hpp"
#include "host/update/declaration.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::maintenance {

namespace asio = boost::asio;

// The release this program is; the move runs only for a Host of this same version.
inline constexpr std::string_view kBuiltInVersion = kProductVersion;
inline constexpr std::chrono::seconds kTick{60};
inline constexpr int kTicksBetweenPasses = 60;
inline constexpr std::chrono::seconds kMoveReadLimit{300};
inline constexpr std::uint64_t kCatalogueLimit = 16384;
inline constexpr std::string_view kNotInstalledLocation = "Maintenance must run from its installed location";
inline constexpr std::string_view kPassEventPrefix = "Host maintenance: ";

// "/downloads/releases/<version>/packages.multisig.json" and ".../Velmora-Host-Setup.exe".
std::string catalogue_path(std::string_view version);
std::string host_setup_path(std::string_view version);

using Bytes = std::vector<std::uint8_t>;
// One release file from the release origins, at most `limit` bytes.
using ReleaseDownload = std::function<asio::awaitable<Result<Bytes>>(std::string path, std::uint64_t limit)>;

// The steps the service runs that live elsewhere. The blocking ones run on the pool.
struct ServiceSteps {
    // Blocking: finishes an interrupted move (a final journal left alone when `quiet`) and
    // answers whether this installation's Maintenance service is gone.
    std::function<Result<bool>(bool quiet)> move_recovery_step;
    // Blocking: finishes or rolls back what the update journal holds.
    std::function<Status(const state::HostStorage&)> recover_update_transaction;
    std::function<Status(const state::HostStorage&)> record_maintenance_health;
    // One update pass.
    std::function<asio::awaitable<Status>(const state::HostStorage&)> check_and_install_update;
    // Every tick: what an update left unwritten, in progress or held is settled.
    std::function<asio::awaitable<Status>(const state::HostStorage&)> settle_update;
    // A downloader over a web client with this read limit that follows no redirects.
    std::function<Result<ReleaseDownload>(std::chrono::seconds read_limit)> release_client;
    // Writes the setup program and its detached signature into the installer's private folder
    // and checks its maker.
    std::function<Result<std::filesystem::path>(std::span<const std::uint8_t> program,
                                                std::span<const std::uint8_t> signature)>
        stage_host_setup;
    // Blocking: runs the staged setup program; answers whether the Maintenance service is gone.
    std::function<Result<bool>(const std::filesystem::path& program, const std::string& nonce)> move_host_with_setup;
};

// The machine the service looks at; the production values come from `service_machine`.
struct ServiceMachine {
    os::InstallNames names = os::kCurrentNames;
    state::Services state;
    std::function<Status()> require_local_system;
    // The running executable; it is made canonical before the comparison.
    std::function<Result<std::filesystem::path>()> running_program;
    std::function<bool()> safe_mode;
    // The Host service's state and process, as the status query gives them.
    std::function<Result<platform::ServiceStatus>()> host_service_status;
    std::function<Result<std::optional<relocation::Relocation>>()> read_relocation_journal;
    std::function<Status()> remove_unused_new_install;
    relocation::LockPlace lock;
    std::span<const update::TrustedKey> trusted = update::TRUSTED_KEYS;
    // The tick's wait, and the hold's one-second waits.
    Pause tick_pause = timer_pause;
    Pause hold_pause = timer_pause;
    const Clock* clock = &system_clock();
    async::BlockingPool pool;
    audit::EventLog* log = nullptr;
};

struct MaintenanceParts {
    ServiceMachine machine;
    ServiceSteps steps;
};

// The production parts over the given pool and log.
MaintenanceParts maintenance_parts(async::BlockingPool pool, audit::EventLog& log);

// Finishes an interrupted move on the pool; answers whether the Maintenance service is gone.
asio::awaitable<Result<bool>> check_move_and_registration(const MaintenanceParts& parts, bool quiet);
// The move of a former-names installation with the staged Host setup program, when every
// condition holds; answers whether the Maintenance service is gone.
asio::awaitable<Result<bool>> move_to_current_names(const MaintenanceParts& parts, const state::HostStorage& storage);

// The whole life of the service: success when `token` is cancelled or the service is gone,
// else the error that ended it.
asio::awaitable<Status> run(async::CancellationToken token, const MaintenanceParts& parts);
asio::awaitable<Status> run(async::CancellationToken token, async::BlockingPool pool, audit::EventLog& log);

}  // namespace velmora::maintenance
