#include "host/manage/dispatch.hpp"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/manage/checks.hpp"
#include "engine/tools/run_tool.hpp"
#include "host/inventory/fixed_disks.hpp"
#include "host/manage/apps.hpp"
#include "host/manage/cleanup.hpp"
#include "host/manage/console.hpp"
#include "host/manage/events.hpp"
#include "host/manage/jobs.hpp"
#include "host/manage/printers.hpp"
#include "host/manage/processes.hpp"
#include "host/manage/registry.hpp"
#include "host/manage/services.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "platform/os/account.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/services/systemd_manager.hpp"

namespace velmora::manage {
namespace {

// The print spooler is the cups service.
constexpr std::string_view kSpoolerService = "cups";

platform::ServiceManager& machine_services() {
    static platform::SystemdServiceManager services;
    return services;
}


Result<json::Value> start_command(ManageState& state, const op::CommandStart& v) {
    static platform::JournalEventLog event_log;
    const ConsoleSettings settings{event_log, oem_code_page()};
    return command_start(state, v.shell, v.text, v.timeout, settings);
}

// "events:", the log's name, ":" and the count: another count is another list.
std::string event_list_key(const op::EventList& v) {
    const auto names = json_enum_names(std::type_identity<EventLogName>{});
    return "events:" + std::string(names[static_cast<std::size_t>(v.log)]) + ":" + std::to_string(v.count);
}

std::optional<std::string> signed_in_sid(const ManageState& state) {
    auto sid = session_user_sid(state.session_id);
    if (!sid) return std::nullopt;
    return std::move(*sid);
}

// A local printer's test page, for a printer installed on this PC only.
Result<json::Value> local_test_page(const std::string& name) {
    auto names = installed_printer_names(machine_spooler());
    if (!names) return std::unexpected(std::move(names.error()));
    const bool installed =
        std::ranges::any_of(*names, [&](const std::string& n) { return os::equal_ascii_case(n, name); });
    if (!installed) return fail("No printer with that name is installed on this PC");
    return print_test_page(name);
}

// The registry edits, as the service and the user's worker both make them.
template <class Op>
Result<json::Value> registry_edit(const registry::Store& store, const Op& v, const RegistryPath& path,
                                  const std::optional<std::string>& sid) {
    if constexpr (std::is_same_v<Op, op::RegistrySet>) {
        return registry_set(store, path, v.name, v.value, sid);
    } else if constexpr (std::is_same_v<Op, op::RegistryDeleteValue>) {
        return registry_delete_value(store, path, v.name, sid);
    } else if constexpr (std::is_same_v<Op, op::RegistryCreateKey>) {
        return registry_create_key(store, path, sid);
    } else {
        static_assert(std::is_same_v<Op, op::RegistryDeleteKey>);
        return registry_delete_key(store, path, sid);
    }
}

template <class Op>
Result<json::Value> registry_request(const Op& v, ManageState& state) {
    auto path = parse_registry_path(v.path);
    if (!path) return std::unexpected(std::move(path.error()));
    const registry::Store store;
    const std::optional<std::string> sid = signed_in_sid(state);
    if constexpr (std::is_same_v<Op, op::RegistryList>) {
        return registry_list(store, state, "registry:" + registry_path_text(*path), v.offset, *path, sid);
    } else if constexpr (std::is_same_v<Op, op::RegistryRead>) {
        return registry_read(store, *path, v.name, sid);
    } else {
        return registry_edit(store, v, *path, sid);
    }
}

// The path of a registry edit, if the request is one.
std::optional<std::string_view> edited_registry_path(const Request& request) {
    if (const auto* v = request.get<op::RegistrySet>()) return v->path;
    if (const auto* v = request.get<op::RegistryDeleteValue>()) return v->path;
    if (const auto* v = request.get<op::RegistryCreateKey>()) return v->path;
    if (const auto* v = request.get<op::RegistryDeleteKey>()) return v->path;
    return std::nullopt;
}

// An edit of HKCU is made by the user's worker, as that user: the hive lies in folders the user
// controls, and the service, as root, would follow whatever the user put there.
bool edits_current_user(const Request& request) {
    const auto text = edited_registry_path(request);
    if (!text) return false;
    const auto path = parse_registry_path(*text);
    return path && path->root == RegistryRoot::hkcu;
}

}  // namespace

std::uint8_t request_context(const Request& request) {
    if (const auto* v = request.get<op::AppUninstall>()) return v->id.starts_with("u:") ? kInUserWorker : kInService;
    if (const auto* v = request.get<op::PrinterTestPage>())
        return v->name.starts_with("\\\\") ? kInUserWorker : kInService;
    if (request.get<op::PrinterSetDefault>() != nullptr) return kInUserWorker;
    if (edits_current_user(request)) return kInUserWorker;
    if (request.get<op::CleanupScan>() != nullptr) return kInBoth;
    if (const auto* v = request.get<op::CleanupRun>()) {
        return v->target == CleanupTarget::user_temp || v->target == CleanupTarget::recycle_bin ? kInUserWorker
                                                                                               : kInService;
    }
    return kInService;
}

Result<json::Value> dispatch_service_request(ManageState& state, const Request& request) {
    if (Status s = os::require_local_system(); !s) return std::unexpected(std::move(s.error()));
    if (Status s = validate_request(request); !s) return std::unexpected(std::move(s.error()));
    if (request_context(request) == kInUserWorker) return fail("This operation runs as the signed-in user");
    return std::visit(
        [&](const auto& v) -> Result<json::Value> {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, op::RegistryList> || std::is_same_v<V, op::RegistryRead> ||
                          std::is_same_v<V, op::RegistrySet> || std::is_same_v<V, op::RegistryDeleteValue> ||
                          std::is_same_v<V, op::RegistryCreateKey> || std::is_same_v<V, op::RegistryDeleteKey>) {
                return registry_request(v, state);
            } else if constexpr (std::is_same_v<V, op::ProcessList>) {
                return process_list(state, "processes", v.offset);
            } else if constexpr (std::is_same_v<V, op::ProcessEnd>) {
                return end_process(v.pid, v.name, std::nullopt, always_go_ahead);
            } else if constexpr (std::is_same_v<V, op::AppList>) {
                const registry::Store store;
                return list_apps(store, state, "apps", v.offset, signed_in_sid(state), drive_map_programs());
            } else if constexpr (std::is_same_v<V, op::AppUninstall>) {
                const registry::Store store;
                return uninstall_app(store, v.id, drive_map_programs());
            } else if constexpr (std::is_same_v<V, op::ServiceList>) {
                return service_list(machine_services(), state, "services", v.offset);
            } else if constexpr (std::is_same_v<V, op::ServiceControl>) {
                return control_service(machine_services(), v.name, v.action, always_go_ahead);
            } else if constexpr (std::is_same_v<V, op::SpoolerRestart>) {
                return control_service(machine_services(), kSpoolerService, ServiceAction::restart, always_go_ahead);
            } else if constexpr (std::is_same_v<V, op::EventList>) {
                return event_list(state, event_list_key(v), v.offset, v.log, v.count);
            } else if constexpr (std::is_same_v<V, op::CleanupScan>) {
                return scan_cleanup(machine_cleanup_places(), [] { return inventory::fixed_disks(); });
            } else if constexpr (std::is_same_v<V, op::CleanupRun>) {
                return run_cleanup(v.target, machine_cleanup_places(), machine_services());
            } else if constexpr (std::is_same_v<V, op::CommandStart>) {
                return start_command(state, v);
            } else if constexpr (std::is_same_v<V, op::CommandOutput>) {
                return command_output(state, v.run_id, v.offset);
            } else if constexpr (std::is_same_v<V, op::CommandCancel>) {
                return command_cancel(state, v.run_id);
            } else if constexpr (std::is_same_v<V, op::PrinterList>) {
                auto rows = list_printers(machine_spooler(), signed_in_sid(state));
                if (!rows) return std::unexpected(std::move(rows.error()));
                return json::object({{"items", json::Array(std::move(*rows))}});
            } else if constexpr (std::is_same_v<V, op::PrinterTestPage>) {
                return local_test_page(v.name);
            } else if constexpr (std::is_same_v<V, op::PrinterClearQueue>) {
                return clear_print_queue(machine_spooler(), v.name);
            } else {
                static_assert(std::is_same_v<V, op::PrinterSetDefault>);
                return fail("This operation runs as the signed-in user");
            }
        },
        request.operation);
}

Result<json::Value> dispatch_user_request(const Request& request) {
    if (Status s = validate_request(request); !s) return std::unexpected(std::move(s.error()));
    if (os::account_sid(::geteuid()) == "S-1-5-18") return fail("Only the signed-in user's worker runs this");
    if (const auto* v = request.get<op::AppUninstall>()) {
        auto id = parse_app_id(v->id);
        if (!id) return std::unexpected(std::move(id.error()));
        if (id->scope != AppScope::u) return fail("Machine apps are removed by the service");
        const registry::Store store;
        return uninstall_user_app(store, id->key, drive_map_programs());
    }
    if (const auto* v = request.get<op::PrinterTestPage>()) return print_test_page(v->name);
    if (const auto* v = request.get<op::PrinterSetDefault>()) {
        auto profile = tools::known_folder(tools::KnownFolder::Profile);
        if (!profile) {
            return fail("Windows could not make " + v->name + " the default printer: " + profile.error().chain());
        }
        return set_default_printer(machine_spooler(), *profile, v->name);
    }
    if (edits_current_user(request)) {
        // HKCU here is this worker's own account, the session's signed-in user.
        const std::optional<std::string> sid = os::account_sid(::geteuid());
        const registry::Store store;
        return std::visit(
            [&](const auto& v) -> Result<json::Value> {
                using V = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<V, op::RegistrySet> || std::is_same_v<V, op::RegistryDeleteValue> ||
                              std::is_same_v<V, op::RegistryCreateKey> || std::is_same_v<V, op::RegistryDeleteKey>) {
                    return registry_edit(store, v, *parse_registry_path(v.path), sid);
                } else {
                    return fail("Unsupported user operation");
                }
            },
            request.operation);
    }
    if (request.get<op::CleanupScan>() != nullptr) {
        const UserCleanupPlaces places = user_cleanup_places().value_or(UserCleanupPlaces{});
        return json::object({{"targets", scan_user_cleanup(filetime_now() - kDayIntervals,
                                                           std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                                           places)}});
    }
    if (const auto* v = request.get<op::CleanupRun>();
        v != nullptr && (v->target == CleanupTarget::user_temp || v->target == CleanupTarget::recycle_bin)) {
        const UserCleanupPlaces places = user_cleanup_places().value_or(UserCleanupPlaces{});
        auto counts = clean_user_target(v->target, filetime_now() - kDayIntervals,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60), CleanMode::clean,
                                        places);
        if (!counts) return std::unexpected(std::move(counts.error()));
        return cleanup_run_result(*counts, v->target);
    }
    return fail("Unsupported user operation");
}

Result<std::string> session_user_sid(std::uint32_t session_id) {
    uid_t uid = 0;
    const int r = ::sd_session_get_uid(std::to_string(session_id).c_str(), &uid);
    if (r < 0) return std::unexpected(Error::platform("No Windows user is signed in to this session", -r));
    return os::account_sid(uid);
}

json::Value cleanup_run_result(const CleanupCounts& counts, CleanupTarget target) {
    return json::object({{"target", json_enum_names(std::type_identity<CleanupTarget>{})[static_cast<std::size_t>(target)]},
                         {"files", counts.files},
                         {"bytes", counts.bytes},
                         {"skipped", counts.skipped},
                         {"partial", counts.partial}});
}

}  // namespace velmora::manage
