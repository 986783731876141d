#pragma once
// The inventory report task, one for both Hosts: every pass it has the record
// collected on an "inventory" thread within 60 s, adds the identity fields
// where the Host has them, and uploads the record when its fingerprint
// changed or 900 s have passed since the last attempt; an "inventory-updates"
// thread refreshes the pending-updates status at most every 6 hours. Passes
// are 120 s apart; the stop token is looked at only in the pause. What differs
// between the service and the desktop program's in-process Host comes in as
// parameters: the identity fields, the poster (which takes the credentials it
// needs each time it posts) and the clock and waits.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "host/inventory/record.hpp"

namespace velmora::inventory {

inline constexpr std::chrono::seconds kRefreshInterval{21600};
inline constexpr std::chrono::seconds kCollectionLimit{60};
inline constexpr std::chrono::seconds kResendAfter{900};
inline constexpr std::chrono::seconds kPassPause{120};
inline constexpr std::string_view kCollectionThread = "inventory";
inline constexpr std::string_view kRefreshThread = "inventory-updates";
inline constexpr std::string_view kCollectionTimedOut = "System information collection timed out";
inline constexpr std::string_view kNotAccepted = "System information was not accepted";
inline constexpr std::string_view kNoRecord = "System information collection ended without a record";

// The Host identity's members of the record, as the service holds them.
struct IdentityFields {
    std::optional<std::string> protection;  // "tpm" or "software"
    std::optional<std::uint64_t> key_rotated_at;
};

// What the task shares with its threads; tests reach it to look and to spoil the lock.
struct ReportShared {
    Guarded<UpdateStatus> updates;
    std::atomic<bool> refresh_running{false};
    std::atomic<bool> collection_running{false};
};

struct ReportParts {
    // Blocking, on the "inventory" thread. Default: collect() over the machine.
    std::function<InventoryReport(const UpdateStatus&)> collect;
    // Blocking, on the "inventory-updates" thread. Default: windows_updates().
    std::function<UpdateStatus()> check_updates;
    // The identity fields, copied every pass; empty: both stay absent (the in-process Host).
    std::function<std::optional<IdentityFields>()> identity;
    // Posts the upload form; an error when it was not accepted. Required.
    std::function<boost::asio::awaitable<Status>(json::Value body)> post;
    const Clock* clock = &system_clock();
    // Waits the given time (the collection's limit and the pause). Default: a timer.
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
    // Told the outcome of every pass: success, or the error that failed it.
    std::function<void(const Status&)> on_pass;
    std::shared_ptr<ReportShared> shared = std::make_shared<ReportShared>();
};

// What the "inventory" thread is handed: the collection, the update status it puts into the
// record unchanged, and the state whose running flag it clears once the collection is over.
struct CollectionContext {
    std::function<InventoryReport(const UpdateStatus&)> collect;
    UpdateStatus updates;
    std::shared_ptr<ReportShared> shared;
};

// The body of the "inventory" thread: runs the collection and sends its record, dropped when the
// receiver has stopped waiting. A collection that throws sends nothing: the channel closes
// without a value once the thread ends.
void collect_on_thread(CollectionContext context, async::Sender<InventoryReport> reply);

// Runs until `stop` is cancelled; never fails.
boost::asio::awaitable<void> report_task(ReportParts parts, async::CancellationToken stop);

// The body of the "inventory-updates" thread: the check's result replaces the shared status
// unless its lock was spoiled by a failed writer; the running flag is cleared in every case.
void refresh_updates(const std::function<UpdateStatus()>& check, ReportShared& shared);

}  // namespace velmora::inventory
