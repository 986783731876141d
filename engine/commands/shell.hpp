#pragma once
// The two consoles a command or a library script runs in.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace velmora::commands {

enum class Shell : std::uint8_t { power_shell, cmd };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<Shell>) { return {"powerShell", "cmd"}; }

}  // namespace velmora::commands
