#pragma once
// The Maintenance service's definition, and its work while the update cycle is not part of
// this build.

#include <boost/asio/awaitable.hpp>

#include "engine/audit/event_log.hpp"
#include "engine/core/cancel_token.hpp"
#include "host/installer/services.hpp"

namespace velmora::maintenance {

namespace asio = boost::asio;

inline constexpr std::string_view kMaintenanceDisplayName = "Velmora Host Maintenance";

// The Maintenance program under Program Files, run with `--maintenance-service`.
Result<installer::ServiceDefinition> maintenance_service_info(const os::InstallNames& names);

// Writes once that the update cycle is not available, then idles until `token` is cancelled,
// so that the service runs rather than restarting over and over.
asio::awaitable<Status> run(async::CancellationToken token, audit::EventLog& log);

}  // namespace velmora::maintenance
