#pragma once
// What a test's own logind holds as its scheduled shutdown: the kind ("reboot", "poweroff") and
// the time in microseconds since the epoch; empty when nothing is scheduled.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <utility>

namespace velmora::testing {

inline std::pair<std::string, std::uint64_t> scheduled_shutdown(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::pair<std::string, std::uint64_t> out;
    if (sd_bus_get_property(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "ScheduledShutdown", &error, &reply, "(st)") >= 0) {
        const char* kind = nullptr;
        std::uint64_t at = 0;
        if (sd_bus_message_read(reply, "(st)", &kind, &at) >= 0 && kind != nullptr) out = {kind, at};
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
}

}  // namespace velmora::testing
