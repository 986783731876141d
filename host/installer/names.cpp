#include "host/installer/names.hpp"

#include <system_error>

#include "engine/core/version.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/state/storage.hpp"
#include "platform/os/text_file.hpp"
#include "platform/registry/values.hpp"
#include "platform/shortcuts/desktop_entry.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

// A file, following links; a folder of the same name is no shortcut.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool attributes_readable(const fs::path& path) {
    std::error_code ec;
    return fs::status(path, ec).type() != fs::file_type::not_found && !ec;
}

Status rename_former(const fs::path& old_path) {
    const fs::path new_path = old_path.parent_path() / kCurrentShortcut;
    std::error_code ec;
    if (attributes_readable(new_path)) {
        fs::remove(old_path, ec);
        if (ec) return fail(Error::platform("Could not delete the shortcut " + old_path.string(), ec.value()));
    } else {
        fs::rename(old_path, new_path, ec);
        if (ec) return fail(Error::platform("Could not rename the shortcut " + old_path.string(), ec.value()));
    }
    return {};
}

Status service_names(ServiceControl& control, const os::InstallNames& names) {
    auto host = host_service_info(names);
    if (!host) return fail(host.error());
    auto maintenance = maintenance::maintenance_service_info(names);
    if (!maintenance) return fail(maintenance.error());
    for (const ServiceDefinition* definition : {&*host, &*maintenance}) {
        auto current = open_host_service(control, *definition);
        if (!current) {
            if (current.error().code() == platform::kErrorServiceDoesNotExist) continue;
            return fail(current.error());
        }
        if (current->display_name != definition->display_name) {
            if (auto s = control.services.change_config(definition->service_name, definition->config()); !s) return s;
        }
    }
    return {};
}

std::string reg_sz(std::string_view ascii) {
    std::u16string units(ascii.begin(), ascii.end());
    return registry::reg_sz_bytes(units);
}

Status uninstall_entry(const registry::Store& store, const os::InstallNames& names) {
    registry::Key key;
    const std::string path = std::string(kUninstallKey) + std::string(names.start_menu_name);
    if (store.open_key(registry::Store::predefined(registry::Predefined::local_machine), path,
                       registry::kSetValue | registry::kWow64_64Key, key) != registry::kSuccess)
        return {};  // no entry: nothing to name
    if (auto s = store.set_value(key, "DisplayName", registry::kRegSz, reg_sz(kHostDisplayName)); s != registry::kSuccess)
        return fail(registry::status_error(s));
    if (auto s = store.set_value(key, "DisplayVersion", registry::kRegSz, reg_sz(kProductVersion));
        s != registry::kSuccess)
        return fail(registry::status_error(s));
    return {};
}

Status shortcuts() {
    auto paths = shortcut_paths();
    if (!paths) return fail(paths.error());
    for (const auto& path : *paths) {
        if (path.filename() != kFormerShortcut || !attributes_readable(path)) continue;
        if (auto s = rename_former(path); !s) return s;
    }
    return {};
}

// Points the launcher at the program: the working folder and the icon follow it, added when the
// launcher has none. A launcher the strict reader refuses is left as it is.
Result<bool> retarget_entry(const fs::path& path, std::string_view old_program, const fs::path& program) {
    mode_t mode = 0644;
    const auto text = platform::shortcuts::read_launcher(path, mode);
    if (!text) return false;
    auto entry = platform::shortcuts::DesktopEntry::read(*text);
    if (!entry || entry->program().empty() || !os::equal_ascii_case(entry->program(), old_program)) return false;
    using platform::shortcuts::WhenMissing;
    if (!entry->set_program(program.string()) ||
        (program.has_parent_path() && !entry->set_working_folder(program.parent_path().string(), WhenMissing::add)) ||
        !entry->set_icon(program.string(), WhenMissing::add))
        return false;
    if (auto s = os::replace_text_file(path, entry->text(), "Could not save the shortcut " + path.string()); !s)
        return fail(s.error());
    return true;
}

}  // namespace

void apply_current_names(const NameRefresh& refresh) {
    const Status steps[] = {service_names(refresh.control, refresh.names),
                            uninstall_entry(refresh.registry, refresh.names), shortcuts()};
    const char* labels[] = {"service names", "Programs and Features entry", "shortcuts"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (steps[i]) continue;
        (void)audit::report_event(refresh.log, std::string("The Velmora name could not be applied to the ") +
                                                   labels[i] + ": " + state::error_text(steps[i].error()));
    }
}

Result<std::vector<fs::path>> shortcut_paths() {
    auto programs = os::known_folder_path(os::KnownFolder::common_programs);
    if (!programs) return fail(programs.error());
    auto desktop = os::known_folder_path(os::KnownFolder::public_desktop);
    if (!desktop) return fail(desktop.error());
    std::vector<fs::path> found;
    for (const auto& folder : {*programs / "Morvath", *programs, *desktop})
        for (auto name : {kCurrentShortcut, kFormerShortcut})
            if (is_file(folder / name)) found.push_back(folder / name);
    return found;
}

Result<int> retarget_shortcuts(std::string_view old_program, const fs::path& new_program) {
    auto paths = shortcut_paths();
    if (!paths) return fail(paths.error());
    int changed = 0;
    for (const auto& path : *paths) {
        auto changed_one = retarget_entry(path, old_program, new_program);
        if (!changed_one) return fail(changed_one.error());
        if (!*changed_one) continue;
        if (path.filename() == kFormerShortcut) {
            if (auto s = rename_former(path); !s) return fail(s.error());
        }
        ++changed;
    }
    return changed;
}

}  // namespace velmora::installer
