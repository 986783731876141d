/*
 * Builds the two background jobs of a Host start as closures over the program's services; `host`
 * and `keys` are held by reference and must outlive them.
 */
#include "desktop/crash_reports/crash_reports.hpp"
#include "desktop/pellwin/program_host.hpp"
#include "desktop/runtime/host_inventory.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {

HostSideTasks program_side_tasks(HostServices& host, secure_store::KeyStore& keys, runtime::LaunchMode mode) {
    HostSideTasks side;
    side.inventory = [&host](runtime::HostConfig poster, async::CancellationToken stop) -> boost::asio::awaitable<void> {
        // Copied into the coroutine's frame, from which the report task receives its own transport
        // and pool.
        runtime::ApiTransport api = host.api;
        async::BlockingPool pool = host.blocking;
        inventory::ReportParts base;
        auto reporting = runtime::inventory_report_task(std::move(poster), std::move(api), std::move(pool),
                                                        std::move(stop), std::move(base));
        co_await std::move(reporting);
    };
    // Unlike the inventory report this is a plain call, not a coroutine: it occupies the calling
    // thread until upload_pending returns.
    side.crash_upload = [&host, &keys, mode](std::string server, std::string tenant, std::string id, SecretBytes credential) {
        crash_reports::upload_pending(
            crash_reports::UploadInputs{host.api, std::move(server), std::move(tenant), std::move(id), std::move(credential)},
            keys, mode);
    };
    return side;
}

}  // namespace velmora::desktop::pellwin
