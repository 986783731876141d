#pragma once
// A Host's load as its heartbeats and inventories told it, kept for the console's usage chart:
// processor and memory in 5-minute buckets (the mean of the readings that fell in each), and the
// drives of its inventories (the latest of each bucket). Only the last 30 days are kept, so a Host
// holds at most 30 × 288 buckets of each, whatever it sends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"

namespace velmora::devserver {

inline constexpr std::uint64_t kBucketSeconds = 300;
inline constexpr std::uint64_t kBucketsPerDay = 288;
inline constexpr std::uint64_t kKeptDays = 30;
// The most drives one reading keeps: a PC has at most the 26 drive letters.
inline constexpr std::size_t kMostDrives = 26;
// A disk reading older than this is stale: a Host that runs sends its inventory at least every
// 15 minutes.
inline constexpr std::uint64_t kStaleDiskSeconds = 3600;
// What the chart says while a Host has sent no reading yet: its first bucket fills within minutes.
inline constexpr std::uint64_t kFirstFiguresAfterHours = 1;

struct DriveReading {
    std::string drive;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

struct LoadReading {
    std::optional<std::uint64_t> cpu_percent;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::uint64_t> memory_total_bytes;
};

// Keyed by the Host's tenant and id, as the server names a Host.
class VitalsHistory {
public:
    using Key = std::pair<std::string, std::string>;

    // Whether the organisation records readings at all; off, nothing is kept and the chart says so.
    void set_collection(bool enabled);

    // A heartbeat's load at Unix time `at`; a reading without any figure is none.
    void record_load(const Key& host, std::uint64_t at, const LoadReading& load);
    // An inventory's drives taken at Unix time `taken` as the PC's clock says, received at
    // `received`: kept at the earlier of the two, and not at all when that lies beyond the 30 days
    // (a PC without fixed drives reads as none).
    void record_drives(const Key& host, std::uint64_t taken, std::uint64_t received, std::vector<DriveReading> drives);

    // The chart's answer for the last `days` (1 to 30) × 288 buckets up to `now`:
    // {collectionEnabled, days, points [{bucket, cpuPercent, memoryUsedBytes, memoryTotalBytes}],
    //  disks [{observedAt, drives [{drive, totalBytes, freeBytes}]}], latestDisk {drives, observedAt,
    //  stale} or null, collecting, firstFiguresAfterHours}; the times are ISO times in UTC.
    json::Value answer(const Key& host, std::uint64_t now, std::uint64_t days) const;

private:
    struct Sums {
        double cpu = 0, used = 0, total = 0;
        std::uint64_t cpu_count = 0, used_count = 0, total_count = 0;
    };
    struct Drives {
        std::uint64_t at = 0;
        std::vector<DriveReading> drives;
    };
    struct Kept {
        std::map<std::uint64_t, Sums> load;     // by bucket
        std::map<std::uint64_t, Drives> disks;  // by bucket
    };
    struct State {
        bool enabled = true;
        std::map<Key, Kept> hosts;
    };
    // Drops what lies more than 30 days before the newest bucket a Host has sent.
    static void forget_old(Kept& kept);

    mutable Guarded<State> state_;
};

}  // namespace velmora::devserver
