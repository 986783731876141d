#pragma once
// The service's start of the inventory report task: the identity fields
// copied from the daemon's protector record, the credentials re-read from the
// identity watch for every upload, the daemon's HTTPS client, and the Host
// secret's copy wiped once the upload is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "engine/core/cancel_token.hpp"
#include "engine/core/watch.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/key_upkeep.hpp"
#include "host/daemon/long_poll.hpp"
#include "host/inventory/report_task.hpp"

namespace velmora::daemon {

struct Daemon;

// POSTs the upload form to the Host's inventory resource with the credentials as they are now;
// the answer is read and dropped, a refusal or an unreadable answer comes back as the error.
boost::asio::awaitable<Status> post_inventory(const HttpClient& client, const IdentitySnapshot& credentials,
                                              std::string body);

// Runs the report task until `token` is cancelled. `base` gives what tests replace (collector,
// update check, clock, waits); its identity and poster are the service's.
boost::asio::awaitable<void> run_inventory_task(async::CancellationToken token,
                                                std::shared_ptr<SharedProtectorKind> identity_status,
                                                async::WatchReceiver<IdentitySnapshot> credentials,
                                                HttpClient client, inventory::ReportParts base = {});

// The daemon start's step that starts the task detached on `ex`.
std::function<void(Daemon&, async::CancellationToken)> inventory_start(boost::asio::any_io_executor ex,
                                                                       inventory::ReportParts base = {});

}  // namespace velmora::daemon
