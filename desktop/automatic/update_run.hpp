#pragma once
// One automatic update of the installed Viewer, run as root by the scheduled task: the feed, the
// download into a private folder, the wait for the other Viewers to close and the silent start of
// the setup program, each step published in the stored State for the signed-in users' Viewers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/automatic/jobs.hpp"
#include "desktop/updates/updates.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/signature/publisher.hpp"
#include "platform/registry/store.hpp"

namespace velmora::desktop::automatic {

inline constexpr std::chrono::seconds kViewerWaitLimit{900};
inline constexpr std::chrono::seconds kViewerPoll{1};
inline constexpr std::string_view kViewerStayedOpen = "A Viewer stayed open; the update is installed later";
inline constexpr std::string_view kInstallerDidNotStart = "The Viewer's installer did not start";

// Starts the staged installer silently with `scratch` as its temporary folder, without waiting:
// its process id.
using StartInstaller = std::function<Result<std::uint32_t>(const std::filesystem::path& installer,
                                                           const std::filesystem::path& scratch)>;
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// What a run uses besides the machine: the releases, the clock it waits by, and the installer start.
// The real ones are the defaults; tests give their own.
struct UpdateRun {
    UpdateSystem& system;
    updates::Releases releases;
    std::optional<std::string> ring;
    signature::PublisherCheck publisher = {};
    const Clock* clock = &system_clock();
    Sleep sleep = {};                    // empty: a timer on the run's executor
    StartInstaller start_installer = {};  // empty: start_viewer_installer
};

// The installer with "/S" "/UPDATE" and TEMP and TMP set to `scratch`.
Result<std::uint32_t> start_viewer_installer(const std::filesystem::path& installer,
                                             const std::filesystem::path& scratch);

// Success covers: nothing newer ("current"), postponed because a Viewer stayed open ("waiting"),
// and the setup program started ("installing"). The private folder survives only the last.
boost::asio::awaitable<Status> run_update_once(UpdateRun run);

// From the download to the installer's start, in the private installer folder `folder`: whether
// the setup program was started.
boost::asio::awaitable<Result<bool>> run_automatic_update(const UpdateRun& run, updates::AvailableUpdate update,
                                                          std::string version, std::filesystem::path folder);

// One run on `io` with this machine's releases, as the manual update has them: the built-in
// origins and keys (with a development build's override), the update ring of `settings` and the
// system's publisher check.
Status run_update_with_machine_releases(boost::asio::io_context& io, UpdateSystem& system,
                                        const registry::Store& settings);

// Records "installed" for the running version, keeping the folders and the installer's identity
// of `previous` so a later run still clears the folders away. A failed write is ignored.
void record_installed(UpdateSystem& system, const State& previous);

}  // namespace velmora::desktop::automatic
