#include "platform/power/shutdown.hpp"

#include <systemd/sd-bus.h>
#include <time.h>

#include "platform/logind/system_bus.hpp"

namespace velmora::os {
namespace {

Error bus_error(std::string_view what, int r, const sd_bus_error& e) {
    std::string text(what);
    if (e.message != nullptr) text += std::string(": ") + e.message;
    return Error::platform(std::move(text), -r);
}

}  // namespace

Status LogindShutdown::initiate(const ShutdownRequest& request) {
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "SetWallMessage", &error, nullptr, "sb",
                               request.message.c_str(), 1);
    if (r < 0) {
        Error e = bus_error("logind refused the shutdown notice", r, error);
        sd_bus_error_free(&error);
        return fail(std::move(e));
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t at_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u +
                                static_cast<std::uint64_t>(request.grace.count()) * 1'000'000u;
    r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ScheduleShutdown", &error, nullptr, "st",
                           request.restart ? "reboot" : "poweroff", at_us);
    if (r < 0) {
        Error e = bus_error("logind refused to schedule the shutdown", r, error);
        sd_bus_error_free(&error);
        return fail(std::move(e));
    }
    return {};
}

Result<bool> LogindShutdown::may_restart() {
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "CanReboot", &error, &reply, "");
    if (r < 0) {
        Error e = bus_error("logind could not say whether the PC may restart", r, error);
        sd_bus_error_free(&error);
        return fail(std::move(e));
    }
    const char* answer = nullptr;
    r = sd_bus_message_read(reply, "s", &answer);
    const std::string verdict = r < 0 || answer == nullptr ? std::string() : std::string(answer);
    sd_bus_message_unref(reply);
    if (r < 0) return fail(Error::platform("logind's answer to CanReboot could not be read", -r));
    return verdict == "yes" || verdict == "challenge";
}

Status initiate_shutdown(Shutdown& shutdown, bool restart, std::chrono::seconds grace, std::string_view message) {
    return shutdown.initiate(ShutdownRequest{restart, grace, std::string(message)});
}

}  // namespace velmora::os
