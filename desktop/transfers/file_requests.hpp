#pragma once
// The Viewer's file requests to a session's Host: one command of the file family, answered by
// exactly one "fileResult" with the same "requestId". The reply slot is entered before the
// command leaves, so an early answer is never lost; the wait ends with the answer, the session's
// end or the reply limit, and the slot goes in every case. Also the gate every file feature
// passes first, and the two folder requests.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/runtime/runtime.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::transfers {

inline constexpr std::uint32_t kReadFiles = 16;   // from the remote PC to this PC
inline constexpr std::uint32_t kWriteFiles = 32;  // from this PC to the remote PC

inline constexpr std::string_view kNotGranted = "This file-transfer direction was not granted for the session";
inline constexpr std::string_view kNoBrowser = "Update the remote app to browse folders";
inline constexpr std::string_view kSessionEndedWaiting = "Session ended";
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kDeadline = "deadline has elapsed";

// What the gate hands back of the session's connection record.
struct FileAccess {
    std::string transfer_identity;
    files::client::FileTransferCaps caps;
    bool file_browser = false;  // always true when a folder path was given
};

// "Session has ended", the direction's bits (kNotGranted), then a folder path on a Host without
// the file browser (kNoBrowser).
Result<FileAccess> check_file_access(runtime::Runtime& rt, const std::string& session_id,
                                     const std::optional<std::string>& folder, std::uint32_t required);

// 64 lower-case hex digits: the SHA-256 of the base64 public half of a fresh X25519 key pair,
// whose private half is wiped at once.
Result<std::string> fresh_key_id();

// Sends `command` (its "requestId" set here) to the session's Host, with a fileWrite's raw chunk
// when given, and waits for the answer: its "value" (null when absent), or its "error" with its
// "code". The command is first read back as the Host reads it; nothing is sent when that fails.
boost::asio::awaitable<files::client::Reply> file_request(runtime::Runtime& rt, std::string session_id,
                                                          json::Object command,
                                                          std::optional<std::vector<std::uint8_t>> raw = {});

// The engine's request function over one session's file requests.
files::client::RequestFunction session_requester(runtime::Runtime& rt, std::string session_id);

// Hands a "fileResult" of the session's Host to the request it answers; one that no request
// waits for is dropped. Called by the session's task.
void deliver_file_reply(runtime::Runtime& rt, std::string_view session_id, json::Value file_result);

// One page of a remote folder listing, as the Host gave it.
boost::asio::awaitable<Result<json::Value>> list_remote_folder(runtime::Runtime& rt, std::string session_id,
                                                               std::string path, std::optional<std::string> after);

// Makes the folder `name` in `path` (the Host's default folder when absent); the made folder's
// full remote path.
boost::asio::awaitable<Result<std::string>> make_remote_folder(runtime::Runtime& rt, std::string session_id,
                                                               std::optional<std::string> path, std::string name);

// The made folder's "path" of a fileMkdir answer: "The remote PC did not say where it made the
// folder".
Result<std::string> read_made_folder(const json::Value& value);

// The reply's failure as one error: the Host's text (its code stays with the reply).
inline Error reply_error(const files::client::ReplyError& e) { return e.error; }

}  // namespace velmora::desktop::transfers
