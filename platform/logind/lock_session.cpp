/*
 * Asks logind over the system bus to lock or end a session, both through one helper that opens a
 * connection for the single call and closes it on return.
 */
#include "platform/logind/lock_session.hpp"

#include "platform/logind/system_bus.hpp"

namespace velmora::platform {
namespace {

// One org.freedesktop.login1.Manager method that takes a session name.
Status call_on_session(const std::string& system_bus_address, const char* method, const std::string& name,
                       std::string_view failure) {
    auto bus = open_system_bus(system_bus_address);
    if (!bus) return fail(std::move(bus.error()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The reply is not wanted, hence the null pointer; a negative r is an errno with its sign
    // flipped, so -r restores it.
    const int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", method, &error, nullptr, "s", name.c_str());
    if (r < 0) {
        std::string text(failure);
        // The message belongs to error, so it is copied before sd_bus_error_free releases it.
        if (error.message != nullptr) text += std::string(": ") + error.message;
        sd_bus_error_free(&error);
        return fail(Error::platform(std::move(text), -r));
    }
    return {};
}

}  // namespace

Status lock_logind_session(const std::string& system_bus_address, const std::string& name) {
    return call_on_session(system_bus_address, "LockSession", name, "logind could not lock the session");
}

Status terminate_logind_session(const std::string& system_bus_address, const std::string& name) {
    return call_on_session(system_bus_address, "TerminateSession", name, "logind could not end the session");
}

}  // namespace velmora::platform
