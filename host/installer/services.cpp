/*
 * Builds the Host service's definition from the installed program and carries it through
 * registration, start, stop and removal by way of the ServiceControl handed in.
 * host_service_info() checks the files and yields a definition the other calls take. Starting goes
 * through configure_service(), so the registration is brought up to date before the service runs.
 * Where the name is already taken, and before a stop, open_host_service() compares the
 * registration with the definition, so another program's service is neither changed nor stopped.
 */
#include "host/installer/services.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/process/child.hpp"
#include "host/state/storage.hpp"

namespace velmora::installer {
namespace {

using platform::ServiceConfig;
using platform::ServiceState;

bool has_code(const Error& e, int code) { return e.code() == code; }

// `pid` is written only when the query succeeds; on failure the caller's value stands.
Result<ServiceState> checked_state(platform::ServiceManager& services, std::string_view name,
                                   std::uint32_t* pid = nullptr) {
    auto status = services.query_status(name);
    if (!status) return fail(status.error());
    if (pid != nullptr) *pid = status->process_id;
    return status->state;
}

}  // namespace

// The path and each argument are quoted on their own, so a space inside one of them does not split
// it.
std::string ServiceDefinition::command_line() const {
    std::string line = process::quote_argument(program_path.string());
    for (const auto& a : arguments) line += " " + process::quote_argument(a);
    return line;
}

// Dependencies, password, error control and service type are not carried over. An unset account
// becomes LocalSystem, the account open_host_service() demands.
ServiceConfig ServiceDefinition::config() const {
    ServiceConfig c;
    c.display_name = display_name;
    c.command_line = command_line();
    c.account = account.value_or("LocalSystem");
    c.start_type = start_type;
    return c;
}

Result<std::filesystem::path> installation_root(const os::InstallNames& names) {
    return os::program_files_path(names.host_folder);
}

Result<ServiceDefinition> host_service_info(const os::InstallNames& names) {
    auto root = installation_root(names);
    if (!root) return fail(root.error());
    const auto program = *root / names.service_program;
    // Both the folder and the program have to pass before a definition exists, since the service
    // runs this file as LocalSystem.
    if (auto s = state::verify_storage_security(*root, true, true); !s) return fail(s.error());
    if (auto s = state::verify_storage_security(program, false, true); !s) return fail(s.error());
    ServiceDefinition d;
    d.service_name = names.host_service;
    d.display_name = kHostDisplayName;
    d.program_path = program;
    d.arguments = {"--service"};
    return d;
}

Result<ServiceConfig> open_host_service(ServiceControl& control, const ServiceDefinition& definition) {
    auto registered = control.services.query_config(definition.service_name);
    if (!registered) return fail(registered.error());
    // For a program at /p/host with the argument --service this gives "/p/host" --service. Only
    // the first argument goes in, which fits a definition with one argument such as
    // host_service_info() makes.
    const std::string expected = "\"" + definition.program_path.string() + "\" " +
                                 (definition.arguments.empty() ? std::string() : definition.arguments.front());
    if (!os::equal_ascii_case(registered->command_line, expected) ||
        !os::equal_ascii_case(registered->account, "LocalSystem"))
        return fail(std::string(kForeignService));
    return registered;
}

Status configure_service(ServiceControl& control, const ServiceDefinition& definition) {
    auto& services = control.services;
    const ServiceConfig wanted = definition.config();
    // Creation is tried first and an existing service is learned from the error, so no earlier
    // lookup can be out of date. Any other error ends the call.
    if (auto created = services.create(definition.service_name, wanted); !created) {
        if (!has_code(created.error(), platform::kErrorServiceExists)) return created;
        auto current = open_host_service(control, definition);
        if (!current) return fail(current.error());
        // Command line and account were matched by open_host_service() just above, so only the
        // display name and start type can still call for a change here.
        if (current->display_name != wanted.display_name || current->start_type != wanted.start_type) {
            if (auto c = services.change_config(definition.service_name, wanted); !c) return c;
        }
    }
    // The access list needs no setting here: under systemd anyone may read a unit's state and
    // only root may change it, which is the rule the Host's services are given on Windows.
    if (auto s = services.set_description(definition.service_name, kServiceDescription); !s) return s;
    return services.set_failure_actions(definition.service_name, kFailureActions);
}

Status start_service_if_stopped(ServiceControl& control, const ServiceDefinition& definition) {
    // Comes before the look at the state, so a service that is already running gets its
    // registration refreshed too.
    if (auto c = configure_service(control, definition); !c) return c;
    auto state = checked_state(control.services, definition.service_name);
    if (!state) return fail(state.error());
    if (*state == ServiceState::running) return {};
    // One still starting when it was looked at (an install killed just after its start and run
    // again) may run by now.
    auto started = platform::start_unless_running(control.services, definition.service_name);
    if (started) return {};
    // A start refused because of safe mode counts as done, but only when the callback confirms
    // such a boot. Without a callback, or when it fails, the start error is returned.
    if (has_code(started.error(), platform::kErrorNotSafebootService) && control.safe_mode_boot) {
        if (auto safe = control.safe_mode_boot(); safe && *safe) return {};
    }
    return started;
}

Status stop_and_remove_service(ServiceControl& control, const ServiceDefinition& definition, bool remove,
                               const os::InstallNames& names) {
    auto& services = control.services;
    const std::string& name = definition.service_name;
    // Nothing is stopped or deleted until the registration has proved to be ours.
    if (auto ours = open_host_service(control, definition); !ours) {
        if (has_code(ours.error(), platform::kErrorServiceDoesNotExist)) return {};
        return fail(ours.error());
    }
    std::uint32_t pid = 0;
    auto state = checked_state(services, name, &pid);
    if (!state) return fail(state.error());
    // A stop already under way (a setup run that ended after asking for it) is waited for, not
    // asked again: the service manager refuses a second stop while the first is pending.
    const bool stopping = *state == ServiceState::stop_pending;
    // From here on 0 means that there is no process to wait for; the id is kept only for a service
    // seen running or already stopping.
    if (*state != ServiceState::running && !stopping) pid = 0;
    if (*state != ServiceState::stopped && !stopping) {
        if (auto s = services.stop(name); !s) return s;
    }
    const auto limit = std::chrono::seconds(name == names.maintenance_service ? 180 : 45);
    // One deadline, set after the stop request has returned, covers the polling; what is left of
    // it goes to the wait for the process.
    const auto deadline = control.clock.steady_now() + limit;
    for (;;) {
        auto now_state = checked_state(services, name);
        if (!now_state) return fail(now_state.error());
        // Tested before the deadline, so a service found stopped on the last look still counts as
        // stopped.
        if (*now_state == ServiceState::stopped) break;
        if (control.clock.steady_now() >= deadline) return fail(std::string(kStillStopping));
        control.sleep(std::chrono::milliseconds(200));
    }
    if (pid != 0) {
        // Stopped is reported before the process has quite ended: wait for it, at least 10 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - control.clock.steady_now());
        // With the 45 s limit, a service that stops after 5 s leaves its process about 40 s; one
        // that stops after 44 s leaves 1 s, which is raised to 10 s.
        if (!services.process_ended_within(pid, std::max(left, std::chrono::milliseconds(10000))))
            return fail(std::string(kStillStopping));
    }
    // Deletion comes last: a stop that failed or timed out has returned by now and leaves the
    // registration in place for another try.
    if (remove) return services.remove(name);
    return {};
}

Status create_program_dir(const std::filesystem::path& path) {
    std::error_code ec;
    // A path that exists is not altered, whatever it is; the check at the end decides whether it
    // will do. If the lookup itself fails, mkdir is tried and reports the error.
    if (!std::filesystem::exists(path, ec)) {
        // Owner root, full control for root only, users read and execute: the folder's mode
        // stands for the access list a program folder gets on Windows.
        if (::mkdir(path.c_str(), 0755) != 0)
            return fail(Error::platform("Could not create the program folder " + path.string(), errno));
        // mkdir's mode is cut by the process's umask (077 would leave 0700 and shut users out), so
        // the mode is set again in full.
        if (::chmod(path.c_str(), 0755) != 0)
            return fail(Error::platform("Could not set the program folder's access " + path.string(), errno));
    }
    return state::verify_storage_security(path, true, true);
}

bool maintenance_service_gone(ServiceControl& control, const os::InstallNames& names) {
    auto config = control.services.query_config(names.maintenance_service);
    if (!config)
        return has_code(config.error(), platform::kErrorServiceDoesNotExist) ||
               has_code(config.error(), platform::kErrorServiceMarkedForDelete);
    // A configuration can still be read while a deletion is pending, so the flag has the last
    // word.
    return control.services.delete_flag(names.maintenance_service);
}

}  // namespace velmora::installer
