#pragma once
// Run-once support is not installed, so the release feed does not update it: it reads the
// signed package catalogue instead, which names the run-once support program and the Host
// setup program of the current release with their lengths and digests. From it the person
// downloads a newer copy of run-once support into Downloads (the running one stays as it is),
// or installs the Host: its setup program is staged in a private folder, run elevated, waited
// for and removed again. One package download or installation runs at a time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/launch_mode.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/updates/updates.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/update/packages.hpp"
#include "platform/os/installer_start.hpp"

namespace velmora::updates {

inline constexpr std::string_view kCatalogPath = update::kPackageCataloguePath;
inline constexpr std::uint64_t kMaxCatalog = 16384;
inline constexpr std::uint64_t kMaxPackage = kMaxDownload;
// Each origin's attempt, connection to the last body byte.
inline constexpr std::chrono::seconds kPackageRequestLimit{90};

inline constexpr std::string_view kPackageTooLarge = "Package exceeds size limit";
inline constexpr std::string_view kOpenPellwin = "Open Pellwin to use this action";
inline constexpr std::string_view kDownloadBusy = "A download is already in progress";
inline constexpr std::string_view kInstallBusy = "A download or installation is already in progress";
inline constexpr std::string_view kPellwinCurrent = "Pellwin is up to date";
inline constexpr std::string_view kHostPackageOlder = "Host package is older than this Pellwin; contact your technician";
inline constexpr std::string_view kUnknownPath = "unknown path";

inline constexpr std::string_view kPellwinProgram = update::kPellwinProgramFile;
inline constexpr std::string_view kHostSetupProgram = update::kHostSetupProgramFile;

// The one permit that the run-once support download and the Host setup take without waiting and
// hold until they end; a second request is refused, never queued.
extern desktop::runtime::TryLock PACKAGE_PERMIT;

// "/downloads/releases/<version>/Velmora-Pellwin.exe" and ".../Velmora-Host-Setup.exe".
std::string pellwin_package_path(std::string_view version);
std::string host_package_path(std::string_view version);

// `path` from each release origin in order, at most `limit` bytes ("Package exceeds size
// limit"): the first body read whole, else the last origin's error; "No release origin" when
// there is none.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release_file(Releases releases, std::string path,
                                                                             std::uint64_t limit);

// The verified catalogue; "Open Pellwin to use this action" in any other launch mode, before
// any request.
boost::asio::awaitable<Result<update::Packages>> fetch_catalog(Releases releases, desktop::runtime::LaunchMode mode);

// What the package commands use; the program wires its own, tests give theirs.
struct PackageServices {
    ReleaseSource releases;
    std::function<Result<const ReleaseClient*>()> client;  // made on first use
    std::function<desktop::runtime::LaunchMode()> launch_mode;
    std::string current_version;
    std::function<Result<std::filesystem::path>()> downloads_folder;
    std::function<Result<std::filesystem::path>()> temporary_folder;
    signature::PublisherCheck publisher = {};
    // Runs the staged setup program elevated and waits for it (blocking).
    std::function<Status(const os::StagedInstaller& setup)> run_installer;
    async::BlockingPool blocking;
    desktop::runtime::TryLock* permit = &PACKAGE_PERMIT;
};

// {"available", "version", "currentVersion"}.
boost::asio::awaitable<Result<json::Value>> check_pellwin_update(const PackageServices& services);
// The full path of the new copy of run-once support in its own folder in Downloads.
boost::asio::awaitable<Result<json::Value>> download_pellwin_update(const PackageServices& services);
// null once the Host setup program has run to exit 0.
boost::asio::awaitable<Result<json::Value>> install_host_from_pellwin(const PackageServices& services);

// Stages the verified bytes as "Velmora-Pellwin.exe" in a new "Velmora-<version>-XXXXXX" folder of
// `downloads`, which stays; on failure the folder goes. The file's path.
Result<std::filesystem::path> stage_pellwin(const std::filesystem::path& downloads, std::string_view version,
                                            std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
                                            const signature::PublisherCheck& publisher);

// Stages the verified setup program in a new ".tmpXXXXXX" folder of `temporary`, runs it with the
// staged file held open (the runner gets the path, the held descriptor and the digest of the
// verified bytes), and removes the folder whatever the outcome. The runner's result.
Status run_host_setup(const std::filesystem::path& temporary, std::vector<std::uint8_t> bytes,
                      std::vector<std::uint8_t> signature, const signature::PublisherCheck& publisher,
                      const std::function<Status(const os::StagedInstaller& setup)>& run_installer);

}  // namespace velmora::updates
