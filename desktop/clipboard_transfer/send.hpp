#pragma once
// Puts this PC's copied picture, or its copied files and folders, on the remote PC's clipboard:
// every item is uploaded into the remote PC's folder for received files first, then one
// clipboard command names them. Nothing already uploaded is taken back when a later step fails.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard_transfer/services.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::string_view kClipboardChanged =
    "This PC's clipboard changed after it was chosen: nothing was sent. Copy it again";
inline constexpr std::string_view kCancelledBeforeClipboard = "Cancelled before it reached the remote clipboard";

// The copied paths that are folders, and those that are files, links followed; in clipboard order.
std::vector<std::filesystem::path> copied_folders(const std::vector<std::string>& paths);
std::vector<std::filesystem::path> copied_files(const std::vector<std::string>& paths);

// {"kind": "image"} or {"kind": "files", "count", "files", "folders"}, once the clipboard command
// is on its way; or the failure's text as its message. `sequence`, when given, must still be the
// clipboard's number before and after it is read.
boost::asio::awaitable<Result<json::Value>> send_clipboard_to_remote(ClipboardServices& services,
                                                                     std::string window, std::string id,
                                                                     std::optional<std::uint32_t> request,
                                                                     std::optional<std::uint32_t> sequence);

}  // namespace velmora::desktop::clipboard_transfer
