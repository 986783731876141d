#pragma once
// Run-once support's start: the support session resumed after the program's own restart of
// the PC when its marker and saved details are there, else a new run-once Host registered with
// the built-in server, its answer and signed policy checked, and the Host started. The new
// Host's configuration stays in memory.

#include <boost/asio/awaitable.hpp>

#include "desktop/pellwin/in_process_host.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kRegisterPath = "/v1/remote/pellwin";
inline constexpr std::string_view kResumeFailed = "Pellwin could not resume after its own restart: ";

// {"hostId", "code", "pellwin": true, "expiresAt"} (with "reconnect" and "message" after a
// resume), or the failure's text.
boost::asio::awaitable<Result<json::Value>> start_pellwin_session(HostServices& services);

}  // namespace velmora::desktop::pellwin
