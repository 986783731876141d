#pragma once
// The organisation recording keys a technician has accepted: per server and tenant ("key id"),
// the fingerprint of the recording key seen first or accepted later, in recording-keys.json in
// the user's local application data. A key that changes stops recording until it is accepted,
// unless the organisation manages its key, in which case the new one replaces the old silently.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/json/value.hpp"

namespace velmora::recording {

inline constexpr std::size_t kMaxAcceptedKeysFile = 65536;

// The organisation's recording settings as the server gives them.
struct RecordingSettings {
    std::string mode = "off";
    std::optional<crypto::X25519PublicKey> public_key;
    std::string key_id;  // server URL without trailing "/", "|", tenant id
    bool managed = false;
};

// From the answers of GET /v1/remote/recording and GET /v1/me and the configured server URL;
// answers of another shape give the defaults.
RecordingSettings settings_from_answers(const json::Value& recording_answer, const json::Value& me_answer,
                                        std::string_view server_url);
// The "keys" member of the private keys answer: its string elements in order, else nothing.
std::vector<std::string> private_keys_from_answer(const json::Value& answer);

struct Pins {
    std::map<std::string, std::string, std::less<>> keys;
    friend bool operator==(const Pins&, const Pins&) = default;
};

constexpr auto json_schema(std::type_identity<Pins>) {
    return json::record<Pins>("struct Pins", json::field("keys", &Pins::keys));
}

// recording-keys.json in the local application data folder; "unknown path" when there is none.
Result<std::filesystem::path> accepted_keys_path();
// The accepted keys; empty when the file does not exist.
Result<Pins> read_accepted_keys(const std::filesystem::path& path);
// The file's text: two-space indentation, no final line end, "{}" for no keys.
std::string accepted_keys_text(const Pins& pins);
// Writes the whole text to the ".pending" file beside it and renames that into place.
Status save_accepted_keys(const std::filesystem::path& path, const Pins& pins);

struct NotAccepted {};
struct Accepted {};
struct Changed {
    std::string accepted;  // the fingerprint stored before
};
using KeyCheck = std::variant<NotAccepted, Accepted, Changed>;

// Compares the fingerprint stored for the settings' key id with `fingerprint`; a managed key that
// changed is stored in its place (and saved) at once.
Result<KeyCheck> check_accepted_key(const std::filesystem::path& path, Pins& pins, const RecordingSettings& settings,
                                    std::string_view fingerprint);
std::string key_changed_message(std::string_view old_fingerprint, std::string_view new_fingerprint);

}  // namespace velmora::recording
