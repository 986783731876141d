/*
 * Fetches one remote file through JSON requests into a local partial file and renames it once its
 * content is checked. create_download_target() opens the folder and the partial file, download()
 * fills it, and the caller ends with finish_download() or abandon_download(), which both consume
 * the target. A browser download may keep several reads in flight and only compares hashes for
 * bytes kept from an earlier attempt; the other way starts from an empty file and reads one chunk
 * at a time. Both feed the chunks into one running SHA-256, which has to match the Host's digest.
 */
#include "engine/files/client/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/files/file_names.hpp"
#include "engine/files/storage/file_area.hpp"
#include "engine/files/storage/file_io.hpp"
#include "engine/files/storage/paths.hpp"

namespace velmora::files::client {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFinishPiece = 64 * 1024;
constexpr std::string_view kResetMessage =
    "The earlier partial download no longer matches this file. It has been reset; download again to start fresh.";

ReplyError wrap(const Error& error) { return ReplyError{error, std::nullopt}; }


std::string too_large(std::uint64_t total) { return "The file is too large (" + std::to_string(total) + " bytes)"; }

json::Value path_value(const std::optional<std::string>& folder) {
    return folder ? json::Value(*folder) : json::Value(nullptr);
}

// What one read asked for, kept beside the request so that the answer can be checked against it.
// hash_only marks a range the partial file already holds, for which a hash is expected in place of
// the bytes.
struct Asked {
    std::uint64_t offset = 0;
    std::size_t len = 0;
    bool hash_only = false;
};

// One answer of the windowed pipeline: the chunk's bytes once checked and written.
Result<Bytes> accept_chunk(const json::Value& answer, const Asked& asked, std::uint64_t total,
                           DownloadTarget& target) {
    // A missing or mistyped member is an empty optional and compares unequal, so it fails like a
    // wrong value.
    if (u64_member(answer, "total") != total) return fail("File changed during transfer");
    if (u64_member(answer, "offset") != asked.offset) return fail("Invalid chunk offset");
    if (asked.hash_only) {
        // The kept bytes are read back and returned like received ones, since the caller's running
        // hash has to cover the whole file.
        Result<Bytes> kept = read_local_prefix(target, asked.offset, asked.len);
        if (!kept) return kept;
        const std::string* hash = text_member(answer, "chunkHash");
        if (hash == nullptr || *hash != hex::encode(crypto::sha256(*kept))) {
            // One mismatch empties the whole partial file, so the next attempt finds nothing to
            // compare and fetches everything.
            if (Status reset = reset_partial(target); !reset) return fail(reset.error());
            return fail(std::string(kResetMessage));
        }
        return kept;
    }
    const std::string* data = text_member(answer, "data");
    if (data == nullptr) return fail("Missing chunk");
    Result<Bytes> bytes = base64::decode(*data);
    if (!bytes) return bytes;
    // A short chunk would leave a gap before the next read, whose offset may already have been
    // sent.
    if (bytes->size() != asked.len) return fail("Unexpected chunk length");
    if (Status written = write_at(target, asked.offset, *bytes); !written) return fail(written.error());
    return bytes;
}

// The eof verdict of the last accepted chunk.
Result<json::Value> final_result(const json::Value& answer, std::uint64_t received, std::uint64_t total,
                                 crypto::Sha256& running, const std::string& name) {
    if (received != total) return fail("Incomplete transfer");
    const std::string digest = hex::encode(running.finish());
    const std::string* remote = text_member(answer, "sha256");
    if (remote == nullptr || *remote != digest) return fail("Content hash mismatch");
    return json::Value(json::object({{"name", name}, {"size", total}, {"sha256", digest}}));
}

bool is_eof(const json::Value& answer) {
    const json::Value* eof = answer.find("eof");
    return eof != nullptr && eof->as_bool() != nullptr && *eof->as_bool();
}

asio::awaitable<Result<json::Value>> windowed(const RequestFunction& request, const DownloadRequest& d,
                                              DownloadTarget& target) {
    json::Object open = json::object({{"type", "fileOpen"}, {"name", d.name}, {"path", path_value(d.folder)}});
    auto open_op = request_once(request, std::move(open));
    Reply opened = co_await std::move(open_op);
    if (!opened) co_return fail(opened.error().error);
    const std::string* id_text = text_member(*opened, "downloadId");
    if (id_text == nullptr) co_return fail("Missing download ID");
    const std::string id = *id_text;
    const std::optional<std::uint64_t> total_value = u64_member(*opened, "total");
    if (!total_value) co_return fail("Missing total");
    const std::uint64_t total = *total_value;

    std::optional<ReplyError> failure;
    json::Value result;
    std::uint64_t prefix = 0;
    // There is no early return for a file that is too large: the download is open on the Host by
    // now, and the failure has to pass through the closing request below.
    if (d.size_limit && total > *d.size_limit) failure = ReplyError::of(too_large(total));
    if (!failure) {
        Result<std::uint64_t> kept = local_file_size(target);
        // A partial file longer than the remote one cannot be a prefix of it; it is emptied and
        // the download starts at zero.
        if (kept && *kept > total) {
            if (Status reset = reset_partial(target); !reset) failure = wrap(reset.error());
            else kept = 0;
        }
        if (!kept) failure = wrap(kept.error());
        else prefix = *kept;
    }
    const FileTransferCaps& caps = d.caps;
    const bool plain_caps = caps == FileTransferCaps{};
    crypto::Sha256 running;
    std::uint64_t received = 0;
    int busy = 0;
    bool have_result = false;
    // Each round sends reads from the end of the last accepted chunk. It ends in success, in a
    // lasting failure or in a busy answer, after which the next round goes on at received with the
    // same running hash.
    while (!failure) {
        std::optional<ReplyError> error;
        InFlight<Asked> inflight;
        std::uint64_t next = received;
        bool all_asked = false;
        for (;;) {
            while (!error && !all_asked && inflight.size() < caps.window) {
                if (is_cancelled(d.cancel)) {
                    error = ReplyError::of("Transfer cancelled");
                    break;
                }
                // The last read is cut to the rest of the file: for 100'000 bytes in chunks of
                // 43'008 the lengths are 43'008, 43'008 and 13'984. An empty file still gets one
                // read of length zero, because only an answer can bring the eof verdict.
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(total - next, caps.chunk));
                // A chunk is compared by hash only if the kept prefix covers all of it. With
                // 50'000 of 90'000 bytes kept and chunks of 32'768, the first is compared; the
                // second ends at 65'536 and is fetched in full over the old tail.
                const bool hash_only = len > 0 && next + len <= prefix;
                json::Object read = json::object({{"type", "fileRead"},
                                                  {"name", d.name},
                                                  {"path", path_value(d.folder)},
                                                  {"downloadId", id},
                                                  {"hashOnly", hash_only},
                                                  {"offset", next}});
                if (!plain_caps) {
                    read["length"] = caps.chunk;
                    if (caps.binary) read["binary"] = true;
                }
                auto send_op = inflight.send(request, std::move(read), std::nullopt, Asked{next, len, hash_only});
                co_await std::move(send_op);
                next += len;
                all_asked = next == total;
            }
            // After an error no more reads go out, but answers are still taken until none is in
            // flight, and only then is the round judged.
            if (inflight.empty()) break;
            auto next_op = inflight.next();
            std::pair<Reply, Asked> taken = co_await std::move(next_op);
            if (error) continue;  // answers still in flight after a failure are dropped
            if (!taken.first) {
                error = std::move(taken.first.error());
                continue;
            }
            const json::Value& answer = *taken.first;
            const Asked& asked = taken.second;
            Result<Bytes> bytes = accept_chunk(answer, asked, total, target);
            if (!bytes) {
                error = wrap(bytes.error());
                continue;
            }
            // SHA-256 depends on order, so chunks must reach this line by ascending offset without
            // gaps.
            running.update(*bytes);
            received = asked.offset + asked.len;
            report_progress(d.progress, received, total, asked.hash_only);
            if (is_eof(answer)) {
                Result<json::Value> verdict = final_result(answer, received, total, running, d.name);
                if (!verdict) error = wrap(verdict.error());
                else {
                    result = std::move(*verdict);
                    have_result = true;
                }
            } else if (asked.len == 0) {
                error = ReplyError::of("Empty chunk before end of file");
            }
        }
        if (!error) {
            // All bytes may have come without an answer marked eof; with no digest compared, that
            // is a failure.
            if (!have_result) failure = ReplyError::of("Incomplete transfer");
            break;
        }
        // Busy retries are counted over the whole download and never reset, and each waits one
        // step longer than the one before.
        if (error->busy() && busy < kBusyRetries && !is_cancelled(d.cancel)) {
            ++busy;
            co_await pause(kBusyStep * busy);
            continue;
        }
        failure = std::move(error);
    }
    if (!failure) co_return result;
    // Tells the Host that the open download is given up. The reply is ignored, so the caller sees
    // the failure that led here and not one from closing.
    json::Object close = json::object({{"type", "fileClose"}, {"downloadId", id}});
    auto close_op = request_once(request, std::move(close));
    Reply ignored = co_await std::move(close_op);
    (void)ignored;
    co_return fail(std::move(failure->error));
}

asio::awaitable<Result<json::Value>> sequential(const RequestFunction& request, const DownloadRequest& d,
                                                DownloadTarget& target) {
    // Nothing is compared by hash on this path, so bytes kept from before are dropped first.
    if (Status reset = reset_partial(target); !reset) co_return fail(reset.error());
    crypto::Sha256 running;
    for (std::uint64_t offset = 0;;) {
        if (is_cancelled(d.cancel)) co_return fail("Transfer cancelled");
        json::Object read = json::object({{"type", "fileRead"},
                                          {"name", d.name},
                                          {"path", nullptr},
                                          {"downloadId", nullptr},
                                          {"hashOnly", false},
                                          {"offset", offset}});
        auto read_op = request_once(request, std::move(read));
        Reply answer = co_await std::move(read_op);
        if (!answer) co_return fail(answer.error().error);
        const std::optional<std::uint64_t> total = u64_member(*answer, "total");
        if (!total) co_return fail("Missing total");
        if (d.size_limit && *total > *d.size_limit) co_return fail(too_large(*total));
        const std::string* data = text_member(*answer, "data");
        if (data == nullptr) co_return fail("Missing chunk");
        Result<Bytes> bytes = base64::decode(*data);
        if (!bytes) co_return fail(bytes.error());
        if (bytes->size() > kSequentialChunk) co_return fail("Oversized file chunk");
        // The size test comes before the subtraction, which would otherwise wrap below zero. With
        // a total of 10 and 4 bytes at offset 7, 7 > 6 refuses a chunk that would pass the end.
        if (u64_member(*answer, "offset") != offset || bytes->size() > *total || offset > *total - bytes->size())
            co_return fail("Invalid chunk offset");
        if (Status written = write_at(target, offset, *bytes); !written) co_return fail(written.error());
        running.update(*bytes);
        offset += bytes->size();
        report_progress(d.progress, offset, *total, false);
        if (is_eof(*answer)) {
            Result<json::Value> verdict = final_result(*answer, offset, *total, running, d.name);
            co_return verdict;
        }
        // Without this an empty chunk would leave offset where it is and the same read would
        // repeat.
        if (bytes->empty()) co_return fail("Empty chunk before end of file");
    }
}

}  // namespace

Result<DownloadTarget> create_download_target(storage::Folders& folders, const std::string& path,
                                              std::string_view resume_key) {
    const fs::path destination(path);
    const std::string name = destination.filename().string();
    std::size_t scalars = 0;
    if (name.empty() || !utf8::count(name, scalars)) return fail("Invalid destination");
    if (!storage::is_valid_file_name(name)) return fail("Invalid destination filename");
    if (!destination.has_parent_path()) return fail("Missing destination directory");
    std::error_code error;
    const fs::path parent = fs::canonical(fs::absolute(destination.parent_path(), error), error);
    if (error)
        return std::unexpected(
            Error::platform("Cannot resolve \"" + destination.parent_path().string() + "\"", error.value()));
    Result<std::unique_ptr<storage::HeldFolder>> folder = folders.open_local_directory(parent.string());
    if (!folder) return fail(folder.error());
    const Result<bool> taken = (*folder)->exists(name);
    if (!taken) return fail(taken.error());
    if (*taken) return fail("Choose a new filename; existing files are never overwritten");
    // The NUL keeps key and name apart: without it "ab" with "c" and "a" with "bc" would share one
    // partial file. The same pair gives the same name each time, which is how a later attempt
    // finds its bytes.
    std::string key(resume_key);
    key += '\0';
    key += name;
    const std::string partial =
        std::string(storage::kPartialPrefix) + hex::encode(crypto::sha256(key)) + std::string(storage::kPartialSuffix);
    storage::sweep_stale_partials(**folder, std::chrono::system_clock::now());
    // The first open insists on creating the file. EEXIST means one was kept from before, and the
    // second open takes it as it is.
    Result<Fd> file = (*folder)->open_file(partial, true, true);
    if (!file && file.error().code() == EEXIST) file = (*folder)->open_file(partial, true, false);
    if (!file) return fail(file.error());
    return DownloadTarget{std::move(*folder), name, partial, std::move(*file)};
}

// request and d are held by value in this coroutine because the inner one only refers to them;
// they live until it has ended.
asio::awaitable<Result<json::Value>> download(RequestFunction request, DownloadRequest d, DownloadTarget& target) {
    if (d.browser) {
        auto op = windowed(request, d, target);
        Result<json::Value> got = co_await std::move(op);
        co_return got;
    }
    auto op = sequential(request, d, target);
    Result<json::Value> got = co_await std::move(op);
    co_return got;
}

Status reset_partial(DownloadTarget& target) {
    // Truncating leaves the file position where it was, so it is moved back to the start as well.
    if (::ftruncate(target.file.get(), 0) != 0) return fail_errno("Cannot reset the partial download");
    if (::lseek(target.file.get(), 0, SEEK_SET) != 0) return fail_errno("Cannot reset the partial download");
    return {};
}

Status write_at(DownloadTarget& target, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // An offset past the end would leave a hole of zeros, so the file can only be overwritten or
    // grow from its end.
    const Result<std::uint64_t> size = local_file_size(target);
    if (!size) return fail(size.error());
    if (bytes.size() > storage::kChunkBytes || offset > *size) return fail("Invalid download bounds");
    return storage::write_in_order_at(target.file.get(), offset, bytes);
}

Result<Bytes> read_local_prefix(DownloadTarget& target, std::uint64_t offset, std::size_t n) {
    if (n > storage::kChunkBytes) return fail("Invalid prefix length");
    Bytes out(n);
    if (Status read = storage::read_exact_at(target.file.get(), offset, out); !read) return fail(read.error());
    return out;
}

Result<std::uint64_t> local_file_size(const DownloadTarget& target) { return storage::file_size(target.file.get()); }

// Taking the target by value closes the file and the folder on return, whatever the outcome. When
// a check fails, the partial file stays on disk.
Status finish_download(DownloadTarget target, std::uint64_t size, std::string_view sha256) {
    const Result<std::uint64_t> actual = local_file_size(target);
    if (!actual) return fail(actual.error());
    if (*actual != size) return fail("Incomplete download");
    // Flushed before the rename, so that the final name does not appear on data still unwritten.
    if (Status synced = storage::sync_file(target.file.get()); !synced) return synced;
    crypto::Sha256 sha;
    std::vector<std::uint8_t> piece(kFinishPiece);
    for (std::uint64_t at = 0;;) {
        Result<std::size_t> n = storage::read_some_at(target.file.get(), at, piece);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        sha.update(std::span(piece).first(*n));
        at += *n;
    }
    if (hex::encode(sha.finish()) != sha256) return fail("Download content hash mismatch");
    return storage::rename_into_place(target.file.get(), *target.folder, target.partial_name, target.name);
}

Status abandon_download(DownloadTarget target) {
    // Removal needs the open file and the folder, so both are let go only afterwards, also when it
    // failed.
    Status removed = target.folder->remove_open_file(target.file.get(), target.partial_name);
    target.file = Fd();
    target.folder.reset();
    return removed;
}

}  // namespace velmora::files::client
