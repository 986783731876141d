#pragma once
// The start record a worker gets from the service before it does anything,
// what the service derives it from, and the worker's checks of it against
// the account it runs as.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/codec.hpp"
#include "engine/security/grant.hpp"

namespace velmora::worker {

inline constexpr std::uint32_t kSetupVersion = 1;
inline constexpr std::uint32_t kAllTools = 0x1FFFF;
// All tools but diskCleanup, powerShellAdmin, commandPromptAdmin and registryEditor.
inline constexpr std::uint32_t kUserTools = 0x3FF7;

struct Setup {
    std::uint32_t version = kSetupVersion;
    std::uint32_t permissions = 0;
    bool elevated = false;
    security::WindowsTarget target;
    std::uint32_t tools = 0;
    bool keep_awake = false;
    bool user_manage = false;
    bool plain_wallpaper = false;
    friend bool operator==(const Setup&, const Setup&) = default;
};

constexpr auto json_schema(std::type_identity<Setup>) {
    using json::field;
    return json::record<Setup>("struct Setup", field("version", &Setup::version),
                               field("permissions", &Setup::permissions), field("elevated", &Setup::elevated),
                               field("target", &Setup::target), field("tools", &Setup::tools),
                               field("keep_awake", &Setup::keep_awake), field("user_manage", &Setup::user_manage),
                               field("plain_wallpaper", &Setup::plain_wallpaper));
}

// A worker's permission word: view, and nothing above the restart bit.
bool capabilities_valid(std::uint32_t permissions) noexcept;

// Whether a user's worker runs the signed-in user's management operations:
// the session may control the PC and run elevated work.
bool user_manage_allowed(std::uint32_t session_permissions) noexcept;

// The record for a worker with `permissions` in a session with
// `session_permissions`: "Invalid worker capabilities", "Elevated worker
// requires elevation permission".
Result<Setup> derive_setup(const security::WindowsTarget& target, std::uint32_t permissions,
                           std::uint32_t session_permissions, bool elevated);

// The worker's reading: the object in any member order or the array of the
// eight values; only white space after it.
Result<Setup> read_setup(std::span<const std::uint8_t> packet);

// The worker's checks of the record against whether it runs as root, with
// the first refusal that applies.
Status check_setup(const Setup& setup, bool system_worker);

}  // namespace velmora::worker
