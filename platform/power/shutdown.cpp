#include "platform/power/shutdown.hpp"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/logind/system_bus.hpp"

namespace velmora::os {
namespace {

Error bus_error(std::string_view what, int r, const sd_bus_error& e) {
    std::string text(what);
    if (e.message != nullptr) text += std::string(": ") + e.message;
    return Error::platform(std::move(text), -r);
}

// A session property's text; none when the session has gone meanwhile.
Result<std::optional<std::string>> session_text(sd_bus* bus, const char* path, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    const int r = sd_bus_get_property_string(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                             name, &error, &text);
    if (r < 0) {
        const bool gone = sd_bus_error_has_names(&error, SD_BUS_ERROR_UNKNOWN_OBJECT,
                                                 "org.freedesktop.login1.NoSuchSession") != 0;
        Error e = bus_error("logind could not describe a session", r, error);
        sd_bus_error_free(&error);
        if (gone) return std::optional<std::string>{};
        return fail(std::move(e));
    }
    std::optional<std::string> out(text != nullptr ? text : "");
    std::free(text);
    return out;
}

// logind's sessions with their account, class and state.
Result<std::vector<SignedInSession>> signed_in_sessions(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListSessions", &error, &reply, "");
    if (r < 0) {
        Error e = bus_error("logind could not list the sessions", r, error);
        sd_bus_error_free(&error);
        return fail(std::move(e));
    }
    std::vector<std::pair<std::uint32_t, std::string>> listed;
    r = sd_bus_message_enter_container(reply, 'a', "(susso)");
    while (r > 0) {
        const char* id = nullptr;
        std::uint32_t uid = 0;
        const char* user = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        if (r > 0) listed.emplace_back(uid, path);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return fail(Error::platform("logind's session list could not be read", -r));
    std::vector<SignedInSession> sessions;
    for (const auto& [uid, path] : listed) {
        auto kind = session_text(bus, path.c_str(), "Class");
        if (!kind) return fail(std::move(kind.error()));
        auto state = session_text(bus, path.c_str(), "State");
        if (!state) return fail(std::move(state.error()));
        // Ended between the list and its reading.
        if (!*kind || !*state) continue;
        sessions.push_back(SignedInSession{uid, std::move(**kind), std::move(**state)});
    }
    return sessions;
}

// Orders every shutdown call of the process with its fallbacks.
std::mutex& shutdown_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool counts_as_signed_in(const SignedInSession& session) {
    return session.session_class == "user" && session.state != "closing";
}

bool other_accounts_signed_in(const std::vector<SignedInSession>& sessions) {
    std::optional<std::uint32_t> first;
    for (const SignedInSession& s : sessions) {
        if (!counts_as_signed_in(s)) continue;
        if (!first) first = s.uid;
        else if (*first != s.uid) return true;
    }
    return false;
}

Status LogindShutdown::initiate(const ShutdownRequest& request) {
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    if (!request.force_others) {
        auto sessions = signed_in_sessions(bus->get());
        if (!sessions) return fail(std::move(sessions.error()));
        if (other_accounts_signed_in(*sessions))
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
