#include "host/state/maintenance_records.hpp"

#include <algorithm>

namespace velmora::relocation {

std::uint64_t settle_delay_seconds(std::uint32_t failed_undos) noexcept {
    constexpr std::uint64_t kBase = 21600, kCeiling = 604800;
    if (failed_undos == 0) return kBase;
    const std::uint32_t shift = std::min<std::uint32_t>(failed_undos - 1, 16);
    return std::min<std::uint64_t>(kBase << shift, kCeiling);
}

}  // namespace velmora::relocation

namespace velmora::safemode {

Result<Marker> read_marker(std::string_view text) { return json::read<Marker>(text); }

}  // namespace velmora::safemode

namespace velmora::state {
namespace {

// The `phase` member of a journal read as any JSON object.
template <class Phase>
std::optional<Phase> loose_phase(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* phase = value->find("phase");
    if (phase == nullptr) return std::nullopt;
    auto parsed = json::from_text<Phase>(json::to_text(*phase));
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

Result<relocation::Relocation> deserialize_relocation(std::string_view text) {
    return json::read<relocation::Relocation>(text);
}
Result<maintenance::MaintenanceSwap> deserialize_maintenance_swap(std::string_view text) {
    return json::read<maintenance::MaintenanceSwap>(text);
}
Result<maintenance::MaintenanceHealth> deserialize_maintenance_health(std::string_view text) {
    return json::read<maintenance::MaintenanceHealth>(text);
}
Result<power_jobs::Running> deserialize_running(std::string_view text) {
    return json::read<power_jobs::Running>(text);
}

Result<std::optional<relocation::Relocation>> read_relocation_journal(const HostStorage& storage) {
    return read_codec_record<relocation::Relocation>(storage, kRelocationJournalFile);
}
Status write_relocation_journal(const HostStorage& storage, const relocation::Relocation& journal) {
    return write_codec_record(storage, kRelocationJournalFile, journal, true);
}
Result<std::optional<maintenance::MaintenanceSwap>> read_maintenance_journal(const HostStorage& storage) {
    return read_codec_record<maintenance::MaintenanceSwap>(storage, kMaintenanceJournalFile);
}
Status write_maintenance_journal(const HostStorage& storage, const maintenance::MaintenanceSwap& journal) {
    return write_codec_record(storage, kMaintenanceJournalFile, journal, false);
}
Result<std::optional<maintenance::MaintenanceHealth>> read_maintenance_health(const HostStorage& storage) {
    return read_codec_record<maintenance::MaintenanceHealth>(storage, kMaintenanceHealthFile);
}
Status write_maintenance_health(const HostStorage& storage, const maintenance::MaintenanceHealth& health) {
    return write_codec_record(storage, kMaintenanceHealthFile, health, false);
}
Result<std::optional<power_jobs::Running>> read_power_job(const HostStorage& storage) {
    return read_codec_record<power_jobs::Running>(storage, kPowerJobFile);
}
Status write_power_job(const HostStorage& storage, const power_jobs::Running& job) {
    return write_codec_record(storage, kPowerJobFile, job, false);
}

bool relocation_in_progress(std::string_view text) {
    if (auto journal = deserialize_relocation(text)) return relocation::in_progress(journal->phase);
    auto phase = loose_phase<relocation::RelocationPhase>(text);
    return !phase || relocation::in_progress(*phase);
}

bool update_in_progress(std::string_view text) {
    using update::TransactionPhase;
    const auto final_phase = [](TransactionPhase p) {
        return p == TransactionPhase::Committed || p == TransactionPhase::RolledBack;
    };
    if (auto journal = json::read<update::Transaction>(text)) return !final_phase(journal->phase);
    auto phase = loose_phase<TransactionPhase>(text);
    return !phase || !final_phase(*phase);
}

}  // namespace velmora::state
