#pragma once
// The two pieces of the Host state folder the update code shares: the
// Updates folder, where downloads are staged, and update-policy.json, the
// switch that turns automatic Host updates off. Both are held to the strict
// storage check; neither is ever repaired.

#include <filesystem>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kUpdatesFolderName = "Updates";
inline constexpr std::string_view kUpdatePolicyFile = "update-policy.json";
inline constexpr std::uintmax_t kMaxUpdatePolicySize = 1024;

struct Policy {
    bool automatic_updates = true;
};

constexpr auto json_schema(std::type_identity<Policy>) {
    return json::strict_record<Policy>("struct Policy", json::field("automaticUpdates", &Policy::automatic_updates));
}

// The Updates folder inside the Host state folder, created on first use.
Result<std::filesystem::path> updates_dir(const std::filesystem::path& state_folder);
// True when automatic updates are on: the file is absent or says so. A file
// that is there but insecure, too large or malformed is an error, never "on".
Result<bool> read_update_policy(const std::filesystem::path& state_folder);

}  // namespace velmora::maintenance
