/*
 * Carries out the service manager's operations on systemd: registrations are unit files read and
 * written directly on disk, while run states, starts and stops go over D-Bus. Methods that need
 * systemd open their own connection and drop it on return, so the configured places are what calls
 * share. A change of a registration reads the unit file into a UnitRecord, alters it, writes the
 * whole text anew and then has systemd reload, because systemd keeps using what it loaded before
 * until told. In the other direction, systemd's load, active and sub states are mapped to the
 * Windows-style service states, and failures come back as error values.
 */
#include "platform/services/systemd_manager.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/os/known_folders.hpp"
#include "platform/os/text_file.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// Holds the links that make a unit start at boot: read() takes a link here as automatic start, and
// write() creates or removes it to match.
constexpr const char* kWants = "multi-user.target.wants";

// Flushes before closing, so a message still queued is sent rather than dropped when the
// connection goes out of scope.
struct BusCloser {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// Frees the name and message sd-bus may have put into the error. Each call gets its own instance,
// since sd-bus expects an unset error, and it has to outlive the bus_failure call that copies the
// message.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// sd-bus answers failures as negative errno values, so the sign is turned here: -13 becomes
// platform error 13. Pass null for `error` where the failing call fills none in.
Error bus_failure(std::string what, int r, const sd_bus_error* error) {
    std::string message = std::move(what);
    if (error != nullptr && error->message != nullptr) message += ": " + std::string(error->message);
    return Error::platform(std::move(message), r < 0 ? -r : r);
}

// An empty address means the machine's system bus; any other address is dialled directly.
Result<Bus> connect(const std::string& address) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address.empty()) {
        // Without systemd as the machine's first process there is no manager to reach, whatever
        // the bus says: a container, or a machine booted with another init.
        if (sd_booted() <= 0) return fail(std::string(kNoSystemd));
        r = sd_bus_open_system(&raw);
        if (r < 0) return fail(bus_failure("Could not reach systemd", r, nullptr));
        return Bus(raw);
    }
    // systemd's private socket has no bus daemon behind it: no Hello, no names.
    r = sd_bus_new(&raw);
    // Takes ownership before `r` is looked at, so a failure in any later step still releases the
    // bus. If sd_bus_new itself failed, the pointer is null and the deleter does not run.
    Bus bus(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) return fail(bus_failure("Could not reach systemd at " + address, r, nullptr));
    return bus;
}

// Appends the suffix without looking, so callers pass the bare service name: "web" becomes
// "web.service", but "web.service" would become "web.service.service".
std::string unit_name(std::string_view name) { return std::string(name) + ".service"; }

// One reading of a unit's state. The main pid stays 0 unless unit_state could read it.
struct UnitState {
    std::string load_state;
    std::string active_state;
    std::string sub_state;
    std::uint32_t main_pid = 0;
};

// The object path of the unit, which systemd loads for the question when it was not loaded.
Result<std::string> load_unit(sd_bus* bus, const std::string& unit) {
    // LoadUnit also succeeds for a unit that has no file; systemd then reports the load state
    // "not-found". Callers therefore judge absence by the load state, not by a failure here.
    BusError e;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, "LoadUnit", &e.error, &reply, "s",
                               unit.c_str());
    if (r < 0) return fail(bus_failure("Could not look the unit " + unit + " up", r, &e.error));
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    // The path points into the reply, so it is copied before the reply is released.
    std::string object = r >= 0 ? path : "";
    sd_bus_message_unref(reply);
    if (r < 0) return fail(bus_failure("systemd's answer about " + unit + " is unreadable", r, nullptr));
    return object;
}

// Reads the properties one after another, each in its own call, so the unit may change between
// them and the fields are not one snapshot.
Result<UnitState> unit_state(sd_bus* bus, std::string_view name) {
    const std::string unit = unit_name(name);
    auto loaded = load_unit(bus, unit);
    if (!loaded) return fail(loaded.error());
    const std::string& object = *loaded;
    int r = 0;

    UnitState state;
    auto text = [&](const char* iface, const char* member, std::string& out) -> Status {
        char* value = nullptr;
        BusError pe;
        const int pr = sd_bus_get_property_string(bus, kDestination, object.c_str(), iface, member, &pe.error, &value);
        if (pr < 0) return fail(bus_failure(std::string("Could not read ") + member + " of " + unit, pr, &pe.error));
        out = value;
        // sd-bus allocates the property text with malloc and leaves it to the caller, hence free
        // after the copy.
        std::free(value);
        return {};
    };
    if (auto s = text("org.freedesktop.systemd1.Unit", "LoadState", state.load_state); !s) return fail(s.error());
    if (auto s = text("org.freedesktop.systemd1.Unit", "ActiveState", state.active_state); !s) return fail(s.error());
    if (auto s = text("org.freedesktop.systemd1.Unit", "SubState", state.sub_state); !s) return fail(s.error());
    // A unit whose file went while it runs keeps its process until that ends.
    const bool running_unloaded = state.load_state != "loaded" && state.active_state != "inactive" &&
                                  state.active_state != "failed";
    // A removed service that still runs shows "not-found" with "active" after the reload; its pid
    // is still wanted, so the load state alone does not decide.
    if (state.load_state == "loaded" || running_unloaded) {
        BusError pe;
        r = sd_bus_get_property_trivial(bus, kDestination, object.c_str(), "org.freedesktop.systemd1.Service",
                                        "MainPID", &pe.error, 'u', &state.main_pid);
        // For a unit whose file is gone a failed read is tolerated and leaves the pid at 0, while
        // for a loaded unit it is a real error.
        if (r < 0 && !running_unloaded)
            return fail(bus_failure("Could not read the main process of " + unit, r, &pe.error));
    }
    return state;
}

// Whether systemd still holds a process of the unit: active, starting, stopping.
bool lingers(const UnitState& s) {
    // "auto-restart" is left out because the old process has ended and the next has not begun:
    // nothing of the unit runs during the delay.
    return s.active_state == "active" || s.active_state == "reloading" || s.active_state == "deactivating" ||
           (s.active_state == "activating" && s.sub_state != "auto-restart");
}

// Covers six active states. Both "inactive" and "failed" become stopped, so a crash is not told
// apart from a normal end here.
Result<ServiceState> windows_state(const UnitState& s) {
    if (s.active_state == "active" || s.active_state == "reloading") return ServiceState::running;
    // Waiting out its restart delay the service is stopped, as Windows shows it.
    if (s.active_state == "activating") {
        return s.sub_state == "auto-restart" ? ServiceState::stopped : ServiceState::start_pending;
    }
    if (s.active_state == "deactivating") return ServiceState::stop_pending;
    if (s.active_state == "inactive" || s.active_state == "failed") return ServiceState::stopped;
    // An unknown state is an error rather than a guess. Status queries pass it on, while the
    // listing functions leave the entry's state empty instead.
    return fail(service_error("The service status \"" + s.active_state + "\" is not a service state", EPROTO));
}

// Without `types` the method is called with no arguments; with it, both `a` and `b` are passed, so
// the signature must name two strings, as "ss" does. The reply's content is dropped: for StartUnit
// and StopUnit success means that systemd accepted the job, not that the unit has finished
// starting or stopping.
Status call_manager(sd_bus* bus, const char* method, const std::string& what, const char* types = nullptr,
                    const char* a = nullptr, const char* b = nullptr) {
    BusError e;
    sd_bus_message* reply = nullptr;
    const int r = types == nullptr
                      ? sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &e.error, &reply, nullptr)
                      : sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &e.error, &reply, types,
                                           a, b);
    // Runs before the check so that both outcomes release the reply; sd-bus accepts null here.
    sd_bus_message_unref(reply);
    if (r < 0) return fail(bus_failure(what, r, &e.error));
    return {};
}

// One unit file as the Host writes it.
struct UnitRecord {
    ServiceConfig config;
    std::string description;
    FailureActions actions;
};

// systemd expands % sequences in a unit's description, so a literal one has to be doubled: "50%
// off" is written as "50%% off".
std::string escape_specifiers(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Reverses escape_specifiers by taking each doubled sign as one: "50%% off" gives "50% off". A
// single sign, as in a file written by hand, is kept.
std::string unescape_specifiers(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

// Unit files hold one setting per line, so a line break inside a value would end it and turn the
// rest into a line of its own.
Status check_line(std::string_view what, std::string_view text) {
    if (text.find_first_of("\n\r") != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return fail(service_error("The " + std::string(what) + " cannot be written to a unit file", kErrorInvalidParameter));
    return {};
}

// Renders the complete file from the record and refuses unsuitable values before any text is
// produced. Display name and description go to different keys: systemd's Description= carries the
// display name, and the description has its own X-Velmora- key. Whatever is added here must be
// read back in UnitFiles::read, or the next rewrite loses it.
Result<std::string> unit_text(const UnitRecord& unit, bool default_dependencies) {
    const ServiceConfig& c = unit.config;
    if (auto s = check_line("display name", c.display_name); !s) return fail(s.error());
    if (auto s = check_line("description", unit.description); !s) return fail(s.error());
    if (auto s = check_line("account", c.account); !s) return fail(s.error());
    // The command line is written as it is registered: systemd's own quoting reads it the same
    // way as long as it holds no specifier, variable or escape.
    if (c.command_line.find_first_of("%$\\\n\r") != std::string::npos || c.command_line.find('\0') != std::string::npos)
        return fail(service_error("The command line cannot be written to a unit file", kErrorInvalidParameter));
    // systemd knows no LocalSystem account, so it runs as root. The registered spelling is kept in
    // X-Velmora-Account, from which read() restores it.
    const bool local_system = os::equal_ascii_case(c.account, "LocalSystem");
    std::ostringstream out;
    out << "# Written by Velmora-Service. The X-Velmora- keys keep what systemd has no setting for.\n"
        << "[Unit]\nDescription=" << escape_specifiers(c.display_name) << "\n";
    if (!default_dependencies) out << "DefaultDependencies=no\n";
    // Disabled: no start by anyone, and none after it ends.
    const bool disabled = c.start_type == StartType::disabled;
    if (disabled) out << "RefuseManualStart=yes\n";
    // With Type=notify systemd counts the service as started once its main process reports
    // readiness, and until then the state maps to start pending. The %H is deliberately not
    // escaped: systemd replaces it with the host name.
    out << "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << c.command_line << "\n"
        << "User=" << (local_system ? std::string("root") : c.account) << "\n"
        << "KillMode=control-group\nDelegate=yes\nEnvironment=COMPUTERNAME=%H\n";
    const auto& delays = unit.actions.restart_delays_ms;
    // A first delay of 0 means no restart at all, and a disabled service gets none either. Its
    // delays are still stored below, so enabling it again brings the restart back.
    if (delays[0] != 0 && !disabled) {
        // systemd 252 cannot lengthen the delay from one restart to the next: every restart
        // waits the first delay, and the three delays are kept for our own checks.
        out << "Restart=on-failure\nRestartSec=" << (delays[0] + 999) / 1000 << "\n";
    }
    // systemd ignores keys that begin with "X-", so these values pass through it unread. They are
    // written without doubling the percent sign, and read() accordingly takes them as they stand.
    out << "X-Velmora-Account=" << c.account << "\n"
        << "X-Velmora-Description=" << unit.description << "\n"
        << "X-Velmora-FailureReset=" << unit.actions.reset_seconds << "\n"
        << "X-Velmora-RestartDelays=" << delays[0] << ' ' << delays[1] << ' ' << delays[2] << "\n"
        << (disabled ? "X-Velmora-StartType=disabled\n" : "")
        << "\n[Install]\nWantedBy=multi-user.target\n";
    return out.str();
}

// Reads the leading digits and stops at the first other character: "90s" gives 90. Empty text,
// text without leading digits and a number too large for 32 bits give 0.
std::uint32_t number(std::string_view text) {
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Maps service names to files below the unit directory and converts between those files and
// UnitRecord. It does not talk to systemd, so a caller that writes has to reload afterwards. It
// keeps a reference to the places, which must outlive it.
class UnitFiles {
public:
    explicit UnitFiles(const SystemdPlaces& places) : places_(places) {}

    std::filesystem::path file(std::string_view name) const { return places_.unit_dir / unit_name(name); }
    std::filesystem::path wants(std::string_view name) const { return places_.unit_dir / kWants / unit_name(name); }

    // Looks at the entry itself without following links, so a masked unit or a dangling link
    // counts as existing. A lookup that fails for a reason other than absence also answers true.
    bool exists(std::string_view name) const {
        std::error_code ec;
        return std::filesystem::symlink_status(file(name), ec).type() != std::filesystem::file_type::not_found;
    }

    Result<UnitRecord> read(std::string_view name) const {
        std::error_code ec;
        UnitRecord unit;
        // A link to /dev/null is systemd's way to mask a unit. There is no text to read, so the
        // service is answered as disabled with its other fields at their defaults.
        if (std::filesystem::is_symlink(file(name), ec) &&
            std::filesystem::read_symlink(file(name), ec) == "/dev/null") {
            unit.config.start_type = StartType::disabled;
            return unit;
        }
        std::ifstream in(file(name));
        if (!in) return fail(service_error("Could not read the unit file " + file(name).string(), errno));
        std::map<std::string, std::string> keys;
        std::string user;
        // Splits at the first equals sign, so "Environment=COMPUTERNAME=%H" keeps
        // "COMPUTERNAME=%H" as its value. Sections are not told apart, and of a repeated key the
        // last line wins.
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        unit.config.display_name = unescape_specifiers(keys["Description"]);
        unit.config.command_line = keys["ExecStart"];
        // Files without our own key fall back to User=, where root or nothing reads as
        // LocalSystem.
        if (auto a = keys.find("X-Velmora-Account"); a != keys.end()) unit.config.account = a->second;
        else unit.config.account = keys["User"] == "root" || keys["User"].empty() ? "LocalSystem" : keys["User"];
        unit.description = keys["X-Velmora-Description"];
        unit.actions.reset_seconds = number(keys["X-Velmora-FailureReset"]);
        std::istringstream delays(keys["X-Velmora-RestartDelays"]);
        // If the key is missing or holds fewer than three numbers, the remaining delays keep their
        // defaults.
        for (auto& d : unit.actions.restart_delays_ms) delays >> d;
        // The stored mark comes first, then the link in the wants directory; with neither, the
        // service is manual.
        unit.config.start_type = keys["X-Velmora-StartType"] == "disabled"       ? StartType::disabled
                                 : std::filesystem::is_symlink(wants(name), ec) ? StartType::automatic
                                                                                : StartType::manual;
        return unit;
    }

    // The text is built before anything is touched, so a value that unit_text refuses leaves the
    // existing file and link as they were.
    Status write(std::string_view name, const UnitRecord& unit) const {
        auto text = unit_text(unit, places_.default_dependencies);
        if (!text) return fail(text.error());
        if (auto w = os::replace_text_file(file(name), *text, "Could not write the unit file " + file(name).string()); !w)
            return fail(w.error());
        std::error_code ec;
        if (unit.config.start_type == StartType::automatic) {
            std::filesystem::create_directories(places_.unit_dir / kWants, ec);
            if (!std::filesystem::is_symlink(wants(name), ec)) {
                // The target is relative to the wants directory: "../web.service" leads from there
                // back to the file in the unit directory.
                std::filesystem::create_symlink("../" + unit_name(name), wants(name), ec);
                if (ec) return fail(service_error("Could not enable the unit " + unit_name(name), ec.value()));
            }
        } else {
            // Removing a link that is not there is no error, so this also serves a service that
            // was never automatic.
            std::filesystem::remove(wants(name), ec);
            if (ec) return fail(service_error("Could not disable the unit " + unit_name(name), ec.value()));
        }
        return {};
    }

private:
    const SystemdPlaces& places_;
};

}  // namespace

// With a unit file present the answer comes from disk alone and needs no running systemd. The bus
// is asked only when the file is gone, to tell a deleted service that still runs from one that
// does not exist.
Result<ServiceConfig> SystemdServiceManager::query_config(std::string_view name) {
    UnitFiles files(places_);
    if (!files.exists(name)) {
        auto bus = connect(places_.bus_address);
        if (!bus) return fail(bus.error());
        auto state = unit_state(bus->get(), name);
        if (!state) return fail(state.error());
        if (lingers(*state))
            return fail(service_error("The service " + std::string(name) + " is marked for deletion",
                                      kErrorServiceMarkedForDelete));
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    }
    auto unit = files.read(name);
    if (!unit) return fail(unit.error());
    return unit->config;
}

Result<ServiceStatus> SystemdServiceManager::query_status(std::string_view name) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    auto state = unit_state(bus->get(), name);
    if (!state) return fail(state.error());
    // A removed service keeps a status while its process lasts, and counts as nonexistent once
    // that has ended.
    if (!UnitFiles(places_).exists(name) && !lingers(*state))
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    auto windows = windows_state(*state);
    if (!windows) return fail(windows.error());
    // A stopped service answers pid 0 whatever was read, which includes one waiting out its
    // restart delay.
    return ServiceStatus{*windows, *windows == ServiceState::stopped ? 0 : state->main_pid};
}

bool SystemdServiceManager::delete_flag(std::string_view) {
    // systemd has no such flag: a unit going away is reported by query_config as marked.
    return false;
}

Result<std::string> SystemdServiceManager::query_description(std::string_view name) {
    auto unit = UnitFiles(places_).read(name);
    if (!unit) return fail(unit.error());
    return unit->description;
}

Result<FailureActions> SystemdServiceManager::query_failure_actions(std::string_view name) {
    auto unit = UnitFiles(places_).read(name);
    if (!unit) return fail(unit.error());
    return unit->actions;
}

namespace {

// Makes systemd read the unit files again. It runs after the file change, so an error from here
// does not mean that the file is unchanged.
Status reload(const std::string& address) {
    auto bus = connect(address);
    if (!bus) return fail(bus.error());
    return call_manager(bus->get(), "Reload", "systemd did not reload its units");
}

}  // namespace

// Writes a record with an empty description and default failure actions; set_description and
// set_failure_actions fill those in later, each with its own rewrite and reload.
Status SystemdServiceManager::create(std::string_view name, const ServiceConfig& config) {
    UnitFiles files(places_);
    if (files.exists(name))
        return fail(service_error("The service " + std::string(name) + " exists already", kErrorServiceExists));
    UnitRecord unit;
    unit.config = config;
    if (auto w = files.write(name, unit); !w) return w;
    return reload(places_.bus_address);
}

namespace {

// Shared path of the three setters. Because the whole record is read first, a setter keeps the
// fields it does not touch. The file is then rendered from the record alone, so settings
// UnitRecord does not know, such as lines added by hand, do not survive.
template <class Change>
Status rewrite(const SystemdPlaces& places, std::string_view name, Change change) {
    UnitFiles files(places);
    if (!files.exists(name))
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    auto unit = files.read(name);
    if (!unit) return fail(unit.error());
    change(*unit);
    if (auto w = files.write(name, *unit); !w) return w;
    return reload(places.bus_address);
}

}  // namespace

Status SystemdServiceManager::change_config(std::string_view name, const ServiceConfig& config) {
    return rewrite(places_, name, [&](UnitRecord& unit) { unit.config = config; });
}

Status SystemdServiceManager::set_description(std::string_view name, std::string_view description) {
    return rewrite(places_, name, [&](UnitRecord& unit) { unit.description = description; });
}

Status SystemdServiceManager::set_failure_actions(std::string_view name, const FailureActions& actions) {
    return rewrite(places_, name, [&](UnitRecord& unit) { unit.actions = actions; });
}

Status SystemdServiceManager::start(std::string_view name) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    auto state = unit_state(bus->get(), name);
    if (!state) return fail(state.error());
    // Judged by what systemd can load rather than by our unit directory, so a unit installed
    // elsewhere can be started too.
    if (state->load_state == "not-found")
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    // systemd answers a start of an active unit with success and does nothing, so the "already
    // running" error has to be made here. A unit waiting for its restart is not active and goes
    // through.
    if (state->active_state == "active" || state->active_state == "reloading")
        return fail(service_error("The service " + std::string(name) + " runs already", kErrorServiceAlreadyRunning));
    const std::string unit = unit_name(name);
    return call_manager(bus->get(), "StartUnit", "systemd did not start " + unit, "ss", unit.c_str(), "replace");
}

Status SystemdServiceManager::stop(std::string_view name) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    auto state = unit_state(bus->get(), name);
    if (!state) return fail(state.error());
    auto windows = windows_state(*state);
    if (!windows) return fail(windows.error());
    // This comes before the next check so that a stopped service gets "not running" and the
    // pending states get "cannot take a stop". A service in its restart delay maps to stopped and
    // is answered here.
    if (*windows == ServiceState::stopped)
        return fail(service_error("The service " + std::string(name) + " is not running", kErrorServiceNotActive));
    if (*windows != ServiceState::running)
        return fail(service_error("The service " + std::string(name) + " cannot take a stop while it starts or stops",
                                  kErrorServiceCannotAcceptControl));
    const std::string unit = unit_name(name);
    return call_manager(bus->get(), "StopUnit", "systemd did not stop " + unit, "ss", unit.c_str(), "replace");
}

// Does not stop the service. If it still runs, query_config answers "marked for deletion" from now
// on, until the process ends.
Status SystemdServiceManager::remove(std::string_view name) {
    UnitFiles files(places_);
    if (!files.exists(name))
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    std::error_code ec;
    // The unit file goes last because exists() judges by it: if its removal fails, the service
    // still counts as present and remove can be called again.
    std::filesystem::remove(files.wants(name), ec);
    // A rewrite a crash cut short left its text beside the file.
    std::filesystem::remove(os::replacement_path(files.file(name)), ec);
    if (!std::filesystem::remove(files.file(name), ec) || ec)
        return fail(service_error("Could not remove the unit file " + files.file(name).string(), ec.value()));
    return reload(places_.bus_address);
}

namespace {

std::optional<StartType> start_type_of(std::string_view file_state) {
    if (file_state == "enabled" || file_state == "enabled-runtime") return StartType::automatic;
    if (file_state == "disabled" || file_state == "masked" || file_state == "masked-runtime") {
        return StartType::disabled;
    }
    // No unit file state means that the start type is unknown, not manual. list_services stores an
    // empty state for units it finds only among the loaded ones.
    if (file_state.empty()) return std::nullopt;
    return StartType::manual;
}

// Answers an empty view for other unit types, which callers skip. The result points into the
// argument, so they copy it at once.
std::string_view service_name(std::string_view unit) {
    constexpr std::string_view kSuffix = ".service";
    if (!unit.ends_with(kSuffix)) return {};
    return unit.substr(0, unit.size() - kSuffix.size());
}

// Calls a method of the manager whose two arguments are lists of texts: no states, one pattern.
Result<sd_bus_message*> call_by_patterns(sd_bus* bus, const char* method, const char* pattern, const std::string& what) {
    // On success the caller owns the reply and must release it. Texts read from it are valid only
    // until then.
    BusError e;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kDestination, kManagerPath, kManager, method);
    // Null appends an empty list, which systemd takes as no filter on the state.
    if (r >= 0) r = sd_bus_message_append_strv(call, nullptr);
    char* patterns[] = {const_cast<char*>(pattern), nullptr};
    if (r >= 0) r = sd_bus_message_append_strv(call, patterns);
    if (r >= 0) r = sd_bus_call(bus, call, 0, &e.error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) return fail(bus_failure(what, r, &e.error));
    return reply;
}

// A failure answers 0 instead of an error, so one service that ends during a listing does not
// spoil the whole list.
std::uint32_t main_pid_of(sd_bus* bus, const char* object) {
    BusError e;
    std::uint32_t pid = 0;
    if (sd_bus_get_property_trivial(bus, kDestination, object, "org.freedesktop.systemd1.Service", "MainPID", &e.error,
                                    'u', &pid) < 0) {
        return 0;
    }
    return pid;
}

// One service by name, loaded by systemd for the question when it was not.
Result<ServiceEntry> describe_unit(sd_bus* bus, std::string_view name) {
    const std::string unit = unit_name(name);
    auto loaded = load_unit(bus, unit);
    if (!loaded) return fail(loaded.error());
    const std::string& object = *loaded;
    int r = 0;
    std::map<std::string, std::string> texts;
    for (const char* member : {"LoadState", "ActiveState", "SubState", "Description", "UnitFileState"}) {
        char* value = nullptr;
        BusError pe;
        r = sd_bus_get_property_string(bus, kDestination, object.c_str(), "org.freedesktop.systemd1.Unit",
                                       member, &pe.error, &value);
        if (r < 0) return fail(bus_failure(std::string("Could not read ") + member + " of " + unit, r, &pe.error));
        texts[member] = value;
        std::free(value);
    }
    // A masked or broken unit has another load state and is also answered as nonexistent.
    // list_services relies on this to reach its fallback.
    if (texts["LoadState"] != "loaded")
        return fail(service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist));
    ServiceEntry entry;
    entry.name = name;
    entry.display_name = texts["Description"];
    if (auto windows = windows_state(UnitState{texts["LoadState"], texts["ActiveState"], texts["SubState"], 0})) {
        entry.state = *windows;
    }
    if (entry.state && *entry.state != ServiceState::stopped) entry.process_id = main_pid_of(bus, object.c_str());
    entry.start_type = start_type_of(texts["UnitFileState"]);
    return entry;
}

}  // namespace

Result<std::vector<ServiceEntry>> SystemdServiceManager::list_services() {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    // The installed services are the unit files; templates ("name@.service") are none.
    std::map<std::string, std::string, std::less<>> file_states;
    // Keeps the order of systemd's answers, unit files first and then units that are merely
    // loaded; the maps sort by name and would lose it.
    std::vector<std::string> order;
    {
        auto reply = call_by_patterns(bus->get(), "ListUnitFilesByPatterns", "*.service",
                                      "systemd did not list its unit files");
        if (!reply) return fail(reply.error());
        int r = sd_bus_message_enter_container(*reply, 'a', "(ss)");
        const char* path = nullptr;
        const char* state = nullptr;
        // The read answers a positive number for an entry, 0 at the end of the list and a negative
        // one on failure, so the single check after the loop covers entering and reading alike.
        while (r >= 0 && (r = sd_bus_message_read(*reply, "(ss)", &path, &state)) > 0) {
            const std::string unit = std::filesystem::path(path).filename().string();
            const std::string name(service_name(unit));
            // A template such as "getty@.service" yields "getty@" and is skipped, while an
            // instance such as "getty@tty1" is kept.
            if (name.empty() || name.ends_with('@')) continue;
            if (file_states.emplace(name, state).second) order.push_back(name);
        }
        sd_bus_message_unref(*reply);
        if (r < 0) return fail(bus_failure("systemd's list of unit files is unreadable", r, nullptr));
    }
    std::map<std::string, ServiceEntry, std::less<>> loaded;
    {
        auto reply =
            call_by_patterns(bus->get(), "ListUnitsByPatterns", "*.service", "systemd did not list its units");
        if (!reply) return fail(reply.error());
        int r = sd_bus_message_enter_container(*reply, 'a', "(ssssssouso)");
        const char *unit = nullptr, *description = nullptr, *load = nullptr, *active = nullptr, *sub = nullptr,
                   *following = nullptr, *object = nullptr, *job_type = nullptr, *job_path = nullptr;
        std::uint32_t job = 0;
        while (r >= 0 && (r = sd_bus_message_read(*reply, "(ssssssouso)", &unit, &description, &load, &active, &sub,
                                                  &following, &object, &job, &job_type, &job_path)) > 0) {
            const std::string name(service_name(unit));
            // systemd also lists units that others merely refer to; without a file of their own
            // they are "not-found" and are left out.
            if (name.empty() || std::string_view(load) != "loaded") continue;
            ServiceEntry entry;
            entry.name = name;
            entry.display_name = description;
            const UnitState state{load, active, sub, 0};
            if (auto windows = windows_state(state)) entry.state = *windows;
            if (entry.state && *entry.state != ServiceState::stopped) entry.process_id = main_pid_of(bus->get(), object);
            loaded.emplace(name, std::move(entry));
            // Units without an entry of their own among the files, such as a running template
            // instance or one created at run time, join the list with an empty file state and so
            // no start type.
            if (!file_states.contains(name)) {
                file_states.emplace(name, "");
                order.push_back(name);
            }
        }
        sd_bus_message_unref(*reply);
        if (r < 0) return fail(bus_failure("systemd's list of units is unreadable", r, nullptr));
    }
    std::vector<ServiceEntry> out;
    out.reserve(order.size());
    // Entries from the second list are used as they are. Names that systemd has not loaded cost
    // further calls through describe_unit.
    for (const std::string& name : order) {
        ServiceEntry entry;
        if (auto it = loaded.find(name); it != loaded.end()) {
            entry = std::move(it->second);
        } else if (auto described = describe_unit(bus->get(), name)) {
            entry = std::move(*described);
        } else {
            // A unit file systemd cannot load (a broken one): listed by its name, stopped.
            entry.name = name;
            entry.display_name = name;
            entry.state = ServiceState::stopped;
        }
        // Set from the unit file list for all three branches, since the loaded entries carry no
        // start type yet. Every name in `order` was put into file_states along with it.
        entry.start_type = start_type_of(file_states[name]);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<ServiceEntry> SystemdServiceManager::query_service(std::string_view name) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    return describe_unit(bus->get(), name);
}

// A configured address counts as a running manager without being tried; a failure to reach it
// shows in the call that follows.
bool SystemdServiceManager::manager_running() const { return !places_.bus_address.empty() || sd_booted() > 0; }

Status SystemdServiceManager::reload_units() { return reload(places_.bus_address); }

// Takes the full unit name with its suffix, unlike start, and passes it on without checking the
// state first. The copy is needed because sd-bus wants a terminated string and a view need not be
// one.
Status SystemdServiceManager::start_unit(std::string_view unit) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    const std::string name(unit);
    return call_manager(bus->get(), "StartUnit", "systemd did not start " + name, "ss", name.c_str(), "replace");
}

// Skips the state checks of stop, so a unit that is still starting is handed to systemd as well.
Status SystemdServiceManager::stop_unit(std::string_view unit) {
    auto bus = connect(places_.bus_address);
    if (!bus) return fail(bus.error());
    const std::string name(unit);
    return call_manager(bus->get(), "StopUnit", "systemd did not stop " + name, "ss", name.c_str(), "replace");
}

// Polls for the pid's directory below the proc root, which Linux keeps until the process has been
// reaped.
bool SystemdServiceManager::process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto entry = places_.proc_root / std::to_string(pid);
    for (;;) {
        std::error_code ec;
        // An error while looking does not count as ended. The check comes before the deadline, so
        // a limit of 0 still looks once; with 50 ms it looks at about 0, 20, 40 and 60 ms before
        // answering false.
        if (!std::filesystem::exists(entry, ec) && !ec) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velmora::platform
