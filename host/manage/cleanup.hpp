#pragma once
// Disk clean-up for management: the Windows folder's Temp, the update cache
// (apt's archive cache), the user's temporary folder and the user's Trash.
// Only old material goes: files neither created nor changed since the cutoff,
// and Trash items deleted before it. The walk goes folder by folder through
// descriptors opened without following links, so it never leaves the folder
// it cleans; what it cannot inspect it counts as skipped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/request.hpp"
#include "host/inventory/record.hpp"
#include "host/manage/dispatch.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::manage {

inline constexpr std::uint64_t kWalkEntries = 200000;
inline constexpr int kWalkDepth = 31;
inline constexpr std::size_t kTrashEntries = 50000;
inline constexpr std::size_t kTrashRecordBytes = 4096;
inline constexpr std::uint64_t kDayIntervals = 864000000000ULL;  // 86400 s in 100 ns units

using CleanupDeadline = std::chrono::steady_clock::time_point;
enum class CleanMode : std::uint8_t { scan, clean };

// Now as a FILETIME: 100 ns intervals since 1601-01-01 UTC.
std::uint64_t filetime_now();
// A Unix time as a FILETIME; nothing before 1970.
std::optional<std::uint64_t> filetime_of(std::int64_t seconds, std::uint32_t nanoseconds);

Result<CleanupCounts> clean_folder(const std::filesystem::path& folder, std::uint64_t cutoff, CleanupDeadline deadline,
                                   CleanMode mode);

// {"id", "available": true, "files", "bytes", "partial"}, or {"id", "available": false, "error"}.
json::Value cleanup_entry_json(CleanupTarget target, const Result<CleanupCounts>& counts);

// Where the user's targets are: the temporary folder and the Trash folders (each holding
// "files" and "info").
struct UserCleanupPlaces {
    std::filesystem::path temp;
    std::vector<std::filesystem::path> trash;
};
// This account's: its temporary folder, its home Trash and ".Trash-<uid>" of every fixed drive.
Result<UserCleanupPlaces> user_cleanup_places();

// A Trash record (a .trashinfo file): its deletion time as a FILETIME, when it is one.
std::optional<std::uint64_t> trash_deletion_time(std::string_view record);

Result<CleanupCounts> clean_user_target(CleanupTarget target, std::uint64_t cutoff, CleanupDeadline deadline,
                                        CleanMode mode, const UserCleanupPlaces& places);
// The user's half of cleanupScan: the userTemp entry, then the recycleBin entry, one deadline.
json::Array scan_user_cleanup(std::uint64_t cutoff, CleanupDeadline deadline, const UserCleanupPlaces& places);

// The scan's drive rows: the fixed drives with their sizes and labels (inventory::fixed_disks).
using FixedDrives = std::function<std::vector<inventory::DiskInfo>()>;

struct MachineCleanupPlaces {
    std::filesystem::path windows_temp;
    std::filesystem::path update_cache;  // apt's archive cache; its "lock" is apt's lock
    std::string update_service = "packagekit";
};
// The Windows folder's Temp (empty when the Windows folder is unknown) and /var/cache/apt/archives.
MachineCleanupPlaces machine_cleanup_places();

json::Value scan_cleanup(const MachineCleanupPlaces& places, const FixedDrives& drives);
Result<json::Value> run_cleanup(CleanupTarget target, const MachineCleanupPlaces& places,
                                platform::ServiceManager& services);

}  // namespace velmora::manage
