#pragma once
// The records through which the Maintenance service and the Host service
// coordinate an update: the hold, the update journal, the Host's health and
// the ledger. Their own members are read leniently (unknown keys skipped);
// the release description and file entries they embed (host/update) refuse
// unknown keys.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"
#include "host/state/state_files.hpp"
#include "host/update/manifest.hpp"

namespace velmora::update {

enum class TransactionPhase : std::uint8_t { Prepared, Applying, Verifying, Committed, RollingBack, RolledBack };

constexpr std::array<std::string_view, 6> json_enum_names(std::type_identity<TransactionPhase>) {
    return {"Prepared", "Applying", "Verifying", "Committed", "RollingBack", "RolledBack"};
}

// The phase of that exact name; the reader's unknown-variant error otherwise.
Result<TransactionPhase> match_transaction_phase(std::string_view name);

struct Hold {
    std::string nonce;
    friend bool operator==(const Hold&, const Hold&) = default;
};

constexpr auto json_schema(std::type_identity<Hold>) {
    return json::record<Hold>("struct Hold", json::field("nonce", &Hold::nonce));
}

struct Transaction {
    TransactionPhase phase = TransactionPhase::Prepared;
    std::string nonce;
    std::string previous_version;
    Manifest manifest;
    ArtifactPair previous;
    bool retry_after_unlock = false;
    friend bool operator==(const Transaction&, const Transaction&) = default;
};

constexpr auto json_schema(std::type_identity<Transaction>) {
    return json::record<Transaction>(
        "struct Transaction", json::field("phase", &Transaction::phase), json::field("nonce", &Transaction::nonce),
        json::field("previous_version", &Transaction::previous_version),
        json::field("manifest", &Transaction::manifest),
        json::field<ArtifactPairCodec>("previous", &Transaction::previous),
        json::field("retry_after_unlock", &Transaction::retry_after_unlock, json::kDefault));
}

struct Health {
    std::string version;
    std::uint32_t pid = 0;
    std::uint64_t checked = 0;
    std::optional<std::string> hold;  // required in the array form, null written when none
    friend bool operator==(const Health&, const Health&) = default;
};

constexpr auto json_schema(std::type_identity<Health>) {
    return json::record<Health>("struct Health", json::field("version", &Health::version),
                                json::field("pid", &Health::pid), json::field("checked", &Health::checked),
                                json::field("hold", &Health::hold));
}

struct Deferral {
    std::string version;
    std::uint64_t since = 0;
    friend bool operator==(const Deferral&, const Deferral&) = default;
};

constexpr auto json_schema(std::type_identity<Deferral>) {
    return json::record<Deferral>("struct Deferral", json::field("version", &Deferral::version),
                                  json::field("since", &Deferral::since));
}

struct Ledger {
    std::string high_water;
    std::string message;
    std::optional<Deferral> deferred;  // left out when none
    friend bool operator==(const Ledger&, const Ledger&) = default;
};

constexpr auto json_schema(std::type_identity<Ledger>) {
    return json::record<Ledger>("struct Ledger", json::field("high_water", &Ledger::high_water),
                                json::field("message", &Ledger::message),
                                json::field("deferred", &Ledger::deferred, json::kDefault | json::kOmitEmpty));
}

}  // namespace velmora::update

namespace velmora::state {

// update-hold.dpapi in the given (strictly checked) folder.
Result<std::optional<update::Hold>> read_update_hold(const Services& services, const std::filesystem::path& folder);
Status write_update_hold(const Services& services, const std::filesystem::path& folder, std::string_view nonce,
                         bool machine_scope);
Result<std::optional<update::Health>> read_update_health(const HostStorage& storage);
Status write_update_health(const HostStorage& storage, const update::Health& health);
Result<std::optional<update::Transaction>> read_update_journal(const HostStorage& storage);
Status write_update_journal(const HostStorage& storage, const update::Transaction& journal);
Result<std::optional<update::Ledger>> read_update_ledger(const HostStorage& storage);
Status write_update_ledger(const HostStorage& storage, const update::Ledger& ledger);

}  // namespace velmora::state
