/*
 * Collects what logind reports of each session and reduces it to observations in two stages.
 * observe_sessions does the querying: it lists the ids, finds the session that seat0 shows, and
 * fills one LogindSession per id. observe_logind_sessions then filters and maps these without
 * touching the system, so it can run on made-up sessions. Only a failed listing is an error; other
 * failed queries leave empty, false or unset values.
 */
#include "platform/logind/logind_sessions.hpp"

#include <systemd/sd-login.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/logind/system_bus.hpp"

namespace velmora::platform {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::ranges::find(options, value) != options.end();
}

bool graphical(const LogindSession& s) { return one_of(s.type, {"x11", "wayland", "mir"}); }

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The text an sd-login query about `id` answers; empty when it failed.
template <class Query>
std::string login_text(Query query, const char* id) {
    char* raw = nullptr;
    if (query(id, &raw) < 0) return {};
    // sd-login hands over an allocated string; owned frees it once the returned copy is made.
    const CString owned(raw);
    return raw != nullptr ? std::string(raw) : std::string();
}

std::optional<bool> read_locked_hint(const std::string& bus_address, const std::string& id) {
    const auto bus = open_system_bus(bus_address);
    if (!bus) return std::nullopt;
    char* raw_path = nullptr;
    // Session ids cannot go into an object path as they are: id 2 becomes
    // /org/freedesktop/login1/session/_32, since the encoding escapes a leading digit.
    if (sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &raw_path) < 0) return std::nullopt;
    const CString path(raw_path);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The bus type 'b' is stored as an int, so a bool here would be overrun.
    int locked = 0;
    const int r = sd_bus_get_property_trivial(bus->get(), "org.freedesktop.login1", raw_path,
                                              "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return locked != 0;
}

}  // namespace

std::vector<session::SessionObservation> observe_logind_sessions(std::span<const LogindSession> sessions,
                                                                 std::string_view console_session) {
    std::vector<session::SessionObservation> out;
    for (const LogindSession& s : sessions) {
        if (!one_of(s.state, {"online", "active"})) continue;
        if (!one_of(s.session_class, {"user", "greeter", "lock-screen"})) continue;
        const bool remote_desktop = s.remote && graphical(s);
        // An SSH shell is remote but has type tty, so without a seat it is dropped here; a remote
        // x11 session passes.
        if (s.seat.empty() && !remote_desktop) continue;

        session::SessionObservation o;
        o.remote = remote_desktop;
        o.active = s.active;
        o.has_user = s.session_class != "greeter";
        // The empty check keeps a session with an empty id from matching when seat0 shows none.
        o.console = !console_session.empty() && s.id == console_session;
        if (o.console) {
            if (s.session_class == "lock-screen")
                o.lock_state = session::LockState::locked;
            else if (graphical(s) && s.locked_hint)
                o.lock_state = *s.locked_hint ? session::LockState::locked : session::LockState::unlocked;
        }
        out.push_back(o);
    }
    return out;
}

Result<std::vector<session::SessionObservation>> LogindSessionObserver::observe_sessions() {
    char** raw_ids = nullptr;
    const int count = sd_get_sessions(&raw_ids);
    if (count < 0) return fail(Error::platform("Could not list the login sessions", -count));
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.emplace_back(raw_ids[i]);
        std::free(raw_ids[i]);
    }
    std::free(raw_ids);

    const std::string console =
        login_text([](const char* seat, char** session) { return sd_seat_get_active(seat, session, nullptr); }, "seat0");

    std::vector<LogindSession> sessions;
    sessions.reserve(ids.size());
    for (const std::string& id : ids) {
        LogindSession s;
        s.id = id;
        s.state = login_text(sd_session_get_state, id.c_str());
        s.session_class = login_text(sd_session_get_class, id.c_str());
        s.type = login_text(sd_session_get_type, id.c_str());
        s.seat = login_text(sd_session_get_seat, id.c_str());
        // A negative errno is not greater than 0 either, so a failed query reads as false.
        s.remote = sd_session_is_remote(id.c_str()) > 0;
        s.active = sd_session_is_active(id.c_str()) > 0;
        // Needs s.type, filled above; a bus connection is opened for the graphical console session
        // alone.
        if (id == console && graphical(s)) s.locked_hint = read_locked_hint(system_bus_address_, id);
        sessions.push_back(std::move(s));
    }
    return observe_logind_sessions(sessions, console);
}

}  // namespace velmora::platform
