#pragma once
// The gates before clipboard data crosses between this PC and the remote PC, and the upload of
// one clipboard file into the remote PC's folder for received files under a name not taken yet.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/runtime/runtime.hpp"
#include "desktop/transfers/transfers.hpp"

namespace velmora::desktop::clipboard_transfer {

// Permission bits: write clipboard and write files (to the remote PC), read clipboard and read
// files (from it).
inline constexpr std::uint32_t kToRemote = 8 | 32;
inline constexpr std::uint32_t kFromRemote = 4 | 16;
inline constexpr unsigned kRemoteNameCandidates = 20;

inline constexpr std::string_view kUpdateForFiles = "Update the remote app to copy pictures and files";
inline constexpr std::string_view kUpdateForFolders =
    "To copy folders, update Velmora on the remote PC (Host 0.37 or later). Files on their own still copy.";
inline constexpr std::string_view kNotAllowed = "This session does not allow files on the clipboard";
inline constexpr std::string_view kUpdateForFormats =
    "To copy formatting or long text, update Velmora on the remote PC (Host 0.38 or later)";

// "Session has ended", then the Host's clipboardFiles and (with `folders`) clipboardFolders, then
// the session's `required` bits.
Status check_file_clipboard(runtime::Runtime& rt, const std::string& session_id, std::uint32_t required,
                            bool folders);
// The Host's clipboardFormats first, then check_file_clipboard without folders.
Status check_formats_clipboard(runtime::Runtime& rt, const std::string& session_id, std::uint32_t required);

// Uploads the local file into the remote PC's default folder under its own name, or the next
// numbered one while the Host says "Destination exists" (20 names); the name the Host stored it
// under.
boost::asio::awaitable<Result<std::string>> upload_clipboard_file(transfers::TransferServices& services,
                                                                  std::string session_id, std::string local);

}  // namespace velmora::desktop::clipboard_transfer
