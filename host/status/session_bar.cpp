#include "host/status/session_bar.hpp"

#include "platform/instance/session_lock.hpp"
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

Result<os::LaunchedProcess> start_session_bar(os::SessionProvider& sessions, std::uint32_t windows_session,
                                              const std::filesystem::path& host_folder) {
    const auto& names = os::install_names_for_folder(host_folder);
    return os::launch_in_session(sessions, windows_session, false, host_folder / names.status_program,
                                 kSessionBarArguments, true);
}

bool session_bar_running(os::SessionProvider& sessions, std::uint32_t windows_session) {
    auto listed = sessions.sessions();
    if (!listed) return false;
    for (const os::SessionRecord& s : *listed) {
        if (s.id != windows_session || s.greeter || s.runtime_dir.empty()) continue;
        auto held = platform::SessionLock::held_by(s.runtime_dir, platform::kHostSessionBarLock, s.name, s.uid);
        return held && *held;
    }
    return false;
}

bool InstalledSessionBars::running_in(std::uint32_t windows_session) {
    return session_bar_running(sessions_, windows_session);
}

Result<std::unique_ptr<daemon::SessionBarProcess>> InstalledSessionBars::start(std::uint32_t windows_session) {
    auto launched = start_session_bar(sessions_, windows_session, host_folder_);
    if (!launched) return std::unexpected(std::move(launched.error()));
    return std::unique_ptr<daemon::SessionBarProcess>(std::make_unique<LaunchedBar>(std::move(*launched)));
}

}  // namespace velmora::status
