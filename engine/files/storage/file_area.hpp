#pragma once
// The Host's file area of one session: listings, folders, downloads and
// resumable, twice-verified uploads. One thread (the session's file thread)
// runs every request to its end before the next; only the hashing threads of
// uploads run beside it, and they share nothing but their upload's progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/files/storage/folders.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::files::storage {

inline constexpr std::size_t kAreaDownloads = 8;
inline constexpr std::size_t kAreaTransfers = 8;
inline constexpr std::size_t kSweptFolders = 256;
inline constexpr std::size_t kChunkBytes = 57344;
inline constexpr std::size_t kChunkText = 76460;
inline constexpr std::size_t kDefaultRead = 32768;
inline constexpr auto kPartialLifetime = std::chrono::hours(24 * 7);
inline constexpr auto kFinishWait = std::chrono::seconds(25);
inline constexpr auto kFinishPollWait = std::chrono::milliseconds(500);

// What an upload's hashing threads and its requests share.
struct UploadProgress {
    enum class State : std::uint8_t { hashing, verified, failed };

    UploadProgress(std::uint64_t total, std::string expected, Fd file, bool busy)
        : total(total), expected(std::move(expected)), file(std::move(file)), busy(busy) {}

    const std::uint64_t total;
    const std::string expected;  // lower-case hexadecimal SHA-256
    Fd file;                     // the partial file

    std::mutex lock;
    // Under the lock:
    State state = State::hashing;
    crypto::Sha256 running;     // over the first `hashed` bytes, while hashing
    std::uint64_t hashed = 0;
    std::string outcome;        // the digest when verified, the message when failed
    std::uint64_t verified = 0; // bytes re-read by the final check
    bool busy = false;          // the catch-up thread runs
    std::condition_variable changed;

    std::atomic<bool> cancel{false};
};

// One hashing thread of an upload. Dropping it cancels the thread when it has
// not finished yet and waits for it.
class HashWorker {
public:
    HashWorker(std::shared_ptr<UploadProgress> progress, std::shared_ptr<std::atomic<bool>> finished,
               std::thread thread)
        : progress_(std::move(progress)), finished_(std::move(finished)), thread_(std::move(thread)) {}
    HashWorker(HashWorker&&) noexcept = default;
    HashWorker& operator=(HashWorker&&) = delete;
    ~HashWorker();

private:
    std::shared_ptr<UploadProgress> progress_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::thread thread_;
};

// Starts `body` on a thread named `name` with the progress; the system's error when it cannot start.
Result<std::unique_ptr<HashWorker>> spawn_hash_thread(const std::string& name, std::shared_ptr<UploadProgress> progress,
                                                      void (*body)(UploadProgress&));
// Thread bodies: hashing what a resumed upload already holds, and the final check.
void run_catch_up_hash(UploadProgress& progress);
void run_verification(UploadProgress& progress);

struct UploadTransfer {
    std::string name;
    std::unique_ptr<HeldFolder> folder;
    std::uint64_t total = 0;
    std::string partial_name;
    std::shared_ptr<UploadProgress> progress;
    std::unique_ptr<HashWorker> catch_up;
    std::unique_ptr<HashWorker> verification;
};

// Stops the transfer's threads and takes its partial file over when no one
// else holds the progress any more.
std::optional<Fd> join_hash_thread(UploadTransfer& transfer);

// Gives the open partial file `file` the destination name without replacing
// anything: "Destination exists; existing files are never overwritten".
Status rename_into_place(int file, const HeldFolder& folder, std::string_view partial, std::string_view name);

// Deletes the folder's partial-transfer files last written a week or more
// before `now`; every failure is passed over.
void sweep_stale_partials(const HeldFolder& folder, std::chrono::system_clock::time_point now);

// 64 lower-case hexadecimal digits naming one upload: the SHA-256 of folder,
// NUL, name, NUL and the lower-case expected hash.
std::string transfer_id(std::string_view folder, std::string_view name, std::string_view expected);

struct OpenDownload {
    std::string name;
    std::unique_ptr<HeldFolder> folder;
    std::uint64_t total = 0;
    crypto::Sha256 running;
    std::uint64_t next = 0;
    Fd file;
};

class FileArea {
public:
    // The area on the local folder `folder` (made when missing).
    static Result<std::unique_ptr<FileArea>> open(std::shared_ptr<Folders> folders, const std::string& folder,
                                                  const Clock& clock = system_clock());
    FileArea(const FileArea&) = delete;
    FileArea& operator=(const FileArea&) = delete;
    ~FileArea();

    // The root's display text.
    const std::string& root() const noexcept { return root_; }

    // One file command; "Unsupported file operation" for any other.
    Result<json::Value> handle(session::Command command);
    // As handle, except that a binary fileRead gives its chunk as bytes beside an answer
    // without "data", as the session sends it: the chunk never becomes base64 text.
    Result<session::DataAnswer> answer(session::Command command);

    Result<json::Value> list_directory(const session::Command::FileList& request);
    Result<json::Value> make_directory(const session::Command::FileMkdir& request);
    Result<json::Value> open_download(const session::Command::FileOpen& request);
    Result<json::Value> close_download(const session::Command::FileClose& request);
    Result<json::Value> read_download_chunk(const session::Command::FileRead& request);
    Result<json::Value> read_file_chunk(const session::Command::FileRead& request);
    Result<json::Value> begin_upload(const session::Command::FileBegin& request);
    Result<json::Value> write_chunk(std::string_view transfer, std::uint64_t offset, std::span<const std::uint8_t> data);
    Result<json::Value> write_encoded_chunk(std::string_view transfer, std::uint64_t offset, std::string_view data);
    Result<json::Value> verify_upload(const session::Command::FileFinish& request);
    Result<json::Value> cancel_upload(const session::Command::FileCancel& request);

    std::size_t open_downloads() const noexcept { return downloads_.size(); }
    std::size_t active_transfers() const noexcept { return transfers_.size(); }

private:
    // The reads without their "data": the chunk goes to `bytes` (empty for a hashOnly read).
    Result<json::Value> read_download(const session::Command::FileRead& request, std::vector<std::uint8_t>& bytes);
    Result<json::Value> read_file(const session::Command::FileRead& request, std::vector<std::uint8_t>& bytes);

    FileArea(std::shared_ptr<Folders> folders, std::string root, const Clock& clock)
        : folders_(std::move(folders)), root_(std::move(root)), clock_(&clock) {}

    std::shared_ptr<Folders> folders_;
    std::string root_;
    const Clock* clock_;
    std::unordered_map<std::string, std::unique_ptr<UploadTransfer>> transfers_;
    std::unordered_map<std::string, OpenDownload> downloads_;
    std::set<std::string> swept_;
};

}  // namespace velmora::files::storage
