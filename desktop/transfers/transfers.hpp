#pragma once
// The one download and the one upload path of this program. A download lands in a partial file
// beside its destination and takes the destination's name only once the Host's size and SHA-256
// match the local copy; a failure that the user did not cause keeps the partial file, and the
// next download of the same remote file to the same destination resumes it. An upload announces
// the whole file's SHA-256 first and lets the Host check it at the end.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/runtime/runtime.hpp"
#include "desktop/transfers/registry.hpp"
#include "engine/core/blocking.hpp"
#include "engine/files/storage/folders.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::transfers {

// What the transfers work with besides the sessions: the blocking pool for hashing and
// finishing files, the events to every window, and this PC's folders.
struct TransferServices {
    runtime::Runtime* runtime = nullptr;
    async::BlockingPool blocking;
    EmitAll emit_all;
    std::shared_ptr<files::storage::Folders> folders;
};

// This PC's folders as the transfers open them: the mounts of the moment, or none of them when
// they cannot be read (absolute local paths still open).
std::shared_ptr<files::storage::Folders> local_folders();

// The part of a download's resume key that names the remote folder: None, or Some("<path>")
// with backslashes, double quotes and control characters escaped.
std::string debug_folder(const std::optional<std::string>& folder);

// A finished download's "sha256" ("Missing verified hash", checked first) and "size", a
// non-negative integer ("Missing verified size").
Result<std::pair<std::string, std::uint64_t>> read_verified(const json::Value& done);

// The remote file `name` of `folder` (the Host's default folder when absent) into the new local
// file `destination`; the engine's {"name", "size", "sha256"}. A size-limited download that fails
// leaves no partial file, as a cancelled one does.
boost::asio::awaitable<Result<json::Value>> download_file_verified(TransferServices& services,
                                                                   std::optional<std::uint64_t> size_limit,
                                                                   std::string session_id,
                                                                   std::optional<std::string> folder, std::string name,
                                                                   std::string destination);

// The local file `source` into `folder` (the Host's default folder when absent) under `name`
// (the source's own name when absent); the Host's final answer.
boost::asio::awaitable<Result<json::Value>> upload_file_checked(TransferServices& services,
                                                                std::optional<std::string> folder,
                                                                std::optional<std::string> name,
                                                                std::string session_id, std::string source);

}  // namespace velmora::desktop::transfers
