#pragma once
// In-place updates of the installed Viewer and Host: whether this installation
// may update itself, the release feed to use, the release chosen from it, and
// its download, verified in memory before it is staged on disk and kept open
// until its setup program is started.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/launch_mode.hpp"
#include "desktop/updates/release_feed.hpp"
#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/signature/publisher.hpp"
#include "host/update/release_fetch.hpp"
#include "host/update/release_source.hpp"

namespace velmora::updates {

inline constexpr std::size_t kPackageKindWidth = 27;
// The package kind this build was made for; the packaging step sets the last three letters.
extern const std::string_view kPackageKindMarker;

inline constexpr std::chrono::seconds kFeedLimit{20};
inline constexpr std::chrono::seconds kDownloadLimit{120};
inline constexpr std::uint64_t kMaxDownload = 67108864;
// The detached publisher signature that lies beside each release file under the file's name and ".p7s".
inline constexpr std::size_t kMaxSignatureFile = 65536;

// True for a Viewer, false for the installed Host; the refusal of any other installation.
Result<bool> update_product(std::string_view marker, desktop::runtime::LaunchMode mode);
Result<bool> update_product();

// "/downloads/updates/" [ring "/"] ("viewer" | "host") ".json"
std::string feed_path(bool is_viewer, std::optional<std::string_view> ring);

struct Releases {
    const ReleaseSource& source;
    const ReleaseClient& client;
};

// One feed path from each origin in order: the first that serves a valid feed, else the last error.
boost::asio::awaitable<Result<Manifest>> fetch_manifest(Releases releases, std::string path);
// The stable feed, or the ring's when the ring is set and its version is strictly newer.
boost::asio::awaitable<Result<Manifest>> check_release(Releases releases, bool is_viewer,
                                                       std::optional<std::string> ring);

struct AvailableUpdate {
    std::optional<std::uint64_t> length;
    std::string url;
    std::vector<update::KeySignature> signatures;
    std::optional<std::string> signature;
    std::optional<std::string> sha256;
    std::string version;
    std::string current_version;
    boost::urls::url download_url;
    std::optional<std::string> notes;
    bool is_viewer = true;
};

// Nothing when the feed is not newer than `running_version`.
Result<std::optional<AvailableUpdate>> select_update(const Manifest& manifest, bool is_viewer,
                                                     std::string_view running_version, const ReleaseSource& source);

// A staged setup program. Its folder is removed with it when it is dropped, unless kept.
class DownloadedUpdate {
public:
    DownloadedUpdate(std::string version, std::filesystem::path installer, std::filesystem::path staging_folder,
                     Fd installer_handle, bool is_viewer);
    DownloadedUpdate(DownloadedUpdate&&) noexcept;
    DownloadedUpdate& operator=(DownloadedUpdate&&) noexcept;
    ~DownloadedUpdate();

    std::string version;
    std::filesystem::path installer;
    std::filesystem::path staging_folder;
    Fd installer_handle;
    bool is_viewer = true;

    // Once the setup program runs, its folder stays and its file stays open.
    void keep() noexcept;

private:
    void discard() noexcept;
    bool kept_ = false;
};

struct DownloadPlace {
    std::filesystem::path parent;  // where the staging folder is made
    signature::PublisherCheck publisher = {};
    Progress progress = {};
    std::chrono::steady_clock::duration limit = kDownloadLimit;
};

// The folder that holds temporary files: $TMPDIR, else /tmp.
std::filesystem::path temporary_folder();

boost::asio::awaitable<Result<DownloadedUpdate>> download(AvailableUpdate update, Releases releases,
                                                          DownloadPlace place);

// Writes the bytes to a new file beside `path` under its staging name (`path` and ".partial",
// locked while it is written), flushes, reads it back through a fresh read-only descriptor, checks
// it holds exactly these bytes and that the signed program is `product`, and only then renames it
// to `path` (failing when that exists); the descriptor is that file's. A failure leaves at most the
// staging file, for the caller to remove with its folder.
inline constexpr std::string_view kStagingSuffix = ".partial";
std::filesystem::path staging_path(const std::filesystem::path& path);
Result<Fd> stage_package(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::span<const std::uint8_t> signature, std::string_view product,
                         const signature::PublisherCheck& check = {});

// A new folder in `parent`, owner-only, named `prefix` and six random letters or digits; a
// name in use draws another, up to kMaxFolderNames names ("too many temporary files exist").
inline constexpr std::uint32_t kMaxFolderNames = 65536;
Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace velmora::updates
