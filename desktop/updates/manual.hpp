#pragma once
// The three update steps of the front-end (check, download, install), the
// records kept between them, the release notes as they are shown, the guard
// that protects running support sessions, and the setup program's command line.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/launch_mode.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/updates/updates.hpp"
#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"

namespace velmora::updates {

inline constexpr std::string_view kCheckFirst = "Check for an update first";
inline constexpr std::string_view kUpdateStarting = "A connection or update is starting; try again";
inline constexpr std::string_view kCloseSessions = "Close support sessions before updating";
inline constexpr std::string_view kPauseHost =
    "Pause remote access and wait for the session to end before updating the Host";
inline constexpr std::string_view kLinkRemoved = "[link removed]";
inline constexpr std::size_t kMaxNoteLines = 24;
inline constexpr std::size_t kMaxNoteCharacters = 1200;

// The word itself, or kLinkRemoved when it reads as a link or an address.
std::string next_word_without_links(std::string_view word);
// At most 24 lines and 1200 characters of single-spaced words without control or hidden
// characters or links, an ellipsis where it was cut; nothing when no word is left.
std::optional<std::string> clean_release_notes(std::string_view notes);

// One argument as the setup program's command-line reader takes it apart again.
std::string quote_installer_argument(std::string_view argument);
// "/P /UPDATE /R /ARGS" and the program's own arguments (without its path), less "--launch"
// and the value after it.
std::string installer_parameters(std::span<const std::string> arguments);

// The release found by the last check and the setup program staged by the last download.
struct PendingUpdate {
    Guarded<std::optional<AvailableUpdate>> available;
    Guarded<std::optional<DownloadedUpdate>> downloaded;
};

// What the commands ask of the program; the real ones are wired at start-up, tests give their own.
struct UpdateServices {
    std::function<Result<bool>()> product;
    std::function<boost::asio::awaitable<Result<Manifest>>(bool is_viewer)> check_release;
    std::string current_version;
    std::function<Result<std::optional<AvailableUpdate>>(const Manifest&, bool is_viewer, std::string_view running)>
        select;
    std::function<boost::asio::awaitable<Result<DownloadedUpdate>>(AvailableUpdate)> download;
    std::function<bool()> no_sessions_open;
    std::function<desktop::runtime::LaunchMode()> launch_mode;
    // The installed Host's answer to the status request.
    std::function<boost::asio::awaitable<Result<json::Value>>()> host_status;
    // Starts the setup program (blocking); run on a worker of the blocking pool.
    std::function<Status(const std::filesystem::path& installer, std::string_view parameters)> start_installer;
    std::function<boost::asio::awaitable<Status>(std::function<Status()>)> run_blocking;
    std::vector<std::string> arguments;  // the program's, without its path
    desktop::runtime::TryLock* update_lock = nullptr;
    std::function<void(int code)> exit;
};

// null, or {"version", "currentVersion"}.
boost::asio::awaitable<Result<json::Value>> check_update(PendingUpdate& pending, const UpdateServices& services);
// {"version", "notes"}.
boost::asio::awaitable<Result<json::Value>> download_update(PendingUpdate& pending, const UpdateServices& services);
// null once the setup program runs and the program was asked to exit.
boost::asio::awaitable<Result<json::Value>> install_update(PendingUpdate& pending, const UpdateServices& services);
// Refuses while a session is open, and for the installed Host unless it is paused and idle.
boost::asio::awaitable<Status> check_install_allowed(const UpdateServices& services);

}  // namespace velmora::updates
