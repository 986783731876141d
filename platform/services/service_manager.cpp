#include "platform/services/service_manager.hpp"

#include "platform/os/known_folders.hpp"

namespace velmora::platform {

Error service_error(std::string message, int code) { return Error::platform(std::move(message), code); }

Status start_unless_running(ServiceManager& services, std::string_view name) {
    auto started = services.start(name);
    if (!started && started.error().code() == kErrorServiceAlreadyRunning) return {};
    return started;
}

}  // namespace velmora::platform

namespace velmora::os {

Result<std::uint32_t> service_process_id(platform::ServiceManager& services) {
    auto status = services.query_status(install_names().host_service);
    if (!status) return fail(status.error());
    if (status->state != platform::ServiceState::running || status->process_id == 0)
        return fail("Host service is not running");
    return status->process_id;
}

}  // namespace velmora::os
