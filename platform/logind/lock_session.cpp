#include "platform/logind/lock_session.hpp"

#include "platform/logind/system_bus.hpp"

namespace velmora::platform {

Status lock_logind_session(const std::string& system_bus_address, const std::string& name) {
    auto bus = open_system_bus(system_bus_address);
    if (!bus) return fail(std::move(bus.error()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "LockSession", &error, nullptr, "s",
                                     name.c_str());
    if (r < 0) {
        std::string text = "logind could not lock the session";
        if (error.message != nullptr) text += std::string(": ") + error.message;
        sd_bus_error_free(&error);
        return fail(Error::platform(std::move(text), -r));
    }
    return {};
}

}  // namespace velmora::platform
