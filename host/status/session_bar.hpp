#pragma once
// The session bar of the installed Host: the status program of the Host's
// folder started in a user's Windows session with "--installed-host
// --session-bar" through the session launcher, and whether one already runs
// there, by the per-session lock every session bar holds.

#include <cstdint>
#include <filesystem>

#include "host/daemon/status.hpp"
#include "host/os/launch.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::status {

inline constexpr std::string_view kSessionBarArguments = "--installed-host --session-bar";

Result<os::LaunchedProcess> start_session_bar(os::SessionProvider& sessions, std::uint32_t windows_session,
                                              const std::filesystem::path& host_folder);
// Whether the session's user holds the session bar's lock of that login session; false when the
// session is not listed or cannot be asked.
bool session_bar_running(os::SessionProvider& sessions, std::uint32_t windows_session);

// The daemon's starter over the real launcher.
class InstalledSessionBars final : public daemon::SessionBarStarter {
public:
    InstalledSessionBars(os::SessionProvider& sessions, std::filesystem::path host_folder)
        : sessions_(sessions), host_folder_(std::move(host_folder)) {}
    bool running_in(std::uint32_t windows_session) override;
    Result<std::unique_ptr<daemon::SessionBarProcess>> start(std::uint32_t windows_session) override;

private:
    os::SessionProvider& sessions_;
    std::filesystem::path host_folder_;
};

}  // namespace velmora::status
