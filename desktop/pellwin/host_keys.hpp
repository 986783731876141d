#pragma once
// Keeping the Host's secrets out of freed memory: the private key as the base64 text its
// configuration holds, and secret texts of JSON bodies wiped once sent.

#include <string_view>

#include "engine/core/secret.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::pellwin {

// Standard base64 with padding, built in a buffer sized once and wiped.
SecretBytes private_key_text(const SecretBytes& private_key);

// Overwrites the text member `key` of an object, whole buffer included.
void wipe_json_text(json::Value& object, std::string_view key);

}  // namespace velmora::desktop::pellwin
