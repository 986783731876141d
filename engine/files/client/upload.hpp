#pragma once
// Copying one local file to the Host: the content's SHA-256 is announced
// first and compared with the Host's own at the end, an interrupted upload
// resumes where the Host's partial file ends, up to `window` chunks are in
// flight, and a Host that answers "busy" is asked again after a growing pause.

#include <optional>
#include <string>

#include "engine/core/fd.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/files/storage/folders.hpp"

namespace velmora::files::client {

// The local file to upload, opened for reading inside its folder held open
// without links. The path must be absolute ("Choose a file on a local drive"),
// end in a valid file name ("Invalid source filename") and have a parent
// ("Missing source directory").
Result<Fd> open_upload_source(storage::Folders& folders, const std::string& path);

struct UploadRequest {
    FileTransferCaps caps;
    // The caller targets a remote folder or the Host offers the file browser:
    // a failed upload is then cancelled on the Host.
    bool browser = false;
    int file = -1;  // open for reading; the caller's
    std::string name;
    std::optional<std::string> folder{};  // none: the Host's default folder
    CancelToken cancel{};
    ProgressSink progress{};
    // The file's length and SHA-256 when the caller measured them already (off the runtime's
    // thread); else they are measured here.
    struct Measured {
        std::uint64_t total = 0;
        std::string sha256;
    };
    std::optional<Measured> measured{};
};

// The file's SHA-256 in lower-case hex, read from its start in pieces of `buffer` bytes;
// "Transfer cancelled" when `cancel` is set between two reads.
Result<std::string> local_digest(int file, std::size_t buffer, const CancelToken& cancel);

// The Host's answer to fileBegin: its transfer id ("Missing transfer ID") and the offset the
// data is to start from ("Missing transfer offset").
struct UploadStart {
    std::string transfer_id;
    std::uint64_t offset = 0;
};
Result<UploadStart> read_upload_start(const json::Value& begun);

// The Host's final fileFinish answer ("name", "size", "sha256", "folder").
asio::awaitable<Result<json::Value>> upload(RequestFunction request, UploadRequest upload);

}  // namespace velmora::files::client
