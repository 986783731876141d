#pragma once
// Run-once support's start: the support session resumed after the program's own restart of
// the PC when its marker and saved details are there, else a new run-once Host registered with
// the built-in server, its answer and signed policy checked, and the Host started. The new
// Host's configuration stays in memory.

#include <boost/asio/awaitable.hpp>

#include "desktop/pellwin/in_process_host.hpp"
#include "engine/trust/server_config.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kRegisterPath = "/v1/remote/pellwin";
inline constexpr std::string_view kResumeFailed = "Pellwin could not resume after its own restart: ";

// A registration answer checked in its order against the built-in configuration: the new
// Host's configuration without its key pair, or the first failing check's text.
Result<security::HostConfig> read_registration(const json::Value& reply, const trust::ServerConfig& built_in,
                                               std::uint64_t now);

// {"hostId", "code", "pellwin": true, "expiresAt"} (with "reconnect" and "message" after a
// resume), or the failure's text.
boost::asio::awaitable<Result<json::Value>> start_pellwin_session(HostServices& services);

}  // namespace velmora::desktop::pellwin
