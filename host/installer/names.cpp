#include "host/installer/names.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/core/version.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/state/storage.hpp"
#include "platform/os/text_file.hpp"
#include "platform/registry/values.hpp"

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

// The lines of a desktop entry, and where its Exec= line is; none when it is no readable entry.
struct DesktopEntry {
    std::vector<std::string> lines;
    std::size_t exec = 0;
    std::string program;    // the first word of Exec=
    std::string arguments;  // what follows it, as written
};

std::optional<DesktopEntry> read_entry(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    bool in_group = false;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) in_group = line == "[Desktop Entry]";
        if (in_group && !found && line.starts_with("Exec=")) {
            found = true;
            entry.exec = entry.lines.size();
            std::string_view exec = std::string_view(line).substr(5);
            if (exec.starts_with('"')) {
                const auto close = exec.find('"', 1);
                if (close == std::string_view::npos) return std::nullopt;
                entry.program = exec.substr(1, close - 1);
                entry.arguments = exec.substr(close + 1);
            } else {
                const auto blank = exec.find(' ');
                entry.program = exec.substr(0, blank);
                if (blank != std::string_view::npos) entry.arguments = exec.substr(blank);
            }
        }
        entry.lines.push_back(line);
    }
    if (!found || entry.program.empty()) return std::nullopt;
    return entry;
}

Status write_entry(const fs::path& path, DesktopEntry entry, const fs::path& program) {
    entry.lines[entry.exec] = "Exec=\"" + program.string() + "\"" + entry.arguments;
    // The working folder and the icon follow the program, in the entry's own group.
    bool path_set = false;
    bool icon_set = false;
    std::size_t group_end = entry.lines.size();
    bool in_group = false;
    for (std::size_t i = 0; i < entry.lines.size(); ++i) {
        auto& line = entry.lines[i];
        if (line.starts_with("[")) {
            if (in_group) {
                group_end = i;
                break;
            }
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        if (line.starts_with("Path=") && program.has_parent_path()) {
            line = "Path=" + program.parent_path().string();
            path_set = true;
        } else if (line.starts_with("Icon=")) {
            line = "Icon=" + program.string();
            icon_set = true;
        }
    }
    std::vector<std::string> added;
    if (!path_set && program.has_parent_path()) added.push_back("Path=" + program.parent_path().string());
    if (!icon_set) added.push_back("Icon=" + program.string());
    entry.lines.insert(entry.lines.begin() + static_cast<std::ptrdiff_t>(group_end), added.begin(), added.end());
    std::string text;
    for (const auto& line : entry.lines) text += line + "\n";
    return os::replace_text_file(path, text, "Could not save the shortcut " + path.string());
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
        auto entry = read_entry(path);
        if (!entry || !os::equal_ascii_case(entry->program, old_program)) continue;
        if (auto s = write_entry(path, std::move(*entry), new_program); !s) return fail(s.error());
        if (path.filename() == kFormerShortcut) {
            if (auto s = rename_former(path); !s) return fail(s.error());
        }
        ++changed;
    }
    return changed;
}

}  // namespace velmora::installer
