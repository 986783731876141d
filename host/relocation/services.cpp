#include "host/relocation/services.hpp"

#include "host/state/storage.hpp"
#include "platform/os/account.hpp"
#include "platform/secure_store/key_files.hpp"

namespace velmora::relocation {
namespace {

using platform::ServiceState;

std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace

Result<bool> open_service(installer::ServiceControl& control, std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return fail(platform::service_error("Invalid argument: service name", platform::kErrorInvalidParameter));
    auto config = control.services.query_config(name);
    if (!config) {
        const auto code = config.error().code();
        if (code == platform::kErrorServiceDoesNotExist || code == platform::kErrorServiceMarkedForDelete) return false;
        return fail(config.error());
    }
    return !control.services.delete_flag(name);
}

Result<bool> open_checked_service(installer::ServiceControl& control, const os::InstallNames& names, Which which) {
    const bool host = which == Which::host;
    const std::string_view name = host ? names.host_service : names.maintenance_service;
    auto registered = open_service(control, name);
    if (!registered || !*registered) return registered;
    auto config = control.services.query_config(name);
    if (!config) return fail(config.error());
    auto folder = os::program_files_path(host ? names.host_folder : names.maintenance_folder);
    if (!folder) return fail(folder.error());
    const auto program = *folder / (host ? names.service_program : names.maintenance_program);
    const std::string expected =
        "\"" + program.string() + "\" " + (host ? "--service" : "--maintenance-service");
    if (!os::equal_ascii_case(config->command_line, expected))
        return fail("The service " + std::string(name) + " runs another program");
    return true;
}

Result<bool> open_named_host(installer::ServiceControl& control, const os::InstallNames& names) {
    return open_checked_service(control, names, Which::host);
}

bool own_maintenance_missing(installer::ServiceControl& control) {
    return installer::maintenance_service_gone(control, os::install_names());
}

Status stop_and_wait(installer::ServiceControl& control, std::string_view name, int seconds) {
    auto status = control.services.query_status(name);
    if (!status) return fail(status.error());
    // Only the state reached counts, not what the stop control answered.
    if (status->state != ServiceState::stopped) (void)control.services.stop(name);
    const auto deadline = control.clock.steady_now() + std::chrono::seconds(seconds);
    for (;;) {
        status = control.services.query_status(name);
        if (!status) return fail(status.error());
        if (status->state == ServiceState::stopped) return {};
        if (control.clock.steady_now() >= deadline) return fail("A Host service did not stop");
        control.sleep(std::chrono::milliseconds(250));
    }
}

Status ensure_started(installer::ServiceControl& control, std::string_view name) {
    auto status = control.services.query_status(name);
    if (!status) return fail(status.error());
    if (status->state == ServiceState::running) return {};
    return control.services.start(name);
}

HealthReader host_health_reader() {
    return []() -> std::optional<update::Health> {
        static platform::FileKeyStore keys;
        state::Services services;
        services.keys = &keys;
        const bool service_mode = static_cast<bool>(os::require_local_system());
        if (!service_mode && !os::require_elevation()) return std::nullopt;
        auto storage = state::open_host_storage(!service_mode, services);
        if (!storage) return std::nullopt;
        auto health = state::read_update_health(*storage);
        if (!health) return std::nullopt;
        return *health;
    };
}

Status wait_until_healthy(installer::ServiceControl& control, std::string_view name,
                          const std::optional<HealthExpectation>& expected, std::optional<std::string_view> other,
                          const HealthReader& read_health) {
    const auto deadline = control.clock.steady_now() + std::chrono::seconds(120);
    std::optional<std::chrono::steady_clock::time_point> stable_since;
    std::uint32_t stable_pid = 0;
    for (;;) {
        if (control.clock.steady_now() >= deadline) return fail("The Host service did not prove healthy");
        if (other) {
            auto o = control.services.query_status(*other);
            if (!o) return fail(o.error());
            if (o->state != ServiceState::stopped) return fail("The other Host service started meanwhile");
        }
        auto status = control.services.query_status(name);
        if (!status) return fail(status.error());
        const bool running = status->state == ServiceState::running;
        const auto record = read_health();
        const std::int64_t now = unix_seconds(control.clock);
        auto fresh = [&](const update::Health& h) {
            return h.pid == status->process_id && static_cast<std::int64_t>(h.checked) + 12 >= now;
        };
        bool healthy = false;
        if (running) {
            if (expected) {
                healthy = record && fresh(*record) && record->version == expected->version &&
                          record->hold == expected->hold;
            } else {
                healthy = !record || fresh(*record);
            }
        }
        if (healthy) {
            if (!stable_since || stable_pid != status->process_id) {
                stable_since = control.clock.steady_now();
                stable_pid = status->process_id;
            } else if (control.clock.steady_now() - *stable_since >= std::chrono::seconds(20)) {
                return {};
            }
        } else {
            stable_since.reset();
        }
        control.sleep(std::chrono::milliseconds(500));
    }
}

Result<std::string> unix_nanos_text(const Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    if (since.count() < 0) return fail("The clock is before 1970");
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace velmora::relocation
