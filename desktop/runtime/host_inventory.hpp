#pragma once
// The in-process Host's form of the inventory report task: no identity
// fields, the fixed credentials of its HostConfig copy, and `host_post` on
// the blocking pool, with the desktop program's failure texts.

#include <boost/asio/awaitable.hpp>

#include "desktop/runtime/host_requests.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "host/inventory/report_task.hpp"

namespace velmora::desktop::runtime {

// "/v1/remote/hosts/<host id>/inventory", the id as one path segment; an empty id is refused.
Result<std::string> inventory_path(std::string_view host_id);

// Runs until `stop` (a child of the in-process Host's token) is cancelled. `base` gives what
// tests replace (collector, update check, clock, waits); the program passes a default one. No
// default argument: g++ 12 destroys a coroutine's defaulted class argument twice when the call
// is the operand of co_await.
boost::asio::awaitable<void> inventory_report_task(HostConfig config, ApiTransport transport,
                                                   async::BlockingPool pool, async::CancellationToken stop,
                                                   inventory::ReportParts base);

}  // namespace velmora::desktop::runtime
