#pragma once
// The session bar: the status program installed beside the service, started
// in a user's Windows session as that user with "--installed-host
// --session-bar" (and "--embedded-status" when an embedded Host serves the
// embedded pipe) through the session launcher, and whether one already runs
// there, by the per-session lock every session bar holds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/daemon/status.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/os/launch.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::status {

inline constexpr std::string_view kSessionBarArguments = "--installed-host --session-bar";
inline constexpr std::string_view kEmbeddedSessionBarArguments = "--installed-host --session-bar --embedded-status";
inline constexpr std::string_view kNoInstallFolder = "Host installation directory unavailable";
inline constexpr std::string_view kInvalidInstallFolder = "Invalid Host installation directory";
inline constexpr std::string_view kStatusAppMissing = "Host status app is not installed";

// A folder in extended-length form on a drive letter loses its prefix; other forms stay.
std::string without_extended_prefix(std::string folder);
// The status program's names, in the order tried: the installation's own for the installed
// service, the current then the former name for an embedded Host.
std::vector<std::string_view> status_program_names(bool embedded, const os::InstallNames& names);
// The first name in `folder` that leads (through links) to a regular file.
Result<std::filesystem::path> find_status_program(const std::filesystem::path& folder,
                                                  const std::vector<std::string_view>& names);
// The status program beside `executable` (made canonical first).
Result<std::filesystem::path> status_app_path(const std::filesystem::path& executable, bool embedded);

Result<os::LaunchedProcess> start_session_bar(os::SessionProvider& sessions, std::uint32_t windows_session,
                                              const std::filesystem::path& executable);
// Whether the session's user holds the session bar's lock of that login session; false when the
// session is not listed or cannot be asked.
bool session_bar_running(os::SessionProvider& sessions, std::uint32_t windows_session);

// The daemon's starter over the real launcher, for the service program at `executable`.
class InstalledSessionBars final : public daemon::SessionBarStarter {
public:
    InstalledSessionBars(os::SessionProvider& sessions, std::filesystem::path executable)
        : sessions_(sessions), executable_(std::move(executable)) {}
    bool running_in(std::uint32_t windows_session) override;
    Result<std::unique_ptr<daemon::SessionBarProcess>> start(std::uint32_t windows_session) override;

private:
    os::SessionProvider& sessions_;
    std::filesystem::path executable_;
};

}  // namespace velmora::status
