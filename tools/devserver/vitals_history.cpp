/*
 * Stores load and drive readings per Host in time buckets and answers a Host's history for a span
 * of days. Load readings add to sums and counts that become means when asked for, while a bucket
 * of drives keeps one whole reading. Both recording methods trim the Host's old buckets after each
 * insertion. One guarded state holds the Hosts and the switch for collection, so recording,
 * switching off and answering do not interleave.
 */
#include "tools/devserver/vitals_history.hpp"

#include <algorithm>
#include <cmath>

#include "tools/devserver/console_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::uint64_t kKeptBuckets = kKeptDays * kBucketsPerDay;

// Null marks a figure never reported in the bucket, as distinct from a true zero. Otherwise it
// rounds to the nearest whole number: 25 over 2 readings is 12.5 and gives 13.
json::Value mean(double sum, std::uint64_t count) {
    if (count == 0) return nullptr;
    return static_cast<std::uint64_t>(std::llround(sum / static_cast<double>(count)));
}

json::Array drives_value(const std::vector<DriveReading>& drives) {
    json::Array out;
    for (const DriveReading& d : drives)
        out.push_back(json::Object{{"drive", d.drive}, {"totalBytes", d.total_bytes}, {"freeBytes", d.free_bytes}});
    return out;
}

}  // namespace

// Switching off drops the history of all Hosts, so switching on again starts from nothing.
void VitalsHistory::set_collection(bool enabled) {
    auto state = state_.lock();
    state->enabled = enabled;
    if (!enabled) state->hosts.clear();
}

// Measures age from the Host's newest bucket of either kind, not from the clock. Called with the
// state locked.
void VitalsHistory::forget_old(Kept& kept) {
    std::uint64_t newest = 0;
    if (!kept.load.empty()) newest = kept.load.rbegin()->first;
    if (!kept.disks.empty()) newest = std::max(newest, kept.disks.rbegin()->first);
    // Avoids an unsigned wrap in the next line. Were 3 buckets kept and the newest number 10, the
    // oldest would be 8, leaving 8, 9 and 10.
    if (newest < kKeptBuckets) return;
    const std::uint64_t oldest = newest - kKeptBuckets + 1;
    kept.load.erase(kept.load.begin(), kept.load.lower_bound(oldest));
    kept.disks.erase(kept.disks.begin(), kept.disks.lower_bound(oldest));
}

void VitalsHistory::record_load(const Key& host, std::uint64_t at, const LoadReading& load) {
    // Leaves before an entry is created, so an empty reading does not make the Host look as if it
    // had figures.
    if (!load.cpu_percent && !load.memory_used_bytes && !load.memory_total_bytes) return;
    auto state = state_.lock();
    if (!state->enabled) return;
    Kept& kept = state->hosts[host];
    Sums& sums = kept.load[at / kBucketSeconds];
    // Each figure has its own count, so a reading without memory does not pull the memory mean
    // down.
    auto add = [](double& sum, std::uint64_t& count, const std::optional<std::uint64_t>& v) {
        if (!v) return;
        sum += static_cast<double>(*v);
        ++count;
    };
    add(sums.cpu, sums.cpu_count, load.cpu_percent);
    add(sums.used, sums.used_count, load.memory_used_bytes);
    add(sums.total, sums.total_count, load.memory_total_bytes);
    forget_old(kept);
}

void VitalsHistory::record_drives(const Key& host, std::uint64_t taken, std::uint64_t received,
                                  std::vector<DriveReading> drives) {
    // A Host whose clock runs ahead is held to the time of receipt; a bucket in the future would
    // make forget_old drop genuine history.
    const std::uint64_t at = std::min(taken, received);
    if (drives.empty() || at + kKeptDays * 86400 <= received) return;
    if (drives.size() > kMostDrives) drives.resize(kMostDrives);
    auto state = state_.lock();
    if (!state->enabled) return;
    Kept& kept = state->hosts[host];
    // A later reading of the same bucket replaces the earlier one.
    kept.disks.insert_or_assign(at / kBucketSeconds, Drives{at, std::move(drives)});
    forget_old(kept);
}

// The window ends with the current bucket and includes it: with last 100 and a span of 48 it
// starts at 53. Zero days gives an empty window. The span is capped at what is kept, yet "days"
// repeats the number asked for.
json::Value VitalsHistory::answer(const Key& host, std::uint64_t now, std::uint64_t days) const {
    const std::uint64_t last = now / kBucketSeconds;
    const std::uint64_t span = std::min(days, kKeptDays) * kBucketsPerDay;
    const std::uint64_t first = last >= span ? last - span + 1 : 0;
    auto state = state_.lock();
    json::Array points, disks;
    json::Value latest(nullptr);
    bool any = false;
    if (auto it = state->hosts.find(host); it != state->hosts.end()) {
        const Kept& kept = it->second;
        // Looks at all that is kept, not just the window, so "collecting" is true only while the
        // Host has no figures at all.
        any = !kept.load.empty() || !kept.disks.empty();
        for (auto b = kept.load.lower_bound(first); b != kept.load.end() && b->first <= last; ++b)
            points.push_back(json::Object{{"bucket", b->first},
                                          {"cpuPercent", mean(b->second.cpu, b->second.cpu_count)},
                                          {"memoryUsedBytes", mean(b->second.used, b->second.used_count)},
                                          {"memoryTotalBytes", mean(b->second.total, b->second.total_count)}});
        const Drives* newest = nullptr;
        for (auto d = kept.disks.lower_bound(first); d != kept.disks.end() && d->first <= last; ++d) {
            disks.push_back(json::Object{{"observedAt", iso_time(d->second.at * 1000)}, {"drives", drives_value(d->second.drives)}});
            // The map runs in ascending order, so the last one visited is the newest. The pointer
            // stays valid because the lock is held to the end.
            newest = &d->second;
        }
        if (newest != nullptr)
            latest = json::Object{{"drives", drives_value(newest->drives)},
                                  {"observedAt", iso_time(newest->at * 1000)},
                                  {"stale", now > newest->at + kStaleDiskSeconds}};
    }
    return json::Object{{"collectionEnabled", state->enabled},
                        {"days", days},
                        {"points", std::move(points)},
                        {"disks", std::move(disks)},
                        {"latestDisk", std::move(latest)},
                        {"collecting", state->enabled && !any},
                        {"firstFiguresAfterHours", kFirstFiguresAfterHours}};
}

}  // namespace velmora::devserver
