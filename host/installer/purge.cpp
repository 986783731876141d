#include "host/installer/purge.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "host/relocation/services.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"
#include "platform/secure_store/key_files.hpp"

namespace velmora::installer {
namespace {

constexpr std::array<std::string_view, 16> kStateFiles{
    "identity.dpapi",           "identity-legacy.dpapi",     "identity-next.dpapi",
    "identity-replaced.dpapi",  "approved-enrollment.dpapi", "rmm-enrollment.dpapi",
    "update-hold.dpapi",        "update-health.dpapi",       "update-journal.dpapi",
    "update-ledger.dpapi",      "maintenance-health.dpapi",  "maintenance-journal.dpapi",
    "safe-mode.dpapi",          "relocation-journal.dpapi",  "power-job.dpapi",
    "update-policy.json"};

constexpr std::string_view kSetupProgram = "Velmora-Host-Setup.exe";

// A name as text: what is not UTF-8 becomes U+FFFD, so that it matches no list.
std::string as_text(const std::filesystem::path& name) {
    const std::string raw = name.string();
    std::string out;
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(raw, at);
        if (c == 0xFFFD && raw.substr(start, at - start) != "\xEF\xBF\xBD") out += "\xEF\xBF\xBD";
        else out.append(raw, start, at - start);
    }
    return out;
}

bool removable_state_name(std::string_view name) {
    if (state::is_lost_identity_name(name)) return true;
    for (auto file : kStateFiles) {
        if (name == file) return true;
        // A pending temporary: the file's name, a full stop, anything, ".pending".
        if (name.size() >= file.size() + 8 && name.starts_with(file) && name[file.size()] == '.' &&
            name.ends_with(".pending"))
            return true;
    }
    return false;
}

Status remove_checked(const std::filesystem::path& path, bool directory) {
    if (auto s = state::verify_storage_security(path, directory, false); !s) return s;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Error::platform("Could not remove " + path.string(), ec.value()));
    return {};
}

Result<bool> is_empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool empty = std::filesystem::is_empty(folder, ec);
    if (ec) return fail(Error::platform("Could not list " + folder.string(), ec.value()));
    return empty;
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// A folder of the Host's own and everything in it, each entry checked as the state files are (a
// link, or an entry another account owns, stops the removal there).
Status remove_tree_checked(const std::filesystem::path& folder) {
    if (auto s = state::verify_storage_security(folder, true, false); !s) return s;
    std::error_code ec;
    std::vector<std::pair<std::filesystem::path, bool>> entries;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        entries.emplace_back(it->path(), it->symlink_status(type_ec).type() == std::filesystem::file_type::directory);
    }
    if (ec) return fail(Error::platform("Could not list " + folder.string(), ec.value()));
    for (const auto& [path, directory] : entries) {
        if (auto s = directory ? remove_tree_checked(path) : remove_checked(path, false); !s) return s;
    }
    return remove_checked(folder, true);
}

// The reports the Host's programs left in the machine's crash report queue after a fatal signal,
// and the queue's folders once they are empty.
Status remove_host_crash_queue() {
    const auto queue = paths::program_data() / "WER" / "ReportQueue";
    if (!present(queue)) return {};
    if (auto s = state::verify_storage_security(queue, true, false); !s) return s;
    std::vector<std::filesystem::path> reports;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = as_text(it->path().filename());
        for (const auto& names : os::kAllNames) {
            if (name.starts_with("AppCrash_" + std::string(names.service_program) + "_")) reports.push_back(it->path());
        }
    }
    if (ec) return fail(Error::platform("Could not list " + queue.string(), ec.value()));
    for (const auto& report : reports)
        if (auto s = remove_tree_checked(report); !s) return s;
    for (const auto& folder : {queue, queue.parent_path()}) {
        auto empty = is_empty_folder(folder);
        if (!empty) return fail(empty.error());
        if (!*empty) break;
        if (auto s = remove_checked(folder, true); !s) return s;
    }
    return {};
}

}  // namespace

Status clean_host_storage(const state::HostStorage& storage, const PurgeParts& parts) {
    if (auto s = os::require_elevation(); !s) return s;
    if (auto s = state::verify_storage_security(storage.dir, true, false); !s) return s;
    (void)tpm::delete_key(parts.tpm, state::identity_key_name(storage));  // a key that cannot go is left

    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(storage.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (removable_state_name(as_text(it->path().filename()))) doomed.push_back(it->path());
    }
    if (ec) return fail(Error::platform("Could not list " + storage.dir.string(), ec.value()));
    for (const auto& path : doomed)
        if (auto s = remove_checked(path, false); !s) return s;

    const auto updates = storage.dir / "Updates";
    if (present(updates)) {
        if (auto s = state::verify_storage_security(updates, true, false); !s) return s;
        std::vector<std::string> staged{std::string(kSetupProgram)};
        for (const auto& names : os::kAllNames)
            for (auto program : {names.service_program, names.status_program, names.maintenance_program})
                staged.emplace_back(program);
        for (const auto& name : staged) {
            for (auto suffix : {".next", ".previous"}) {
                const auto path = updates / (name + suffix);
                if (!present(path)) continue;
                if (auto s = remove_checked(path, false); !s) return s;
            }
        }
        auto empty = is_empty_folder(updates);
        if (!empty) return fail(empty.error());
        if (*empty) {
            if (auto s = remove_checked(updates, true); !s) return s;
        }
    }
    // The crash reports of the Host's programs go with the Host.
    if (const auto crashes = storage.dir / state::kCrashReportsFolderName; present(crashes)) {
        if (auto s = remove_tree_checked(crashes); !s) return s;
    }
    auto empty = is_empty_folder(storage.dir);
    if (!empty) return fail(empty.error());
    if (*empty) return remove_checked(storage.dir, true);
    return {};
}

Status purge_state(const PurgeParts& parts) {
    const auto& other = os::install_names().is_legacy() ? os::kCurrentNames : os::kFormerNames;
    auto registered = relocation::open_service(parts.control, other.host_service);
    if (!registered) return fail(registered.error());
    if (*registered) {
        (void)audit::report_event(parts.log, "Velmora Host: state kept for the Host still installed as " +
                                                 std::string(other.host_service));
        return {};
    }
    if (auto s = os::require_elevation(); !s) return s;
    auto storage = state::open_host_storage(true, parts.services);
    if (!storage) return fail(storage.error());
    if (auto s = clean_host_storage(*storage, parts); !s) return s;

    const auto setup = paths::program_data() / state::kSetupFolderName;
    if (present(setup)) {
        if (auto s = state::verify_storage_security(setup, true, false); !s) {
            (void)audit::report_event(parts.log, "Velmora Host: " + setup.string() + " left alone: " +
                                                     state::error_text(s.error()));
        } else {
            state::remove_file_and_empty_dir(setup / kSetupProgram);
        }
    }
    auto roots = state::program_data_roots();
    if (!roots) return fail(roots.error());
    for (const auto& folder : {roots->first, roots->second}) {
        if (!present(folder) || folder.lexically_normal() == storage->dir.lexically_normal()) continue;
        state::HostStorage other_storage = *storage;
        other_storage.dir = folder;
        if (auto s = clean_host_storage(other_storage, parts); !s) return s;
    }
    if (auto s = remove_host_crash_queue(); !s) return s;
    // The key that sealed the Host's machine-wide state goes once no data folder is left that a
    // file of it might still be in.
    const auto machine_key = paths::program_data() / platform::kMachineKeyFileName;
    if (!present(roots->first) && !present(roots->second) && present(machine_key)) {
        if (auto s = remove_checked(machine_key, false); !s) return s;
    }
    return {};
}

}  // namespace velmora::installer
