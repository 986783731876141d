#pragma once
// Brings the remote PC's picture, or its copied files and whole folders, into "Velmora/Clipboard"
// under this PC's Downloads folder, then puts the picture or the received paths on this PC's
// clipboard. A failure part way keeps what arrived and leaves the clipboard as it was.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard_transfer/services.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::uint64_t kMaxPicture = 67'108'864;
inline constexpr std::size_t kMaxTopLevel = 100;
inline constexpr std::size_t kMaxRemoteEntries = 100'000;
inline constexpr std::string_view kTooManyEntries = "The folders hold too many entries to copy at once";

// One page of a remote folder listing as the receive walks it: the folder's own path (the asked
// one when the page has none), the entries whose names this PC can hold, and the cursor of the
// next page.
struct RemoteEntry {
    std::string name;
    bool directory = false;
    std::uint64_t size = 0;  // a file's "size" when it is a non-negative integer
};
struct RemotePage {
    std::string path;
    std::vector<RemoteEntry> entries;
    std::optional<std::string> next;
};
RemotePage read_remote_page(const json::Value& page, std::string_view asked);

// "Velmora/Clipboard" in the Downloads folder, made when missing.
Result<std::filesystem::path> receive_folder();

// `image` (an object naming the picture in the Host's default folder) wins over `files` and
// `folders` (lists of {name, path}); null or absent values count as none. The result object, or
// the failure's text as its message.
boost::asio::awaitable<Result<json::Value>> receive_clipboard_from_remote(ClipboardServices& services,
                                                                          std::string window, std::string id,
                                                                          json::Value image, json::Value files,
                                                                          json::Value folders);

}  // namespace velmora::desktop::clipboard_transfer
