/*
 * Reads and writes the records that coordinate an update. The hold goes through the sealed-file
 * calls in a folder the caller names, and that folder is checked before each read or write;
 * health, journal and ledger go through the shared codec calls on an already opened HostStorage.
 * Failures are passed up to the caller.
 */
#include "host/state/update_records.hpp"

namespace velmora::update {

// The position in the name table is used as the enum value, so both lists must keep the same
// order: "Verifying" sits at index 2 and becomes TransactionPhase::Verifying. The match is exact,
// so "verifying" gives the error.
Result<TransactionPhase> match_transaction_phase(std::string_view name) {
    constexpr auto names = json_enum_names(std::type_identity<TransactionPhase>{});
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<TransactionPhase>(i);
    return fail(json::unknown_variant_text(name, names.data(), names.size()));
}

}  // namespace velmora::update

namespace velmora::state {

Result<std::optional<update::Hold>> read_update_hold(const Services& services, const std::filesystem::path& folder) {
    if (auto r = verify_storage_security(folder, true, false); !r) return std::unexpected(r.error());
    auto plain = read_sealed_file(services, folder / kUpdateHoldFile);
    if (!plain) return std::unexpected(std::move(plain.error()));
    // No hold is a success with an empty optional; callers must test the outer result for failure
    // and then the inner one for presence.
    if (!*plain) return std::optional<update::Hold>{};
    auto hold = json::read<update::Hold>((*plain)->view());
    if (!hold) return std::unexpected(std::move(hold.error()));
    return std::optional<update::Hold>(std::move(*hold));
}

Status write_update_hold(const Services& services, const std::filesystem::path& folder, std::string_view nonce,
                         bool machine_scope) {
    if (auto r = verify_storage_security(folder, true, false); !r) return r;
    std::string json = json::to_text(update::Hold{std::string(nonce)});
    return write_sealed_file(services, folder / kUpdateHoldFile, json, machine_scope);
}

Result<std::optional<update::Health>> read_update_health(const HostStorage& storage) {
    return read_codec_record<update::Health>(storage, kUpdateHealthFile);
}
Status write_update_health(const HostStorage& storage, const update::Health& health) {
    return write_codec_record(storage, kUpdateHealthFile, health, true);
}
Result<std::optional<update::Transaction>> read_update_journal(const HostStorage& storage) {
    return read_codec_record<update::Transaction>(storage, kUpdateJournalFile);
}
Status write_update_journal(const HostStorage& storage, const update::Transaction& journal) {
    return write_codec_record(storage, kUpdateJournalFile, journal, false);
}
Result<std::optional<update::Ledger>> read_update_ledger(const HostStorage& storage) {
    return read_codec_record<update::Ledger>(storage, kUpdateLedgerFile);
}
Status write_update_ledger(const HostStorage& storage, const update::Ledger& ledger) {
    return write_codec_record(storage, kUpdateLedgerFile, ledger, false);
}

}  // namespace velmora::state
