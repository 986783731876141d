#pragma once
// The Host and Maintenance service mains: the control handler, the runtime, the service body
// that runs the kind's work and makes the stop reports, and the Stopped report at the end.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/error.hpp"
#include "platform/services/service_dispatcher.hpp"

namespace velmora::main {

namespace asio = boost::asio;

enum class ServiceKind { host, maintenance };

inline constexpr std::string_view kServiceStopped = "Installed Host service stopped: ";

// A service's work: it watches the token, returns once it has been cancelled, or earlier with
// an error. Blocking calls go to the pool.
using ServiceWork = std::function<asio::awaitable<Status>(async::CancellationToken, async::BlockingPool)>;

struct ServiceParts {
    audit::EventLog& log;
    // The Host daemon (Host) or the maintenance cycle (Maintenance).
    ServiceWork work;
    // The name refresh, run on a detached thread at each Host start; none: not run.
    std::function<void()> apply_current_names;
    // Whether the process runs as the installed LocalSystem service.
    std::function<Status()> require_local_system;
    // Fails instead of building the runtime; none: the runtime is built.
    std::function<Status()> runtime_failure;
    // How long the shutdown waits for blocking work still running.
    std::chrono::milliseconds blocking_grace{10000};
};

// The control handler: stop and shutdown cancel the token, interrogate answers 0, every other
// control 120 (not implemented) and changes nothing.
std::uint32_t control_handler(std::uint32_t control, const async::CancellationToken& token);

// The service main of `kind` on a connection to its service manager; returns when the service
// has stopped. Errors end in the event "Installed Host service stopped: …".
void run_service(ServiceKind kind, platform::ServiceConnection& connection, const ServiceParts& parts);

// Runs the service body: the work, with a Stop pending report once the token is cancelled and
// one more every `period` while the work goes on.
asio::awaitable<Status> service_body(async::CancellationToken token, platform::ServiceStatusReporter& reporter,
                                     ServiceWork work, async::BlockingPool pool,
                                     std::chrono::milliseconds period = std::chrono::seconds(5));

// The installed Host, and the embedded one: the daemon's work (with its status pipe) with the
// token.
asio::awaitable<Status> run_installed_host(async::CancellationToken token, async::BlockingPool pool,
                                           ServiceWork daemon);

// Runs `body` to its end on a runtime of its own (one thread, a blocking pool beside it), then
// cancels `token`, drops the tasks still running and gives blocking work `grace` before it is
// abandoned.
Status run_to_completion(const std::function<asio::awaitable<Status>(async::BlockingPool)>& body,
                         std::chrono::milliseconds grace, const async::CancellationToken& token);

// The dispatcher call of `--service` and `--maintenance-service` with the service name of the
// process's names table; answers the process's exit status.
Result<int> dispatch_service(ServiceKind kind, const ServiceParts& parts);

}  // namespace velmora::main
