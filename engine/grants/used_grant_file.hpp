#pragma once
// The used-grant file ("grants.dpapi"): the replay guard's remembered grants
// and watermark, sealed in user scope, so that a restart of the Host does not
// make a grant usable twice. Plaintext before sealing (compact, this order):
//   {"version":1,"hostId":"…","hostKey":"…","watermark":1000,"used":[["…",1150]]}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/json/json.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::json {

// A remembered grant travels as the pair [sessionId, expiry].
template <>
struct Codec<grants::UsedGrant> {
    static constexpr std::string_view expecting = "a tuple of size 2";
    static bool read(Parser& p, grants::UsedGrant& out);
    static void write(Writer& w, const grants::UsedGrant& v);
};

}  // namespace velmora::json

namespace velmora::grants {

inline constexpr std::string_view kUsedGrantFileName = "grants.dpapi";
inline constexpr std::uint32_t kReplayRecordVersion = 1;
// After a start without a usable record, grants expiring before now plus this are refused.
inline constexpr std::uint64_t kRestartMargin = 210;
// What the person at the PC is told when the record could not be used.
inline constexpr std::string_view kUnreadableRecordNotice =
    "The record of used session grants could not be read; requests from before this restart are refused.";

struct ReplayRecord {
    std::uint32_t version = 0;
    std::string host_id;
    std::string host_key;
    std::uint64_t watermark = 0;
    std::vector<UsedGrant> used;

    friend bool operator==(const ReplayRecord&, const ReplayRecord&) = default;
};

constexpr auto json_schema(std::type_identity<ReplayRecord>) {
    using json::field;
    return json::record<ReplayRecord>("struct ReplayRecord", field("version", &ReplayRecord::version),
                                      field("hostId", &ReplayRecord::host_id),
                                      field("hostKey", &ReplayRecord::host_key),
                                      field("watermark", &ReplayRecord::watermark), field("used", &ReplayRecord::used));
}

// The record a save writes for `guard`: its live entries (at most 10,000, as
// the guard never holds more).
ReplayRecord replay_record_of(const ReplayGuard& guard);
// Fails with "Unreadable replay record", the JSON reader's error as its cause.
Result<ReplayRecord> parse_replay_record(std::string_view text);

// Writes the used-grant file: the record, sealed in user scope, to the path
// with its extension replaced by "tmp" (always a new file: one already there is
// removed first), flushed to disk, then renamed over `path`. Missing folders
// are created owner-only. A failed rename gives "Could not replace the used-grant file" (the
// file-system error as cause) and leaves the temporary file; on any failure
// the file at `path` is the old one.
Status save_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, const ReplayGuard& guard);

// What starting from the used-grant file came to.
struct LoadOutcome {
    // True when the stored grants and watermark were merged into the guard.
    bool restored = false;
    // Otherwise why not; the guard's watermark was raised to now + 210 seconds
    // and the caller tells the person at the PC kUnreadableRecordNotice.
    std::optional<Error> reason;
};

// Reads, unseals and parses the file and restores the guard from it when it
// is a version 1 record of the guard's Host id and key. A file that is
// missing, cannot be unsealed or parsed, has another version, or belongs to
// another Host identity raises the watermark instead, so that no grant issued
// before this start is accepted.
LoadOutcome load_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, ReplayGuard& guard,
                             std::uint64_t now);

}  // namespace velmora::grants
