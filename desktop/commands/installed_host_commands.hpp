#pragma once
// The commands that act on the installed Host of this PC through its status pipe (status,
// pause, resume, a new code, ending a session, the PC password), restart this window as
// administrator, save a Host enrolment file the technician hands out, and ask the server
// whether it offers a download.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/status/pipe/client.hpp"
#include "platform/dialogs/file_dialogs.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kInstalledHostRequired = "Open the installed Host shortcut to manage this PC";
inline constexpr std::string_view kMissingSupportSession = "Missing support session";
inline constexpr std::string_view kElevationCancelled = "Opening as administrator was cancelled";
inline constexpr std::string_view kInvalidEnrollmentFile = "Invalid Host enrollment file";
inline constexpr std::string_view kSaveCancelled = "Save cancelled";
// What the window is told when nothing serves the Host's status pipe: its service is gone from the
// service manager (removed), or is there and does not run.
inline constexpr std::string_view kHostNotInstalled = "The Velmora Host is not installed on this PC";
inline constexpr std::string_view kHostNotRunning = "The Velmora Host service is not running on this PC";
inline constexpr std::size_t kMaxEnrollmentText = 16384;
inline constexpr std::size_t kEnrollmentTokenBytes = 64;

struct InstalledHostServices {
    runtime::Runtime* runtime = nullptr;
    // Read anew on every call.
    std::function<runtime::LaunchMode()> launch_mode = [] { return runtime::detect_launch_mode(); };
    // Where the status pipe is and who may serve it.
    std::function<status::ClientSetup()> status_pipe;
    // Whether the installed Host's service is registered with the service manager, asked when
    // nothing serves its status pipe; none: not known.
    std::function<Result<bool>()> host_service_registered;
    // The running program's own executable (running_program in the program).
    std::function<Result<std::filesystem::path>()> own_program;
    // Starts the program as administrator with one argument, without waiting for it.
    std::function<Status(const std::filesystem::path& program, std::string_view argument)> start_elevated;
    // Asks the shell to end the program with this code.
    std::function<void(int code)> exit;
    std::shared_ptr<platform::dialogs::FileDialogs> dialogs;
    // The shared client for the server's downloads.
    runtime::ApiTransport api;
    // Where the enrolment file is written.
    async::BlockingPool blocking;
};

// The status pipe request of `installed_host_action`: "endSession" with the session, or a
// request without fields by its exact name; the reader's own refusal for any other name.
Result<status::Action> installed_host_request(std::string_view action, const std::optional<std::string>& session_id);

// A reply of the installed Host taken apart: its "error" text is the refusal; otherwise the
// value of `member`, null when it is absent or the reply is no object.
Result<json::Value> host_reply_member(const json::Value& reply, std::string_view member);

// The enrolment record as the file holds it (pretty text, keys in order, no final line break),
// or "Invalid Host enrollment file" when it is too large or its "token" or "pellwin" is wrong.
Result<std::string> enrollment_file_text(const json::Value& enrollment);

// The dialog's description: the proposed name, and the one file type appended.
platform::dialogs::DialogRequest set_enrollment_file_name(platform::dialogs::DialogRequest dialog);
platform::dialogs::DialogRequest add_enrollment_filter(platform::dialogs::DialogRequest dialog);

// Writes the text to `path` in one write, readable and writable by its owner only, replacing
// what was there.
Status write_enrollment_file(const std::filesystem::path& path, std::string_view text);

// Whether a reply to HEAD shows an offered download: a 2xx whose type is not an HTML page.
bool download_offered(unsigned status, const std::optional<std::string>& content_type);

// The executable of this process, as the system started it.
Result<std::filesystem::path> running_program();

// Sends the request to the installed Host and waits for its reply on a runtime of the caller's
// thread, for blocking commands.
Result<json::Value> ask_installed_host(status::Action action, status::ClientSetup setup);

void install_installed_host_commands(Dispatcher& dispatcher, InstalledHostServices& services);

}  // namespace velmora::desktop
