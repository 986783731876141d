#include "host/relocation/folders.hpp"

#include <cerrno>
#include <system_error>

#include "host/installer/names.hpp"
#include "host/relocation/services.hpp"
#include "host/state/storage.hpp"
#include "platform/os/delete_on_reboot.hpp"

namespace velmora::relocation {

namespace fs = std::filesystem;

Status remove_tree(const fs::path& folder, bool reboot_delete, const Clock& clock) {
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    if (status.type() != fs::file_type::directory) return fail(folder.string() + " is not a folder");
    if (auto s = state::require_admin_only_path(folder); !s) return s;

    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(Error::platform("Could not list " + folder.string(), ec.value()));

    bool emptied = true;
    for (const auto& entry : entries) {
        const fs::path& path = entry.path();
        const auto type = entry.symlink_status(ec).type();
        if (type == fs::file_type::directory) {
            if (auto s = remove_tree(path, reboot_delete, clock); !s) return s;
            if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) emptied = false;
            continue;
        }
        if (type != fs::file_type::regular) {
            // A link or anything else that is no plain file goes as itself.
            fs::remove(path, ec);
            if (ec) return fail(Error::platform("Could not remove " + path.string(), ec.value()));
            continue;
        }
        if (fs::remove(path, ec) && !ec) continue;
        emptied = false;
        if (reboot_delete) {
            if (auto s = os::delete_on_reboot(path); !s) return s;
            continue;
        }
        auto nanos = unix_nanos_text(clock);
        if (!nanos) return fail(nanos.error());
        const fs::path aside = path.string() + "." + *nanos + ".retired";
        fs::rename(path, aside, ec);
        if (ec) continue;  // it stays where it is
        if (auto s = os::delete_on_reboot(aside); !s) return s;
    }
    if (!emptied) return os::delete_on_reboot(folder);
    fs::remove(folder, ec);
    if (ec) return fail(Error::platform("Could not remove " + folder.string(), ec.value()));
    return {};
}

namespace {

// Deletes the key at `path` under HKLM with everything below it; a missing key is deleted.
Status delete_key_tree(const registry::Store& store, const std::string& path) {
    const auto machine = registry::Store::predefined(registry::Predefined::local_machine);
    registry::Key key;
    const auto opened = store.open_key(machine, path, registry::kRead | registry::kWow64_64Key, key);
    if (opened == registry::kFileNotFound) return {};
    if (opened != registry::kSuccess) return fail(registry::status_error(opened));
    for (;;) {
        std::string child;
        const auto found = store.enum_key(key, 0, 256, child);
        if (found == registry::kNoMoreItems) break;
        if (found != registry::kSuccess) return fail(registry::status_error(found));
        if (auto s = delete_key_tree(store, path + "\\" + child); !s) return s;
        if (store.open_key(machine, path, registry::kRead | registry::kWow64_64Key, key) != registry::kSuccess) break;
    }
    const auto deleted = store.delete_key(machine, path, registry::kWow64_64Key);
    if (deleted != registry::kSuccess && deleted != registry::kFileNotFound) return fail(registry::status_error(deleted));
    return {};
}

}  // namespace

Status remove_install_folders(const os::InstallNames& names, bool reboot_delete, const registry::Store& registry) {
    for (auto folder : {names.host_folder, names.maintenance_folder}) {
        auto path = os::program_files_path(folder);
        if (!path) return fail(path.error());
        if (auto s = remove_tree(*path, reboot_delete); !s) return s;
    }
    return remove_install_keys(names, registry);
}

Status remove_install_keys(const os::InstallNames& names, const registry::Store& registry) {
    const std::string name(names.start_menu_name);
    if (auto s = delete_key_tree(registry, std::string(installer::kUninstallKey) + name); !s)
        return s;
    return delete_key_tree(registry, "SOFTWARE\\Morvath\\" + name);
}

}  // namespace velmora::relocation
