#pragma once
// What this PC's clipboard holds, and its formats (text, HTML, Rich Text, spreadsheet cells, a
// picture) carried to and from the remote PC as one clipboard bundle file.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/clipboard_transfer/services.hpp"
#include "engine/clipboard/contents.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::string_view kStaysOnThisPc = "The program that copied this asked for it to stay on this PC";
inline constexpr std::string_view kNothingToPaste = "Nothing on this PC's clipboard can be pasted there";
inline constexpr std::string_view kInvalidBundle = "Invalid clipboard bundle";
inline constexpr std::string_view kBundleTooLarge = "What was copied on the remote PC is over 64 MB";

// {"kind": "files" | "image" | "text" | "empty", "sequence", and "names" and "folders" for files,
// "bytes" for a picture}.
Result<json::Value> local_clipboard_kind(const ClipboardServices& services);

// Uploads this PC's formats as a bundle and asks the remote PC to paste it: {"kinds"}.
boost::asio::awaitable<Result<json::Value>> send_local_formats(ClipboardServices& services, std::string window,
                                                               std::string id, std::optional<std::uint32_t> request);

// Downloads the remote PC's bundle `name` and puts it on this PC's clipboard: {"kinds", "sequence"}.
boost::asio::awaitable<Result<json::Value>> receive_remote_formats(ClipboardServices& services, std::string window,
                                                                   std::string id, std::string name);

// The downloaded bundle file read back (at most 64 MiB) and removed, then decoded.
Result<clipboard::ClipboardContents> take_received_bundle(const std::filesystem::path& file);

}  // namespace velmora::desktop::clipboard_transfer
