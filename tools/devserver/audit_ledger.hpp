#pragma once
// The organisation's activity ledger: every session the server made and ended, and every event a
// Host posted about it, kept in arrival order as a hash chain. Each entry's hash covers its own
// members and the hash of the entry before it, so changing a kept entry shows in the check:
// that entry's hash no longer matches, and the next entry's link breaks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"

namespace velmora::devserver {

struct AuditEntry {
    std::uint64_t sequence = 0;  // 1 for the first entry, one more for each after it
    std::uint64_t at = 0;        // Unix milliseconds
    std::string kind;            // dotted, as "session.started"
    std::string actor;           // who did it: a technician, a Host or the server
    std::string subject;         // what it was done to: a session id or a Host id
    std::string session;         // the session it belongs to, empty for none
    std::string detail;
    std::string previous_hash;   // lower-case hex; empty for the first entry
    std::string hash;
};

// How one entry stands in the chain: its hash recomputes, and it links to the entry before it.
struct AuditStanding {
    AuditEntry entry;
    bool valid = false;
    bool linked = false;
};

struct ChainCheck {
    std::uint64_t events = 0;
    std::optional<std::uint64_t> broken_at;  // the first entry whose hash or link fails
    std::string reason;
};

class AuditLedger {
public:
    void record(std::string kind, std::string actor, std::string subject, std::string session, std::string detail);
    // Every entry, oldest first, with how it stands.
    std::vector<AuditStanding> standings() const;
    ChainCheck verify() const;
    // A test's tampering: the entry's detail changes and its hash stays. False for no such entry.
    bool alter(std::uint64_t sequence, std::string detail);

    static std::string hash_of(const AuditEntry& entry);

private:
    mutable Guarded<std::vector<AuditEntry>> entries_;
};

}  // namespace velmora::devserver
