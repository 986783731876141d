#include "host/relocation/state_folder.hpp"

#include <cerrno>

#include <system_error>

#include "host/state/state_files.hpp"

namespace velmora::relocation {
namespace fs = std::filesystem;
namespace {

bool can_examine(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool holds_trusted_identity(const fs::path& folder) {
    return holds_identity(folder) && state::verify_storage_security(folder, true, false).has_value();
}

Status require_stopped(Machine& m, const os::InstallNames& names) {
    auto found = open_named_host(m.control, names);
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto status = m.control.services.query_status(names.host_service);
    if (!status) return fail(status.error());
    if (status->state != platform::ServiceState::stopped) return fail("A Host service runs; its state is not moved");
    return {};
}

}  // namespace

bool holds_identity(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::status(folder / state::kIdentityFile, ec));
}

Status set_aside_folder(Machine& m, const fs::path& folder) {
    auto nanos = unix_nanos_text(m.control.clock);
    if (!nanos) return fail(nanos.error());
    const fs::path aside = folder.parent_path() / (folder.filename().string() + ".set-aside-" + *nanos);
    if (m.rename(folder, aside) != 0)
        return fail(Error::platform("The folder " + folder.string() + " could not be set aside", errno));
    return {};
}

Status move_state_folder(Machine& m, Toward toward) {
    auto roots = state::program_data_roots();
    if (!roots) return fail(roots.error());
    const fs::path& source = toward == Toward::current ? roots->second : roots->first;
    const fs::path& destination = toward == Toward::current ? roots->first : roots->second;
    if (!can_examine(source)) return {};
    if (auto s = require_stopped(m, os::kCurrentNames); !s) return s;
    if (auto s = require_stopped(m, os::kFormerNames); !s) return s;
    if (auto s = state::take_over_foreign_folder(destination, m.state); !s) return s;
    if (can_examine(destination)) {
        const bool trusted = holds_trusted_identity(destination);
        if (holds_identity(source)) {
            if (trusted) return fail("Both Host state folders hold an identity");
            if (auto s = set_aside_folder(m, destination); !s) return s;
        } else {
            // The destination stays the state folder; nothing else moves.
            if (trusted) return set_aside_folder(m, source);
            if (auto s = set_aside_folder(m, destination); !s) return s;
        }
    }
    if (auto s = state::verify_storage_security(source, true, false); !s) return s;
    int error = 0;
    for (int attempt = 1;; ++attempt) {
        if (m.rename(source, destination) == 0) return {};
        error = errno;
        if (attempt == 21) break;
        m.control.sleep(m.rename_pause);
    }
    return fail("The Host's state folder could not be renamed", Error::platform("rename failed", error));
}

}  // namespace velmora::relocation
