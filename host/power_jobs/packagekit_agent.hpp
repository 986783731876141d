#pragma once
// The update agent of this PC: PackageKit on the system bus. A search is
// GetUpdates, the download and install are UpdatePackages (download only,
// then only trusted packages); licences PackageKit asks for are accepted and
// the install tried once more; a running transaction means another install.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/clock.hpp"
#include "host/inventory/updates.hpp"
#include "host/power_jobs/windows_updates.hpp"

namespace velmora::power_jobs {

struct PackageKitOptions {
    std::string bus_address;  // empty: the system bus
    // Present when the PC waits for a restart before it takes more updates.
    std::filesystem::path reboot_marker = "/run/reboot-required";
    // Each transaction's own limit; the job's three hours bound the whole.
    std::chrono::seconds transaction_limit{10800};
};

// The updates a GetUpdates answer offers, named by their package ids, in PackageKit's order.
std::vector<AgentUpdate> offered_updates(const inventory::UpdatesAnswer& answer);

std::unique_ptr<UpdateAgent> packagekit_agent(PackageKitOptions options = {});

}  // namespace velmora::power_jobs
