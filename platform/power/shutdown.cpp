#include "platform/power/shutdown.hpp"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "platform/logind/system_bus.hpp"

namespace velmora::os {
namespace {

Error bus_error(std::string_view what, int r, const sd_bus_error& e) {
    std::string text(what);
    if (e.message != nullptr) text += std::string(": ") + e.message;
    return Error::platform(std::move(text), -r);
}

// The uids of logind's sessions.
Result<std::vector<std::uint32_t>> session_uids(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListSessions", &error, &reply, "");
    if (r < 0) {
        Error e = bus_error("logind could not list the sessions", r, error);
        sd_bus_error_free(&error);
        return fail(std::move(e));
    }
    std::vector<std::uint32_t> uids;
    r = sd_bus_message_enter_container(reply, 'a', "(susso)");
    while (r > 0) {
        const char* id = nullptr;
        std::uint32_t uid = 0;
        const char* user = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        if (r > 0) uids.push_back(uid);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return fail(Error::platform("logind's session list could not be read", -r));
    return uids;
}

// Orders every shutdown call of the process with its fallbacks.
std::mutex& shutdown_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool other_accounts_signed_in(const std::vector<std::uint32_t>& session_uids) {
    return std::adjacent_find(session_uids.begin(), session_uids.end(), std::not_equal_to<>()) != session_uids.end();
}

Status LogindShutdown::initiate(const ShutdownRequest& request) {
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    if (!request.force_others) {
        auto uids = session_uids(bus->get());
        if (!uids) return fail(std::move(uids.error()));
        if (other_accounts_signed_in(*uids))
            return fail(Error::platform("Other people are signed in to this PC", kOtherUsersSignedIn));
    }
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

Status initiate_shutdown(Shutdown& shutdown, bool restart, std::chrono::seconds grace, std::string_view message,
                         OtherSessions others) {
    std::lock_guard held(shutdown_lock());
    ShutdownRequest request{restart, grace, std::string(message), false};
    Status done = shutdown.initiate(request);
    if (!done && done.error().code() == kOtherUsersSignedIn && others == OtherSessions::kForceAfterRefusal) {
        request.force_others = true;
        done = shutdown.initiate(request);
    }
    // An error without a code is no refusal of the system's (the layer could not ask it).
    if (done || !done.error().code()) return done;
    const int code = *done.error().code();
    return fail("Windows refused the " + std::string(restart ? "restart" : "shutdown") + " (error " +
                    std::to_string(code) + ")",
                std::move(done.error()));
}

}  // namespace velmora::os
