#pragma once
// Copying one file of the Host to a new local file. The content goes into a
// hidden partial file beside the destination and takes the destination's name
// only after its size and SHA-256 were checked twice: over the received
// stream against the Host's digest, and by reading the file back from disk.
// Nothing existing is ever overwritten. A later attempt for the same remote
// file and destination finds the partial file again and re-checks its bytes
// chunk by chunk against the Host's hashes instead of fetching them again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/fd.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/files/storage/folders.hpp"

namespace velmora::files::client {

inline constexpr std::size_t kSequentialChunk = 32768;

// The local side of one download; the folder chain and the partial file stay
// open while it lives, so neither can be swapped underneath the download.
struct DownloadTarget {
    std::unique_ptr<storage::HeldFolder> folder;
    std::string name;          // the destination's file name
    std::string partial_name;  // ".kz4w-" + SHA-256(resume key, NUL, name) + ".part"
    Fd file;                   // the partial file, read and write
};

// Prepares the destination `path` (folder and new file name): "Invalid
// destination", "Invalid destination filename", "Missing destination
// directory", "Choose a new filename; existing files are never overwritten".
// Week-old partial files of the folder are swept; the partial file of this
// resume key and name is created or, when kept from before, reopened.
Result<DownloadTarget> create_download_target(storage::Folders& folders, const std::string& path,
                                              std::string_view resume_key);

struct DownloadRequest {
    FileTransferCaps caps;
    bool browser = false;  // windowed reads through an open download, else sequential single reads
    std::string name;
    std::optional<std::string> folder{};
    std::optional<std::uint64_t> size_limit{};
    CancelToken cancel{};
    ProgressSink progress{};
};

// Receives the file into `target` (which the caller keeps alive until the
// download ends): {"name", "size", "sha256"} for finish_download.
asio::awaitable<Result<json::Value>> download(RequestFunction request, DownloadRequest download,
                                              DownloadTarget& target);

// Checks the partial file again ("Incomplete download", "Download content hash
// mismatch") and gives it the destination name without replacing anything.
Status finish_download(DownloadTarget target, std::uint64_t size, std::string_view sha256);
// Deletes the partial file; the handles close in every case.
Status abandon_download(DownloadTarget target);

Status reset_partial(DownloadTarget& target);
// "Invalid download bounds" beyond the partial file's end or above 57344 bytes.
Status write_at(DownloadTarget& target, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// "Invalid prefix length" above 57344 bytes.
Result<Bytes> read_local_prefix(DownloadTarget& target, std::uint64_t offset, std::size_t n);
Result<std::uint64_t> local_file_size(const DownloadTarget& target);

}  // namespace velmora::files::client
