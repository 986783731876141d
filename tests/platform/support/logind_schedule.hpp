#pragma once
// What a test's own logind holds as its scheduled shutdown: the kind ("reboot", "poweroff") and
// the time in microseconds since the epoch; empty when nothing is scheduled. Its message, and its
// cancelling.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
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

// The message logind tells the users with its scheduled shutdown.
inline std::string wall_message(sd_bus* bus) {
    char* text = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    (void)sd_bus_get_property_string(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "WallMessage", &error, &text);
    sd_bus_error_free(&error);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// Cancels what the test's own logind holds, so that nothing is left scheduled.
inline void cancel_scheduled_shutdown(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    (void)sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "CancelScheduledShutdown", &error, nullptr, "");
    sd_bus_error_free(&error);
}

}  // namespace velmora::testing
