#pragma once
// Pending updates for the inventory, from PackageKit's GetUpdates over the
// system bus: how many updates are offered and the first titles. Blocking,
// from seconds to minutes: run it on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "engine/core/clock.hpp"
#include "host/inventory/record.hpp"

namespace velmora::inventory {

inline constexpr std::size_t kMaxUpdateTitles = 25;
inline constexpr std::uint32_t kMaxMissingUpdates = 100000;

// One Package signal of the transaction.
struct OfferedPackage {
    std::uint32_t info = 0;
    std::string package_id;  // "name;version;arch;data"
    std::string summary;
};

// What the transaction answered: the packages, and whether it finished with success.
struct UpdatesAnswer {
    std::vector<OfferedPackage> packages;
    bool succeeded = false;
};

// Everything one PackageKit transaction sent until it finished.
struct TransactionAnswer {
    UpdatesAnswer updates;
    std::vector<std::uint32_t> restarts;  // RequireRestart types
    std::vector<std::string> eulas;       // EulaRequired ids
    std::optional<std::string> error;     // ErrorCode details
};

// Starts a transaction on PackageKit at `bus_address` (empty: the system bus), lets `start`
// call its method on the transaction's path (an errno below 0 fails it) and collects the
// signals until Finished, at most for `limit`. None when PackageKit could not be asked, the
// call failed or the limit passed; a transaction that ended without success says so itself.
using TransactionStart = std::function<int(sd_bus* bus, const char* transaction, sd_bus_error* error)>;
std::optional<TransactionAnswer> run_packagekit_transaction(const std::string& bus_address,
                                                            const TransactionStart& start, const Clock& clock,
                                                            std::chrono::seconds limit);

// The status of an answer read at `checked_at`: "ok" with the count (at most 100000) and the
// titles ("name version", cleaned to 300 UTF-16 units) of the first 25 packages, leaving out
// those that give no title; "unavailable" for a failed transaction.
UpdateStatus read_updates_answer(const UpdatesAnswer& answer, std::uint64_t checked_at);

// The title of one package id: its name and version, cleaned; none when nothing remains.
std::optional<std::string> update_title(std::string_view package_id);

// Asks PackageKit on the bus at `bus_address` (empty: the system bus) for the pending updates;
// "unavailable" with its time when PackageKit cannot be asked or the search fails or takes
// longer than `limit`.
UpdateStatus windows_updates(const std::string& bus_address, const Clock& clock = system_clock(),
                             std::chrono::seconds limit = std::chrono::seconds(600));
UpdateStatus windows_updates();

}  // namespace velmora::inventory
