#include "host/status/session_bar.hpp"

#include "engine/core/utf8.hpp"
#include "host/embedded/config.hpp"
#include "host/embedded/notices.hpp"
#include "host/embedded/session_box.hpp"
#include "host/status/server.hpp"
#include "platform/instance/session_lock.hpp"
#include "platform/os/account.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::status {
namespace {

class LaunchedBar final : public daemon::SessionBarProcess {
public:
    explicit LaunchedBar(os::LaunchedProcess launched) : launched_(std::move(launched)) {}
    bool running() override {
        auto ended = launched_.process.try_wait();
        return ended && !*ended;
    }

private:
    os::LaunchedProcess launched_;
};

}  // namespace

std::string without_extended_prefix(std::string folder) {
    if (folder.size() >= 6 && folder.starts_with("\\\\?\\") && folder[5] == ':') folder.erase(0, 4);
    return folder;
}

std::vector<std::string_view> status_program_names(bool embedded, const os::InstallNames& names) {
    if (embedded) return {os::kCurrentNames.status_program, os::kFormerNames.status_program};
    return {names.status_program};
}

Result<std::filesystem::path> find_status_program(const std::filesystem::path& folder,
                                                  const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        const std::filesystem::path candidate = folder / std::string(name);
        std::error_code ec;
        // A folder of that name, or one that cannot be examined, only moves on.
        if (std::filesystem::is_regular_file(candidate, ec) && !ec) return candidate;
    }
    return fail(std::string(kStatusAppMissing));
}

Result<std::filesystem::path> status_app_path(const std::filesystem::path& executable, bool embedded) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(executable, ec);
    if (ec) return fail(Error::platform("Could not find the Host's program", ec.value()));
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return fail(std::string(kNoInstallFolder));
    const std::string folder = canonical.parent_path().string();
    std::size_t scalars = 0;
    if (!utf8::count(folder, scalars)) return fail(std::string(kInvalidInstallFolder));
    const std::filesystem::path plain(without_extended_prefix(folder));
    return find_status_program(plain, status_program_names(embedded, os::install_names_for_folder(plain)));
}

Result<os::LaunchedProcess> start_session_bar(os::SessionProvider& sessions, std::uint32_t windows_session,
                                              const std::filesystem::path& executable) {
    if (auto system = os::require_local_system(); !system) return std::unexpected(std::move(system.error()));
    const bool embedded = embedded::is_embedded();
    auto program = status_app_path(executable, embedded);
    if (!program) return std::unexpected(std::move(program.error()));
    // An embedded Host starts only the session box it verified at its start, still unchanged.
    if (embedded)
        if (auto unchanged = embedded::check_this_session_box_unchanged(*program); !unchanged)
            return std::unexpected(std::move(unchanged.error()));
    const bool embedded_pipe = embedded_status_pipe();
    return os::launch_in_session(sessions, windows_session, false, *program,
                                 embedded_pipe ? kEmbeddedSessionBarArguments : kSessionBarArguments, true);
}

bool session_bar_running(os::SessionProvider& sessions, std::uint32_t windows_session) {
    auto listed = sessions.sessions();
    if (!listed) return false;
    const std::string_view lock = embedded_status_pipe() ? platform::kEmbeddedSessionBarLock : platform::kHostSessionBarLock;
    for (const os::SessionRecord& s : *listed) {
        if (s.id != windows_session || s.greeter || s.runtime_dir.empty()) continue;
        auto held = platform::SessionLock::held_by(s.runtime_dir, lock, s.name, s.uid);
        return held && *held;
    }
    return false;
}

bool InstalledSessionBars::running_in(std::uint32_t windows_session) {
    return session_bar_running(sessions_, windows_session);
}

Result<std::unique_ptr<daemon::SessionBarProcess>> InstalledSessionBars::start(std::uint32_t windows_session) {
    auto launched = start_session_bar(sessions_, windows_session, executable_);
    if (!launched) return std::unexpected(std::move(launched.error()));
    return std::unique_ptr<daemon::SessionBarProcess>(std::make_unique<LaunchedBar>(std::move(*launched)));
}

}  // namespace velmora::status
