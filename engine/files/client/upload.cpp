/*
 * Sends one opened local file to the Host in four steps: measure it, announce it with fileBegin,
 * send fileWrite chunks through a window, and ask fileFinish until the Host's digest comes back.
 * The sending loop keeps one trusted position, the last offset the Host acknowledged, and a retry
 * starts again from there. Failures before the transfer id is known return at once; later ones
 * meet in one variable, so that a single exit can send fileCancel. The cancel token is looked at
 * between steps and does not interrupt a request that is already waiting.
 */
#include "engine/files/client/upload.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/files/file_names.hpp"
#include "engine/files/storage/file_io.hpp"

namespace velmora::files::client {
namespace {

namespace fs = std::filesystem;

// The wait between two fileFinish requests while the Host reports "verifying"; those answers do
// not use up the busy retries.
constexpr auto kVerifyingPause = std::chrono::milliseconds(250);



}  // namespace

// Reads until a read returns no bytes rather than up to a length taken beforehand. `buffer` must
// be above zero, because an empty piece could never take in a byte.
Result<std::string> local_digest(int file, std::size_t buffer, const CancelToken& cancel) {
    crypto::Sha256 sha;
    std::vector<std::uint8_t> piece(buffer);
    for (std::uint64_t at = 0;;) {
        if (is_cancelled(cancel)) return fail("Transfer cancelled");
        Result<std::size_t> n = storage::read_some_at(file, at, piece);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // A read may fill only part of the piece, so the hash and the position both advance by the
        // count returned.
        sha.update(std::span(piece).first(*n));
        at += *n;
    }
    return hex::encode(sha.finish());
}

// Checks that both members are there with the right type. Whether the offset lies inside the file
// is judged by upload(), which knows the length.
Result<UploadStart> read_upload_start(const json::Value& begun) {
    const std::string* id = text_member(begun, "transferId");
    if (id == nullptr) return fail("Missing transfer ID");
    const std::optional<std::uint64_t> offset = u64_member(begun, "offset");
    if (!offset) return fail("Missing transfer offset");
    return UploadStart{*id, *offset};
}

Result<Fd> open_upload_source(storage::Folders& folders, const std::string& path) {
    // An absolute path is this machine's own drive; anything else (relative, a
    // network or device path) is refused before anything is opened.
    if (!path.starts_with('/') || path.starts_with("//")) return fail("Choose a file on a local drive");
    const fs::path source(path);
    const std::string name = source.filename().string();
    std::size_t scalars = 0;
    if (name.empty() || !utf8::count(name, scalars) || !storage::is_valid_file_name(name))
        return fail("Invalid source filename");
    if (!source.has_parent_path()) return fail("Missing source directory");
    std::error_code error;
    // Only the folder part is made canonical; the last component keeps its own name and is opened
    // inside the held folder. With /home/link pointing to /data, "/home/link/a.txt" becomes folder
    // "/data" and name "a.txt".
    const fs::path parent = fs::canonical(source.parent_path(), error);
    if (error) return std::unexpected(Error::platform("Cannot resolve \"" + source.parent_path().string() + "\"",
                                                      error.value()));
    Result<std::unique_ptr<storage::HeldFolder>> folder = folders.open_local_directory(parent.string());
    if (!folder) return fail(folder.error());
    return (*folder)->open_file(name, false, false);
}

asio::awaitable<Result<json::Value>> upload(RequestFunction request, UploadRequest up) {
    const FileTransferCaps& caps = up.caps;
    // Measuring here blocks the thread that runs this coroutine until the whole file is read,
    // which a caller avoids by filling in `measured`.
    if (!up.measured) {
        const Result<std::uint64_t> size = storage::file_size(up.file);
        if (!size) co_return fail(size.error());
        // Pieces have at least 32768 bytes: a chunk size of 4096 still hashes by 32768, one of
        // 65536 hashes by 65536.
        Result<std::string> digest =
            local_digest(up.file, static_cast<std::size_t>(std::max<std::uint64_t>(caps.chunk, 32768)), up.cancel);
        if (!digest) co_return fail(digest.error());
        up.measured = UploadRequest::Measured{*size, std::move(*digest)};
    }
    const std::uint64_t total = up.measured->total;
    // Points into `up`, which lives in the coroutine's own frame, so it stays valid across every
    // co_await below.
    const std::string* digest = &up.measured->sha256;

    json::Object begin = json::object({{"type", "fileBegin"},
                                       {"name", up.name},
                                       {"total", total},
                                       {"sha256", *digest},
                                       {"path", up.folder ? json::Value(*up.folder) : json::Value(nullptr)}});
    auto begin_op = request_once(request, std::move(begin));
    Reply begun = co_await std::move(begin_op);
    if (!begun) co_return fail(begun.error().error);
    Result<UploadStart> started = read_upload_start(*begun);
    if (!started) co_return fail(std::move(started.error()));
    const std::string transfer = started->transfer_id;
    const std::uint64_t resume = started->offset;

    // Everything from here on ends in the outcome below; a failure first tells
    // the Host when the caller browses it, so that the transfer does not linger.
    std::optional<ReplyError> failure;
    json::Value outcome;
    // The Host already holds the transfer, so a bad offset takes the common exit instead of
    // returning here. An offset equal to the total is valid: no chunk is sent and fileFinish
    // follows.
    if (resume > total) failure = ReplyError::of("Invalid resume offset");

    std::uint64_t acknowledged = resume;
    int chunk_busy = 0;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(caps.chunk));
    // One pass is one attempt: it fills the window, takes answers in order, and after the first
    // error sends nothing more but still collects what is in flight. Say the chunks at 0, 32768
    // and 65536 are out and the second is answered "busy": the third answer is ignored and the
    // next pass sends from 32768 again.
    while (!failure) {
        std::optional<ReplyError> error;
        InFlight<std::uint64_t> inflight;
        std::uint64_t next = acknowledged;
        for (;;) {
            while (!error && inflight.size() < caps.window && next < total) {
                if (is_cancelled(up.cancel)) {
                    error = ReplyError::of("Transfer cancelled");
                    break;
                }
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(total - next, caps.chunk));
                const std::span<std::uint8_t> bytes = std::span(buffer).first(len);
                // Total and digest were fixed before fileBegin, so a file that has become shorter
                // fails here. A change that keeps the length shows only in the digest comparison
                // at the end.
                if (Status read = storage::read_exact_at(up.file, next, bytes); !read) {
                    error = ReplyError{Error("The local file changed", read.error()), std::nullopt};
                    break;
                }
                json::Object write =
                    json::object({{"type", "fileWrite"}, {"transferId", transfer}, {"offset", next}, {"data", ""}});
                std::optional<Bytes> raw;
                // The request gets its own copy of the bytes, since `buffer` is overwritten by the
                // next chunk while this one may still be in flight. In the binary case "data"
                // stays empty.
                if (caps.binary) raw = Bytes(bytes.begin(), bytes.end());
                else write["data"] = base64::encode(bytes);
                // The memo is the offset the Host must answer with: 98304 for 32768 bytes sent at
                // 65536.
                auto send_op = inflight.send(request, std::move(write), std::move(raw), next + len);
                co_await std::move(send_op);
                next += len;
            }
            // The pass ends with an empty queue, so no older chunk is still waiting when the next
            // pass goes back to an earlier offset.
            if (inflight.empty()) break;
            auto next_op = inflight.next();
            std::pair<Reply, std::uint64_t> taken = co_await std::move(next_op);
            Reply& answer = taken.first;
            const std::uint64_t expected = taken.second;
            if (answer) {
                if (!error) {
                    const std::optional<std::uint64_t> offset = u64_member(*answer, "offset");
                    if (offset && *offset == expected) {
                        acknowledged = expected;
                        report_progress(up.progress, acknowledged, total, false);
                    } else {
                        error = ReplyError::of("Invalid remote offset");
                    }
                }
            } else if (!error) {
                error = std::move(answer.error());
            }
        }
        if (!error) break;
        // The count runs over the whole upload and is not reset by progress. The eight pauses grow
        // from 200 ms to 1600 ms, 7.2 seconds together.
        if (error->busy() && chunk_busy < kBusyRetries && !is_cancelled(up.cancel)) {
            ++chunk_busy;
            co_await pause(kBusyStep * chunk_busy);
            continue;
        }
        failure = std::move(error);
    }

    int finish_busy = 0;
    while (!failure) {
        if (is_cancelled(up.cancel)) {
            failure = ReplyError::of("Transfer cancelled");
            break;
        }
        json::Object finish = json::object({{"type", "fileFinish"}, {"transferId", transfer}});
        if (caps.poll) finish["poll"] = true;
        auto finish_op = request_once(request, std::move(finish));
        Reply answer = co_await std::move(finish_op);
        if (answer) {
            const std::string* state = text_member(*answer, "state");
            if (state != nullptr && *state == "verifying") {
                // The Host's count is capped at the total, and a missing one is shown as 0.
                report_progress(up.progress, std::min(u64_member(*answer, "verified").value_or(0), total), total, true);
                co_await pause(kVerifyingPause);
                continue;
            }
            const std::string* remote = text_member(*answer, "sha256");
            // The digests are compared as text, letter case included.
            if (remote == nullptr || *remote != *digest) {
                failure = ReplyError::of("Remote verification returned a different SHA-256");
                break;
            }
            outcome = std::move(*answer);
            break;
        }
        if (answer.error().busy() && finish_busy < kBusyRetries) {
            co_await pause(kBusyStep * (finish_busy + 1));
            ++finish_busy;
            continue;
        }
        failure = std::move(answer.error());
    }
    if (!failure) co_return outcome;

    if (up.browser) {
        json::Object cancel = json::object({{"type", "fileCancel"}, {"transferId", transfer}});
        // Discarding is asked for only when the caller cancelled; after other failures the Host is
        // not told to delete its partial file, so a later upload can resume it.
        if (is_cancelled(up.cancel) && caps.discard) cancel["discard"] = true;
        auto cancel_op = request_once(request, std::move(cancel));
        // The answer is dropped because the caller needs the failure that led here, not the
        // outcome of the clean-up.
        Reply ignored = co_await std::move(cancel_op);
        (void)ignored;
    }
    co_return fail(std::move(failure->error));
}

}  // namespace velmora::files::client
