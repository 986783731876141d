#pragma once
// One update pass of the Maintenance service: whether the Host should be updated now (updates
// allowed, nothing else changing the installation, a healthy Host, a signed newer release, no
// power job or status app in the way) and, if so, the download, the checks and staging of both
// program files, the hold and the update transaction. Also the download from the release
// origins and the staging of the Host setup program for a move.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/signature/publisher.hpp"
#include "host/installer/services.hpp"
#include "host/maintenance/hold.hpp"
#include "host/relocation/lock.hpp"
#include "host/state/storage.hpp"
#include "host/state/update_records.hpp"
#include "host/update/manifest.hpp"
#include "host/update/release_fetch.hpp"
#include "host/update/release_source.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kHostFeedPath = "/downloads/updates/host-service.multisig.json";
inline constexpr std::string_view kFreshnessPath = "/downloads/updates/feed-freshness.json";
inline constexpr std::uint64_t kMaxReleaseDocument = 16384;
inline constexpr std::chrono::seconds kReleaseReadLimit{90};
inline constexpr std::uint64_t kHostReadySeconds = 15;
inline constexpr std::chrono::seconds kDailyEventInterval{86400};
inline constexpr std::string_view kHostSetupName = "Velmora-Host-Setup.exe";
inline constexpr std::string_view kStagedProduct = "Velmora Host";

inline constexpr std::string_view kDownloadTooLarge = "Update download too large";
inline constexpr std::string_view kServerStatus = "Update server returned HTTP ";
inline constexpr std::string_view kHostNotReady = "Host is not ready for an update";

// The web client of the pass: the release client, the origins in the order they are tried and
// the limit on each wait (for the answer and for every next piece of its body).
struct ReleaseWebClient {
    updates::ReleaseClient client;
    std::vector<std::string> origins;
    std::chrono::steady_clock::duration read_limit = kReleaseReadLimit;
};

// An event that may repeat on every pass, written at most once a day by this process.
class DailyEvent {
public:
    // Whether one may be written at `now`: none written yet, or the last a day or more ago.
    bool due(std::chrono::steady_clock::time_point now) const;
    void written(std::chrono::steady_clock::time_point now);

private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The process's throttled events of the pass: the feed's freshness (both of its messages) and
// a power job record that cannot be removed.
struct PassEvents {
    DailyEvent freshness;
    DailyEvent power_job;
};
PassEvents& process_pass_events();

// A transaction that ended (Committed or RolledBack) whose final journal or close could not be
// written, as on a full disk, kept by the process to be written at its next tick.
class UnfinishedUpdate {
public:
    void keep(update::Transaction transaction);
    std::optional<update::Transaction> take();

private:
    std::mutex mutex_;
    std::optional<update::Transaction> transaction_;
};
UnfinishedUpdate& process_unfinished_update();

// What a pass works through; the service main builds it once, tests give their own.
struct PassParts {
    os::InstallNames names = os::kCurrentNames;
    std::filesystem::path installation;  // the installation folder with both programs
    installer::ServiceControl* control = nullptr;
    audit::EventLog* log = nullptr;
    signature::PublisherCheck publisher;
    const Clock* clock = nullptr;  // none: the machine's
    Pause pause = timer_pause;     // the hold's waits
    async::BlockingPool blocking;  // the runtime's blocking pool: recovery and transaction
    relocation::LockPlace lock;
    std::function<bool()> move_in_progress;                  // none: no move
    std::function<std::optional<std::string>()> update_ring;  // none: no ring
    updates::ReleaseSource releases;  // the origins and trusted keys
    const ReleaseWebClient* web = nullptr;  // none: one built for the pass from `releases`
    PassEvents* events = nullptr;           // none: the process's
    UnfinishedUpdate* unfinished = nullptr;  // none: the process's
};

// "/downloads/updates/host-service.multisig.json".
std::string host_feed_path();
// "/downloads/releases/<version>/<name>".
std::string release_file_path(std::string_view version, std::string_view name);
// The origin's name of program `index` of `names`: its program name and ".exe".
std::string release_program_name(const os::InstallNames& names, std::size_t index);

// What the pass makes of the documents it downloads, as pure functions of their bytes.
// The event of the feed's freshness record `record` for the feed document `feed` at `now`
// (Unix seconds): none while it is current or belongs to another feed document.
std::optional<std::string> freshness_message(std::span<const update::TrustedKey> trusted, std::string_view record,
                                             std::string_view feed, std::int64_t now);
// The test ring's release from its document, when that opens and is newer than `release`.
std::optional<update::Manifest> ring_release(std::span<const update::TrustedKey> trusted, std::string_view document,
                                             const update::Manifest& release);

// `path` from each origin in order, at most `limit` bytes: the first body read whole, else the
// last origin's error ("No release origin" without any).
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download_release_file(const ReleaseWebClient& client,
                                                                                 std::string path,
                                                                                 std::uint64_t limit);

// The Host setup program's bytes (and its detached signature) in the installer's private folder,
// then its publisher and product check. The staged program's path.
Result<std::filesystem::path> stage_host_setup(const state::Services& services, std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint8_t> signature,
                                               const signature::PublisherCheck& check = {});

// One pass: success when there was nothing to do, the update waits, or it was committed. The
// pass's hold is dropped whenever its transaction leaves none in progress.
boost::asio::awaitable<Status> check_and_install_update(state::HostStorage storage, const PassParts& parts);

// Once a tick, under the relocation lock and with no move in progress, what an update left is
// settled: a transaction that ended unwritten is saved and closed, a journal left in progress is
// finished or undone (as at the service's start), and a hold that no journal in progress holds
// is dropped (a final journal's by closing it again). Nothing while the lock is busy.
boost::asio::awaitable<Status> settle_update(state::HostStorage storage, const PassParts& parts);

}  // namespace velmora::maintenance
