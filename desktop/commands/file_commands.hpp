#pragma once
// The remote file commands of a session's windows: browsing and making remote folders, sending
// and saving one file through a native dialog, sending the files dropped on a window, and
// stopping a transfer. Each checks the calling window first and the session's file access
// second; only then does it ask the user or the Host.

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/commands/invoke.hpp"
#include "desktop/transfers/transfers.hpp"
#include "desktop/windows/dropped_files.hpp"
#include "platform/dialogs/file_dialogs.hpp"

namespace velmora::desktop {

struct FileCommandServices {
    transfers::TransferServices transfers;
    std::shared_ptr<platform::dialogs::FileDialogs> dialogs;
    DroppedFiles* dropped = nullptr;
    // The monotonic clock the drop approval is measured on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::string_view kUploadTitle = "Send a file to the remote computer";
inline constexpr std::string_view kDownloadTitle = "Save remote file";

void install_file_commands(Dispatcher& dispatcher, FileCommandServices& services);

// Shows the dialog and waits for the user without holding a thread: the chosen path, or nothing
// when the user cancelled or there is no dialog to show.
boost::asio::awaitable<std::optional<std::string>> ask_dialog(std::shared_ptr<platform::dialogs::FileDialogs> dialogs,
                                                              platform::dialogs::DialogRequest request);

}  // namespace velmora::desktop
