/*
 * Builds the hashed epoch names of Windows sessions and hands grant payloads to the JSON reader.
 */
#include "engine/security/grant.hpp"

#include <string>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::security {

// The colons keep the parts apart: without them, 1 and 23 would hash like 12 and 3. A high part of
// -1 is written "-1", not as 4294967295.
std::string sign_in_epoch(std::string_view sid, std::int32_t logon_id_high, std::uint32_t logon_id_low) {
    std::string text(sid);
    text += ':';
    text += std::to_string(logon_id_high);
    text += ':';
    text += std::to_string(logon_id_low);
    return hex::encode(crypto::sha256(text));
}

std::string sign_in_screen_epoch(std::uint32_t session_id) {
    return hex::encode(crypto::sha256("windows-signin:" + std::to_string(session_id)));
}

Result<Grant> parse_grant(std::string_view payload) { return json::read<Grant>(payload); }

bool deserialize_windows_target(json::Parser& parser, std::optional<WindowsTarget>& out) {
    return json::Codec<std::optional<WindowsTarget>>::read(parser, out);
}

}  // namespace velmora::security
