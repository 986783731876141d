/*
 * Answers whether this computer is joined to a domain and sets its static host name. domain_joined
 * reads the SSSD configuration first and turns to realmd over the system bus when that names no
 * domain; the name goes to hostnamed. A missing configuration file or an absent realmd counts as
 * not joined, while other failures are passed on as errors. Each bus call has its own BusCall,
 * which holds the reply and the error text until the result has been used.
 */
#include "platform/naming/computer_naming.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/logind/system_bus.hpp"

namespace velmora::os {
namespace {

constexpr const char* kRealmd = "org.freedesktop.realmd";
constexpr const char* kHostnamed = "org.freedesktop.hostname1";

// Releases the reply and the error when it leaves scope; both start out empty, which the release
// functions accept. failure copies the message into its own string, so the text outlives this
// object.
struct BusCall {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~BusCall() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    Error failure(std::string what, int r) const {
        if (error.message != nullptr) what += std::string(": ") + error.message;
        return Error::platform(std::move(what), -r);
    }
    // realmd not installed, or not running on a bus without activation.
    bool service_missing() const {
        return sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) != 0;
    }
};

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    // The result is a view into the argument: for " ad\r" the first kept index is 1 and the last
    // is 2, so the length is 2.
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

Result<bool> sssd_joined(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        return fail_errno("Could not read " + path.string());
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    const int code = errno;
    ::close(fd);
    if (n < 0) return fail(Error::platform("Could not read " + path.string(), code));
    return sssd_names_domain(text);
}

// The object paths of realmd's realms; none when realmd is not on the bus.
Result<std::vector<std::string>> realm_paths(sd_bus* bus) {
    BusCall call;
    int r = sd_bus_get_property(bus, kRealmd, "/org/freedesktop/realmd", "org.freedesktop.realmd.Provider", "Realms",
                                &call.error, &call.reply, "ao");
    if (r < 0) {
        if (call.service_missing()) return std::vector<std::string>{};
        return fail(call.failure("realmd could not list its realms", r));
    }
    std::vector<std::string> paths;
    r = sd_bus_message_enter_container(call.reply, 'a', "o");
    // Each path points into the reply, so it is copied; the read returns 0 at the end of the
    // array, and a negative r from entering it skips the loop and is reported below.
    for (const char* path = nullptr; r >= 0 && (r = sd_bus_message_read(call.reply, "o", &path)) > 0;)
        paths.emplace_back(path);
    if (r < 0) return fail(Error::platform("realmd's realm list is unreadable", -r));
    return paths;
}

}  // namespace

// Goes line by line, remembering whether the last section header was a domain: id_provider = ad
// under [domain/example] gives true, the same line under [sssd] does not.
bool sssd_names_domain(std::string_view config) {
    bool in_domain = false;
    std::istringstream lines{std::string(config)};
    for (std::string raw; std::getline(lines, raw);) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            in_domain = line.starts_with("[domain/");
            continue;
        }
        const auto equals = line.find('=');
        if (!in_domain || equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if ((key == "id_provider" || key == "auth_provider" || key == "access_provider") &&
            (value == "ad" || value == "ipa"))
            return true;
    }
    return false;
}

Result<bool> RealmNaming::domain_joined() {
    auto by_sssd = sssd_joined(sssd_config_);
    // A read error or a yes ends here, before the bus is opened; only a clear no goes on to
    // realmd.
    if (!by_sssd || *by_sssd) return by_sssd;
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    auto realms = realm_paths(bus->get());
    if (!realms) return fail(std::move(realms.error()));
    for (const std::string& path : *realms) {
        BusCall call;
        char* configured = nullptr;
        const int r = sd_bus_get_property_string(bus->get(), kRealmd, path.c_str(), "org.freedesktop.realmd.Realm",
                                                 "Configured", &call.error, &configured);
        if (r < 0) return fail(call.failure("realmd could not say whether " + path + " is configured", r));
        // Configured is text, not a flag: an empty string means the realm is not configured.
        const bool joined = configured != nullptr && configured[0] != '\0';
        std::free(configured);
        if (joined) return true;
    }
    return false;
}

Status RealmNaming::set_computer_name(std::string_view name) {
    auto bus = platform::open_system_bus(address_);
    if (!bus) return fail(std::move(bus.error()));
    BusCall call;
    // A string_view need not end in a zero byte, which c_str provides.
    const std::string text(name);
    // The 0 is the interactive flag: hostnamed must not ask the user for authorization.
    const int r = sd_bus_call_method(bus->get(), kHostnamed, "/org/freedesktop/hostname1", kHostnamed,
                                     "SetStaticHostname", &call.error, &call.reply, "sb", text.c_str(), 0);
    if (r < 0) return fail(call.failure("hostnamed refused the new name", r));
    return {};
}

}  // namespace velmora::os
