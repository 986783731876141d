#pragma once
// The records of operations that span a restart: the relocation journal (the
// move from the former names), the Maintenance service's swap journal and
// health record, the Safe Mode restart marker and the running power job.
// The two journals refuse keys they do not know; the other three skip them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"
#include "host/state/state_files.hpp"
#include "host/state/update_records.hpp"

namespace velmora::relocation {

enum class RelocationPhase : std::uint8_t {
    Prepared, Registered, Stopped, Moved, Verifying, Committed, Finished, RollingBack, Restored, RolledBack
};

constexpr std::array<std::string_view, 10> json_enum_names(std::type_identity<RelocationPhase>) {
    return {"Prepared", "Registered", "Stopped", "Moved", "Verifying",
            "Committed", "Finished", "RollingBack", "Restored", "RolledBack"};
}

// Whether a journal in this phase means a move is still in progress.
constexpr bool in_progress(RelocationPhase phase) noexcept {
    return phase != RelocationPhase::Committed && phase != RelocationPhase::Finished &&
           phase != RelocationPhase::RolledBack;
}

struct Relocation {
    RelocationPhase phase = RelocationPhase::Prepared;
    std::string version;
    std::string nonce;
    bool from_maintenance = false;
    bool maintenance_running = false;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> retry_after;
    std::uint32_t failed_undos = 0;
    friend bool operator==(const Relocation&, const Relocation&) = default;
};

constexpr auto json_schema(std::type_identity<Relocation>) {
    return json::strict_record<Relocation>(
        "struct Relocation", json::field("phase", &Relocation::phase), json::field("version", &Relocation::version),
        json::field("nonce", &Relocation::nonce), json::field("fromMaintenance", &Relocation::from_maintenance),
        json::field("maintenanceRunning", &Relocation::maintenance_running),
        json::field("reason", &Relocation::reason, json::kDefault),
        json::field("retryAfter", &Relocation::retry_after, json::kDefault),
        json::field("failedUndos", &Relocation::failed_undos, json::kDefault));
}

// The wait before the next attempt to settle an interrupted move after
// `failed_undos` failures in a row: min(21600 * 2^min(n - 1, 16), 604800)
// seconds, 21600 for a count of 0.
std::uint64_t settle_delay_seconds(std::uint32_t failed_undos) noexcept;

}  // namespace velmora::relocation

namespace velmora::maintenance {

enum class SwapPhase : std::uint8_t { Prepared, Replacing, Verifying, Committed, RollingBack, RolledBack, Superseded, Deferred };

constexpr std::array<std::string_view, 8> json_enum_names(std::type_identity<SwapPhase>) {
    return {"Prepared", "Replacing", "Verifying", "Committed", "RollingBack", "RolledBack", "Superseded", "Deferred"};
}

struct MaintenanceSwap {
    SwapPhase phase = SwapPhase::Prepared;
    std::string version;
    update::Artifact next;
    update::Artifact previous;
    friend bool operator==(const MaintenanceSwap&, const MaintenanceSwap&) = default;
};

constexpr auto json_schema(std::type_identity<MaintenanceSwap>) {
    return json::strict_record<MaintenanceSwap>(
        "struct MaintenanceSwap", json::field("phase", &MaintenanceSwap::phase),
        json::field("version", &MaintenanceSwap::version), json::field("next", &MaintenanceSwap::next),
        json::field("previous", &MaintenanceSwap::previous));
}

struct MaintenanceHealth {
    std::string version;
    std::uint32_t pid = 0;
    std::uint64_t checked = 0;
    friend bool operator==(const MaintenanceHealth&, const MaintenanceHealth&) = default;
};

constexpr auto json_schema(std::type_identity<MaintenanceHealth>) {
    return json::record<MaintenanceHealth>("struct MaintenanceHealth",
                                           json::field("version", &MaintenanceHealth::version),
                                           json::field("pid", &MaintenanceHealth::pid),
                                           json::field("checked", &MaintenanceHealth::checked));
}

}  // namespace velmora::maintenance

namespace velmora::safemode {

struct Marker {
    std::uint64_t requested_at = 0;
    std::uint64_t booted_at = 0;
    std::string session_id;
    std::string technician;
    friend bool operator==(const Marker&, const Marker&) = default;
};

constexpr auto json_schema(std::type_identity<Marker>) {
    return json::record<Marker>("struct Marker", json::field("requestedAt", &Marker::requested_at),
                                json::field("bootedAt", &Marker::booted_at),
                                json::field("sessionId", &Marker::session_id),
                                json::field("technician", &Marker::technician));
}

Result<Marker> read_marker(std::string_view text);

}  // namespace velmora::safemode

namespace velmora::power_jobs {

struct Running {
    std::string id;
    std::uint64_t until = 0;
    friend bool operator==(const Running&, const Running&) = default;
};

constexpr auto json_schema(std::type_identity<Running>) {
    return json::record<Running>("struct Running", json::field("id", &Running::id),
                                 json::field("until", &Running::until));
}

}  // namespace velmora::power_jobs

namespace velmora::state {

Result<relocation::Relocation> deserialize_relocation(std::string_view text);
Result<maintenance::MaintenanceSwap> deserialize_maintenance_swap(std::string_view text);
Result<maintenance::MaintenanceHealth> deserialize_maintenance_health(std::string_view text);
Result<power_jobs::Running> deserialize_running(std::string_view text);

Result<std::optional<relocation::Relocation>> read_relocation_journal(const HostStorage& storage);
Status write_relocation_journal(const HostStorage& storage, const relocation::Relocation& journal);
Result<std::optional<maintenance::MaintenanceSwap>> read_maintenance_journal(const HostStorage& storage);
Status write_maintenance_journal(const HostStorage& storage, const maintenance::MaintenanceSwap& journal);
Result<std::optional<maintenance::MaintenanceHealth>> read_maintenance_health(const HostStorage& storage);
Status write_maintenance_health(const HostStorage& storage, const maintenance::MaintenanceHealth& health);
Result<std::optional<power_jobs::Running>> read_power_job(const HostStorage& storage);
Status write_power_job(const HostStorage& storage, const power_jobs::Running& job);

// Whether a relocation journal's text says a move is in progress, for callers
// that only need that answer. The strict reader decides first; a journal it
// refuses (one written by a later release with an added key, say) is judged by
// its `phase` member alone, so a finished move recorded by a newer release does
// not read as a move that never ends. A journal without a readable phase is in
// progress.
bool relocation_in_progress(std::string_view text);
// The same for the update journal: not final unless its phase is `Committed`
// or `RolledBack`.
bool update_in_progress(std::string_view text);

}  // namespace velmora::state
