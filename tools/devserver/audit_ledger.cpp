/*
 * Appends events to an in-memory hash chain and checks the chain on request. record fills in an
 * entry's number, time and link before hash_of seals it; standings recomputes the hashes and
 * compares the links, and verify boils that down to the first entry that fails. One lock guards
 * the entries.
 */
#include "tools/devserver/audit_ledger.hpp"

#include <chrono>

#include "engine/identity/sealed.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {

// Covers every member but the hash itself. A member added to AuditEntry is not protected by the
// chain until it is listed here too.
std::string AuditLedger::hash_of(const AuditEntry& e) {
    // A JSON object's text is in member order, so the same entry always hashes the same.
    const json::Value covered = json::Object{{"actor", e.actor},     {"at", e.at},
                                             {"detail", e.detail},   {"kind", e.kind},
                                             {"previous", e.previous_hash}, {"sequence", e.sequence},
                                             {"session", e.session}, {"subject", e.subject}};
    return identity::sha256_hex(json::to_text(covered));
}

void AuditLedger::record(std::string kind, std::string actor, std::string subject, std::string session,
                         std::string detail) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Held from reading the size to the push_back, so two events recorded at once cannot take the
    // same number or link to the same entry.
    auto entries = entries_.lock();
    AuditEntry e{entries->size() + 1,
                 static_cast<std::uint64_t>(now.count()),
                 std::move(kind),
                 std::move(actor),
                 std::move(subject),
                 std::move(session),
                 std::move(detail),
                 entries->empty() ? std::string() : entries->back().hash,
                 {}};
    e.hash = hash_of(e);
    entries->push_back(std::move(e));
}

std::vector<AuditStanding> AuditLedger::standings() const {
    // The lock lasts only for this copy, so the hashing below does not hold up record.
    const std::vector<AuditEntry> entries = *entries_.lock();
    std::vector<AuditStanding> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The link is compared with the hash the entry before has stored, not with a recomputed
        // one: after alter(3, ...) entry 3 is no longer valid, while entry 4 still links.
        const std::string expected_previous = i == 0 ? std::string() : entries[i - 1].hash;
        out.push_back(AuditStanding{entries[i], hash_of(entries[i]) == entries[i].hash,
                                    entries[i].previous_hash == expected_previous});
    }
    return out;
}

ChainCheck AuditLedger::verify() const {
    ChainCheck check;
    for (const AuditStanding& s : standings()) {
        // Only the first failure is kept, but the loop runs on so that events counts the whole
        // ledger.
        if (!check.broken_at && (!s.valid || !s.linked)) {
            check.broken_at = s.entry.sequence;
            check.reason = !s.valid ? "The event's hash does not match its contents"
                                    : "The event does not link to the event before it";
        }
        ++check.events;
    }
    return check;
}

bool AuditLedger::alter(std::uint64_t sequence, std::string detail) {
    auto entries = entries_.lock();
    // Sequences start at 1, so entry n sits at index n - 1; 0 must be refused before the
    // subtraction wraps.
    if (sequence == 0 || sequence > entries->size()) return false;
    (*entries)[sequence - 1].detail = std::move(detail);
    return true;
}

}  // namespace velmora::devserver
