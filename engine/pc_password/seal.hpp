#pragma once
// The PC password, sealed by the Viewer to one Host with the one-way Noise
// pattern N, so that only that Host can open it and only for one tenant, Host
// and purpose. The seal is the base64 of the single handshake message
// (ephemeral key, then the encrypted payload
// {"password":…,"issuedAt":…,"nonce":…} and its tag); the prologue is
//   "velmora-pc-password-v1\n<tenant>\n<host>\n<binding>"
// where the binding is the Viewer's own static key (session access) or
// "power:" and a power request key (a restart or shutdown).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::pc_password {

inline constexpr std::string_view kProtocol = "velmora-pc-password-v1";
inline constexpr std::size_t kMaxPasswordChars = 128;
inline constexpr std::size_t kMaxSealChars = 1024;

// The prologue text that binds a seal.
std::string prologue(std::string_view tenant_id, std::string_view host_id, std::string_view binding);

// Seals `password` (UTF-8, 1 to 128 characters) to the Host key (base64 of its
// 32-byte X25519 public key). Every copy of the password this makes is wiped,
// and `password` itself is overwritten with zero bytes before returning, in
// every outcome. Failures: "Enter the PC's password", "Invalid Host key" (with
// the base64 error as cause when it does not decode), "No random numbers", the
// Noise layer's error, "The password is too long" (a seal over 1024 characters).
Result<std::string> seal_password(std::string_view host_key, std::string_view tenant_id, std::string_view host_id,
                                  std::string_view binding, std::span<char> password, std::uint64_t issued_at);

// 32 lower-case hexadecimal digits of 16 random bytes; "No random numbers" on failure.
Result<std::string> new_power_request_key();
bool is_power_request_key(std::string_view key) noexcept;
// "power:" and the key; "Invalid power request key" for a text of another form.
Result<std::string> power_request_label(std::string_view key);

}  // namespace velmora::pc_password
