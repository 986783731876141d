#pragma once
// The session permission bits: one unsigned 32-bit mask, the `permissions` of
// a grant, of a Host policy and of a viewer link's access record. Every grant
// carries View.

#include <cstdint>

namespace velmora::session {

inline constexpr std::uint32_t kPermissionView = 1u << 0;             // "view screen"
inline constexpr std::uint32_t kPermissionInput = 1u << 1;            // "control keyboard and mouse"
inline constexpr std::uint32_t kPermissionClipboardRead = 1u << 2;    // "read clipboard"
inline constexpr std::uint32_t kPermissionClipboardWrite = 1u << 3;   // "write clipboard"
inline constexpr std::uint32_t kPermissionFilesRead = 1u << 4;        // "read transfer files"
inline constexpr std::uint32_t kPermissionFilesWrite = 1u << 5;       // "write transfer files"
inline constexpr std::uint32_t kPermissionElevated = 1u << 6;         // elevated applications, secure desktop, restart
inline constexpr std::uint32_t kPermissionSignInScreen = 1u << 7;     // needs View and Input
inline constexpr std::uint32_t kPermissionRestart = 1u << 8;          // restart without a display name
inline constexpr std::uint32_t kAllPermissions = 0x1FF;

inline constexpr std::uint32_t kPermissionViewAndInput = kPermissionView | kPermissionInput;

}  // namespace velmora::session
