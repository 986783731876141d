#include "host/maintenance/service_info.hpp"

namespace velmora::maintenance {

Result<installer::ServiceDefinition> maintenance_service_info(const os::InstallNames& names) {
    auto folder = os::program_files_path(names.maintenance_folder);
    if (!folder) return fail(folder.error());
    installer::ServiceDefinition d;
    d.service_name = names.maintenance_service;
    d.display_name = kMaintenanceDisplayName;
    d.program_path = *folder / names.maintenance_program;
    d.arguments = {"--maintenance-service"};
    return d;
}

asio::awaitable<Status> run(async::CancellationToken token, audit::EventLog& log) {
    (void)audit::report_event(log, "Host maintenance: the update cycle is not available in this build");
    co_await token.wait();
    co_return Status{};
}

}  // namespace velmora::maintenance
