/*
 * Carries out file commands below one root folder: listings, new folders, downloads, and uploads
 * that grow in a partial file until a rename gives them their name. An upload's UploadProgress is
 * shared with up to two threads, one that hashes what a resumed partial already holds and one that
 * checks the finished file. Its lock guards the running hash, counters, state and outcome, and
 * `changed` wakes those who wait for them. The tables of downloads and transfers are used without
 * a lock, so calls into one area must not overlap.
 */
#include "engine/files/storage/file_area.hpp"

#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/files/file_names.hpp"
#include "engine/files/storage/file_io.hpp"
#include "engine/files/storage/paths.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::files::storage {
namespace {

using Command = session::Command;

std::string hex_digest(crypto::Sha256& sha) { return hex::encode(sha.finish()); }

std::string partial_name_of(std::string_view id) {
    return std::string(kPartialPrefix) + std::string(id) + std::string(kPartialSuffix);
}

bool is_hex_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex::digit_value(c) < 0) return false;
    return true;
}

// Expected digests are lowered once because they are compared as plain text with the lower-case
// output of hex_digest().
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The view points into `path`, which must outlive it. No path reads the same as an empty one.
std::string_view path_of(const std::optional<std::string>& path) { return path ? std::string_view(*path) : ""; }

// Deletes a partial file the caller holds open; the handle closes either way.
Status discard_partial(Fd file, const HeldFolder& folder, std::string_view name) {
    return folder.remove_open_file(file.get(), name);
}

}  // namespace

// ---- hashing threads

HashWorker::~HashWorker() {
    // Destroying a worker waits for its thread. The cancel flag is shared by both threads of an
    // upload, so a worker whose body has ended leaves it alone and does not stop the other one.
    if (!thread_.joinable()) return;
    if (!finished_->load()) {
        progress_->cancel.store(true);
        // A thread waiting for the catch-up to end wakes to see the flag; taking the
        // lock first keeps the wake-up from falling between its check and its wait.
        { const std::lock_guard guard(progress_->lock); }
        progress_->changed.notify_all();
    }
    thread_.join();
}

Result<std::unique_ptr<HashWorker>> spawn_hash_thread(const std::string& name, std::shared_ptr<UploadProgress> progress,
                                                      void (*body)(UploadProgress&)) {
    // Set as the thread's last step, after the body, and shared with the worker so that its
    // destructor can tell a finished thread from a running one.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread keeps its own reference to the progress for as long as the body runs. Linux
        // allows 15 bytes in a thread name and refuses longer ones, hence the cut:
        // "tarnis-file-verify" becomes "tarnis-file-ver".
        std::thread thread([name, progress, finished, body] {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            body(*progress);
            finished->store(true);
        });
        return std::make_unique<HashWorker>(std::move(progress), std::move(finished), std::move(thread));
    } catch (const std::system_error& e) {
        return fail(Error::platform("The " + name + " thread could not be started", e.code().value()));
    }
}

// Hashes a resumed file from its start until `hashed` meets the file's size. The size is read anew
// in each round because write_chunk() may append meanwhile: with 100 bytes resumed and 40 appended
// during the first read, the second round takes bytes 100 to 139. The lock is released only for
// the read. Finding nothing left and clearing `busy` happen under one hold of it, so that no chunk
// can slip in between and stay unhashed.
void run_catch_up_hash(UploadProgress& p) {
    std::vector<std::uint8_t> piece(kHashPiece);
    std::unique_lock guard(p.lock);
    for (;;) {
        const Result<std::uint64_t> size = file_size(p.file.get());
        // Leaving on a size error or a cancel keeps the state at hashing with `hashed` behind the
        // file; run_verification() then reports the transfer as incomplete.
        if (!size || p.hashed >= *size || p.cancel.load()) break;
        const std::uint64_t at = p.hashed;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *size - at));
        guard.unlock();
        const Result<std::size_t> n = read_some_at(p.file.get(), at, std::span(piece).first(want));
        guard.lock();
        // A failed state also makes write_chunk() refuse further chunks, and run_verification()
        // keeps this outcome instead of replacing it.
        if (!n || *n == 0) {
            p.busy = false;
            p.state = UploadProgress::State::failed;
            p.outcome = "The partial file could not be read";
            p.changed.notify_all();
            return;
        }
        p.running.update(std::span(piece).first(*n));
        p.hashed += *n;
    }
    p.busy = false;
    p.changed.notify_all();
}

namespace {

// verify_upload() recognises this text by its beginning, "Content hash mismatch", and then deletes
// the partial file. If the wording changes in one place only, a file with wrong content stays on
// disk and is offered for resuming.
constexpr std::string_view kMismatch = "Content hash mismatch; partial transfer discarded";

// The second check: the bytes read back from disk after a flush.
Result<std::string> reread_and_hash(UploadProgress& p) {
    if (Status synced = sync_file(p.file.get()); !synced) return fail(error_text(synced.error()));
    crypto::Sha256 sha;
    std::vector<std::uint8_t> piece(kHashPiece);
    for (std::uint64_t done = 0; done < p.total;) {
        // Looked at before each piece, so a cancel waits for one piece at most.
        if (p.cancel.load()) return fail("Transfer cancelled");
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), p.total - done));
        const Result<std::size_t> n = read_some_at(p.file.get(), done, std::span(piece).first(want));
        if (!n) return fail(error_text(n.error()));
        if (*n == 0) return fail("Partial file is shorter than expected");
        sha.update(std::span(piece).first(*n));
        done += *n;
        // Taken only to publish the count, which verify_upload() reads under the same lock to
        // answer a poll.
        const std::lock_guard guard(p.lock);
        p.verified = done;
    }
    return hex_digest(sha);
}

}  // namespace

void run_verification(UploadProgress& p) {
    std::unique_lock guard(p.lock);
    // `running` and `hashed` are complete only once the catch-up has cleared `busy`. A cancel ends
    // the wait as well, since the catch-up may then stop short.
    p.changed.wait(guard, [&] { return !p.busy || p.cancel.load(); });
    // A catch-up that failed has already set state and outcome, and they stand.
    if (p.state != UploadProgress::State::hashing) return;
    Result<std::string> outcome = fail("Transfer is incomplete");
    if (p.hashed == p.total) {
        // The running digest costs no disk access, so it is tried first; the whole file is read
        // again only when it matches.
        if (hex_digest(p.running) != p.expected) {
            outcome = fail(std::string(kMismatch));
        } else {
            // The second check takes the lock itself for every piece, so it cannot run under this
            // guard. Releasing it also lets polls read the count meanwhile.
            guard.unlock();
            outcome = reread_and_hash(p);
            if (outcome && *outcome != p.expected) outcome = fail(std::string(kMismatch));
            guard.lock();
        }
    }
    p.state = outcome ? UploadProgress::State::verified : UploadProgress::State::failed;
    // Holds the digest after success and the error text after failure. It changes under the same
    // hold of the lock as the state, so a waiter that sees the new state finds the text that
    // belongs to it.
    p.outcome = outcome ? *outcome : outcome.error().message();
    p.changed.notify_all();
}

// Each reset stops and joins a thread that is still running, so the use count says something only
// after both. The file is moved out when this is the last reference; otherwise nothing is returned
// and the progress stays as it is.
std::optional<Fd> join_hash_thread(UploadTransfer& transfer) {
    transfer.catch_up.reset();
    transfer.verification.reset();
    if (transfer.progress.use_count() != 1) return std::nullopt;
    Fd file = std::move(transfer.progress->file);
    transfer.progress.reset();
    return file;
}

// begin_upload() has already looked for the name, but a file may have appeared during the upload.
// EEXIST reports that case here, and the partial file is not deleted.
Status rename_into_place(int file, const HeldFolder& folder, std::string_view partial, std::string_view name) {
    // A partial file is hidden by its dot name; the rename itself makes it visible.
    Status moved = folder.rename_open_file(file, partial, name);
    if (!moved && moved.error().code() == EEXIST) return fail("Destination exists; existing files are never overwritten");
    return moved;
}

// A best-effort clean-up: a folder or file that cannot be read is passed over, and the upload that
// set it off goes on. Age counts from the last write, so a partial file that still receives data
// stays.
void sweep_stale_partials(const HeldFolder& folder, std::chrono::system_clock::time_point now) {
    const Result<std::vector<std::string>> names = folder.entry_names();
    if (!names) return;
    for (const std::string& name : *names) {
        if (!is_partial_transfer_name(name)) continue;
        Result<Fd> file = folder.open_file(name, true, false);
        if (!file) continue;
        const auto written = last_write_time(file->get());
        // A time in the future never qualifies.
        if (!written || *written > now || now - *written < kPartialLifetime) continue;
        (void)folder.remove_open_file(file->get(), name);
    }
}

// The same folder, name and content give the same id and so the same partial name, which is how a
// later fileBegin finds the file to resume. Without the NUL between the parts, "a" with "bc" and
// "ab" with "c" would hash alike.
std::string transfer_id(std::string_view folder, std::string_view name, std::string_view expected) {
    std::string text(folder);
    text += '\0';
    text += name;
    text += '\0';
    text += lower(expected);
    return hex::encode(crypto::sha256(text));
}

// ---- the area

Result<std::unique_ptr<FileArea>> FileArea::open(std::shared_ptr<Folders> folders, const std::string& folder,
                                                 const Clock& clock) {
    Result<std::string> root = folders->open_root(folder);
    if (!root) return fail(root.error());
    return std::unique_ptr<FileArea>(new FileArea(std::move(folders), std::move(*root), clock));
}

FileArea::~FileArea() = default;

Result<json::Value> FileArea::handle(Command command) {
    return std::visit(
        [this](auto& c) -> Result<json::Value> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::FileList>) return list_directory(c);
            else if constexpr (std::is_same_v<T, Command::FileOpen>) return open_download(c);
            else if constexpr (std::is_same_v<T, Command::FileClose>) return close_download(c);
            else if constexpr (std::is_same_v<T, Command::FileCancel>) return cancel_upload(c);
            else if constexpr (std::is_same_v<T, Command::FileMkdir>) return make_directory(c);
            else if constexpr (std::is_same_v<T, Command::FileBegin>) return begin_upload(c);
            else if constexpr (std::is_same_v<T, Command::FileWrite>) {
                // Bytes from a binary frame are written as they are; otherwise the chunk is base64
                // text and has to be decoded first.
                if (c.raw_data) return write_chunk(c.transfer_id, c.offset, *c.raw_data);
                return write_encoded_chunk(c.transfer_id, c.offset, c.data);
            } else if constexpr (std::is_same_v<T, Command::FileFinish>) return verify_upload(c);
            else if constexpr (std::is_same_v<T, Command::FileRead>) {
                if (c.download_id) return read_download_chunk(c);
                return read_file_chunk(c);
            } else return fail("Unsupported file operation");
        },
        command.variant());
}

Result<session::DataAnswer> FileArea::answer(Command command) {
    const auto* read = std::get_if<Command::FileRead>(&command.variant());
    // Only a binary read returns its bytes beside the JSON. Everything else goes through handle(),
    // which puts the bytes of a read into "data".
    if (read == nullptr || !read->binary) {
        Result<json::Value> value = handle(std::move(command));
        if (!value) return fail(value.error());
        return session::DataAnswer{std::move(*value), std::nullopt};
    }
    std::vector<std::uint8_t> bytes;
    Result<json::Value> value = read->download_id ? read_download(*read, bytes) : read_file(*read, bytes);
    if (!value) return fail(value.error());
    return session::DataAnswer{std::move(*value), std::move(bytes)};
}

Result<json::Value> FileArea::list_directory(const Command::FileList& request) {
    std::optional<std::string_view> after;
    if (request.after) after = *request.after;
    return folders_->list_directory(root_, path_of(request.path), after);
}

Result<json::Value> FileArea::make_directory(const Command::FileMkdir& request) {
    return folders_->make_directory(root_, path_of(request.path), request.name);
}

// ---- downloads

Result<json::Value> FileArea::open_download(const Command::FileOpen& request) {
    if (!is_valid_file_name(request.name)) return fail("Invalid file name");
    // An entry is freed by its last chunk or by fileClose, so a download that was begun and left
    // counts towards the limit.
    if (downloads_.size() >= kAreaDownloads) return fail("Too many downloads");
    Result<std::unique_ptr<HeldFolder>> folder = folders_->resolve_directory(root_, path_of(request.path));
    if (!folder) return fail(folder.error());
    Result<Fd> file = (*folder)->open_file(request.name, false, false);
    if (!file) return fail(file.error());
    // The length is fixed here for the whole download: bytes added later are not sent, and a file
    // that shrinks makes a later exact read fail.
    const Result<std::uint64_t> total = file_size(file->get());
    if (!total) return fail(total.error());
    // The key pair is only a source for a fresh id: the public half is hashed into 64 hex digits
    // and the private half is replaced by an empty value.
    Result<transport::StaticKeyPair> keys = transport::generate_static_keypair();
    if (!keys) return fail(keys.error());
    const std::string id = hex::encode(crypto::sha256(keys->public_key));
    keys->private_key = SecretBytes();
    const std::string shown = display_path((*folder)->path());
    downloads_.insert_or_assign(id, OpenDownload{request.name, std::move(*folder), *total, crypto::Sha256(), 0,
                                                 std::move(*file)});
    return json::Value(json::object({{"downloadId", id}, {"name", request.name}, {"total", *total}, {"folder", shown}}));
}

Result<json::Value> FileArea::close_download(const Command::FileClose& request) {
    // Erasing an unknown id does nothing, so closing twice or after the last chunk answers null as
    // well.
    downloads_.erase(request.download_id);
    return json::Value(nullptr);
}

namespace {

// An answer of a read with its chunk as base64 text in "data".
Result<json::Value> with_data(Result<json::Value> value, std::span<const std::uint8_t> bytes) {
    // An error passes through unchanged. Without bytes, as after a read with `hash_only`, "data"
    // is an empty string.
    if (value) (*value->as_object())["data"] = base64::encode(bytes);
    return value;
}

}  // namespace

Result<json::Value> FileArea::read_download_chunk(const Command::FileRead& request) {
    std::vector<std::uint8_t> bytes;
    Result<json::Value> value = read_download(request, bytes);
    return with_data(std::move(value), bytes);
}

Result<json::Value> FileArea::read_file_chunk(const Command::FileRead& request) {
    std::vector<std::uint8_t> bytes;
    Result<json::Value> value = read_file(request, bytes);
    return with_data(std::move(value), bytes);
}

Result<json::Value> FileArea::read_download(const Command::FileRead& request, std::vector<std::uint8_t>& bytes) {
    const auto found = downloads_.find(*request.download_id);
    if (found == downloads_.end()) return fail("Unknown or completed download");
    OpenDownload& d = found->second;
    // Chunks must be asked for strictly in order, because the digest of the whole file is built
    // from them as they pass; a repeated or skipped offset would spoil it.
    if (request.offset != d.next || d.total < request.offset) return fail("Invalid download offset");
    const std::uint64_t n = request.length ? *request.length : kDefaultRead;
    if (n < 1 || n > kChunkBytes) return fail("Invalid chunk length");
    // The last chunk is cut to what is left: with a total of 100000 and a read of 32768 at offset
    // 98304, it has 1696 bytes.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, d.total - request.offset)));
    // A failed read returns before the hash and `next` move, so the same offset can be asked for
    // again.
    if (Status read = read_exact_at(d.file.get(), request.offset, bytes); !read) return fail(read.error());
    d.running.update(bytes);
    d.next += bytes.size();
    // An empty file reaches its end with the first read at offset 0, which carries no bytes and
    // the digest of empty content.
    const bool eof = d.next == d.total;
    json::Object answer = json::object({{"name", d.name},
                                        {"offset", request.offset},
                                        {"next", d.next},
                                        {"total", d.total},
                                        {"chunkHash", hex::encode(crypto::sha256(bytes))},
                                        {"eof", eof},
                                        {"sha256", nullptr}});
    // Dropped only now, since the chunk hash, `next` and the running digest all needed the bytes.
    if (request.hash_only) bytes.clear();
    if (eof) {
        // The digest has to be taken before the erase, which destroys the entry `d` refers to.
        answer["sha256"] = hex_digest(d.running);
        downloads_.erase(found);
    }
    return json::Value(std::move(answer));
}

// Keeps nothing between calls: each one opens the file by name and measures it again, so any
// offset may be asked for, in any order.
Result<json::Value> FileArea::read_file(const Command::FileRead& request, std::vector<std::uint8_t>& bytes) {
    if (!is_valid_file_name(request.name)) return fail("Invalid file name");
    Result<std::unique_ptr<HeldFolder>> folder = folders_->resolve_directory(root_, path_of(request.path));
    if (!folder) return fail(folder.error());
    Result<Fd> file = (*folder)->open_file(request.name, false, false);
    if (!file) return fail(file.error());
    const Result<std::uint64_t> size = file_size(file->get());
    if (!size) return fail(size.error());
    // An offset equal to the size is accepted and gives an empty last chunk.
    if (*size < request.offset) return fail("Invalid read offset");
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kDefaultRead, *size - request.offset)));
    if (Status read = read_exact_at(file->get(), request.offset, bytes); !read) return fail(read.error());
    const std::uint64_t next = request.offset + bytes.size();
    json::Value whole = nullptr;
    if (next == *size) {
        // The chunk that reaches the end costs a further read of the whole file, as no running
        // digest exists here.
        Result<std::string> digest = hash_file(file->get(), *size);
        if (!digest) return fail(digest.error());
        whole = *digest;
    }
    return json::Value(json::object({{"name", request.name},
                                     {"offset", request.offset},
                                     {"next", next},
                                     {"total", *size},
                                     {"eof", next == *size},
                                     {"sha256", std::move(whole)}}));
}

// ---- uploads

Result<json::Value> FileArea::begin_upload(const Command::FileBegin& request) {
    if (!is_valid_file_name(request.name)) return fail("Invalid file name");
    if (!is_hex_hash(request.sha256)) return fail("Invalid content hash");
    if (transfers_.size() >= kAreaTransfers) return fail("Too many transfers");
    Result<std::unique_ptr<HeldFolder>> resolved = folders_->resolve_directory(root_, path_of(request.path));
    if (!resolved) return fail(resolved.error());
    std::unique_ptr<HeldFolder> folder = std::move(*resolved);
    const Result<bool> taken = folder->exists(request.name);
    if (!taken) return fail(taken.error());
    if (*taken) return fail("Destination exists; choose a new filename");
    // Each folder is swept at most once per area. The size test stands first so that a full set
    // takes in no more paths. As this runs before the partial file is opened, one that is too old
    // is deleted rather than resumed.
    if (swept_.size() < kSweptFolders && swept_.insert(folder->path()).second)
        sweep_stale_partials(*folder, clock_->system_now());

    const std::string expected = lower(request.sha256);
    const std::string shown = display_path(folder->path());
    const std::string id = transfer_id(shown, request.name, expected);
    if (transfers_.contains(id)) return fail("This transfer is already active");
    const std::string partial = partial_name_of(id);
    bool created = true;
    // Creating comes first, and EEXIST tells that an earlier upload left a partial file. Looking
    // first and creating afterwards would leave a gap in which another could appear.
    Result<Fd> file = folder->open_file(partial, true, true);
    if (!file && file.error().code() == EEXIST) {
        created = false;
        file = folder->open_file(partial, true, false);
    }
    if (!file) return fail(file.error());
    const Result<std::uint64_t> size = file_size(file->get());
    if (!size) return fail(size.error());
    // A file this request made is removed again when the upload cannot go on; a resumed one stays.
    auto give_up = [&](Error error) -> Result<json::Value> {
        if (created) (void)discard_partial(std::move(*file), *folder, partial);
        return fail(std::move(error));
    };
    if (*size > request.total) return give_up(Error("Partial transfer has invalid size"));
    const Result<std::uint64_t> available = folder->available_bytes();
    if (!available) return give_up(available.error());
    // Only the bytes still to come need room, so a partial file of 900 MB out of 1000 MB asks for
    // 100 MB.
    const std::uint64_t missing = request.total - *size;
    if (*available < missing) {
        // The message rounds up to whole megabytes: 1500000 bytes short reads as 2 MB.
        const std::uint64_t short_by = missing - *available;
        return give_up(Error("Not enough free space on the remote drive: " +
                             std::to_string((short_by + 999999) / 1000000) + " MB more needed"));
    }

    // From here on the file belongs to `progress`, so give_up() must not be used any more.
    auto progress = std::make_shared<UploadProgress>(request.total, expected, std::move(*file), *size > 0);
    auto transfer = std::make_unique<UploadTransfer>();
    if (*size > 0) {
        // A size above zero means a resumed file, so when the thread cannot start the partial file
        // is left on disk.
        Result<std::unique_ptr<HashWorker>> worker = spawn_hash_thread("tarnis-file-hash", progress, run_catch_up_hash);
        if (!worker) return fail(worker.error());
        transfer->catch_up = std::move(*worker);
    }
    transfer->name = request.name;
    transfer->folder = std::move(folder);
    transfer->total = request.total;
    transfer->partial_name = partial;
    transfer->progress = std::move(progress);
    transfers_.emplace(id, std::move(transfer));
    return json::Value(json::object({{"transferId", id}, {"offset", *size}, {"folder", shown}}));
}

Result<json::Value> FileArea::write_chunk(std::string_view transfer, std::uint64_t offset,
                                          std::span<const std::uint8_t> data) {
    const auto found = transfers_.find(std::string(transfer));
    if (found == transfers_.end()) return fail("Unknown transfer");
    UploadProgress& p = *found->second->progress;
    // Held over the size check, the write and the hash update together, so the catch-up thread
    // never sees a chunk that is on disk but only half accounted for.
    const std::lock_guard guard(p.lock);
    if (data.size() > kChunkBytes || p.state != UploadProgress::State::hashing) return fail("Invalid transfer bounds");
    const Result<std::uint64_t> size = file_size(p.file.get());
    if (!size) return fail(size.error());
    // A chunk must begin exactly at the file's present end, which rules out gaps and overwrites.
    // The offset is compared with the total before the subtraction, which would wrap otherwise.
    // With 65536 bytes on disk and a total of 70000, at most 4464 more are taken.
    if (offset != *size || offset > p.total || data.size() > p.total - offset) return fail("Invalid transfer bounds");
    if (Status written = write_in_order_at(p.file.get(), offset, data); !written) return fail(written.error());
    // While the catch-up thread runs it reads these bytes back from the file instead.
    if (!p.busy && offset == p.hashed) {
        p.running.update(data);
        p.hashed += data.size();
    }
    return json::Value(json::object({{"offset", offset + data.size()}}));
}

Result<json::Value> FileArea::write_encoded_chunk(std::string_view transfer, std::uint64_t offset,
                                                  std::string_view data) {
    // Checked on the text, before memory is spent on decoding it; write_chunk() limits the decoded
    // bytes again.
    if (data.size() > kChunkText) return fail("File chunk too large");
    Result<std::vector<std::uint8_t>> bytes = base64::decode(data);
    if (!bytes) return fail(bytes.error());
    return write_chunk(transfer, offset, *bytes);
}

Result<json::Value> FileArea::verify_upload(const Command::FileFinish& request) {
    auto found = transfers_.find(request.transfer_id);
    if (found == transfers_.end()) return fail("Unknown transfer");
    UploadTransfer& t = *found->second;
    // The first fileFinish starts the check; later polls find the thread there and only wait for
    // it.
    if (!t.verification) {
        const Result<std::uint64_t> size = file_size(t.progress->file.get());
        if (!size) return fail(size.error());
        // Forgets the transfer but leaves the partial file, so another fileBegin can continue it.
        if (*size != t.total) {
            transfers_.erase(found);
            return fail("Transfer is incomplete");
        }
        Result<std::unique_ptr<HashWorker>> worker =
            spawn_hash_thread("tarnis-file-verify", t.progress, run_verification);
        if (!worker) return fail(worker.error());
        t.verification = std::move(*worker);
    }
    const auto deadline = std::chrono::steady_clock::now() + (request.poll ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFinishPollWait)
                                                                          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFinishWait));
    UploadProgress& p = *t.progress;
    std::unique_lock guard(p.lock);
    p.changed.wait_until(guard, deadline, [&] { return p.state != UploadProgress::State::hashing; });
    if (p.state == UploadProgress::State::hashing) {
        json::Value progress = json::object({{"state", "verifying"}, {"verified", p.verified}, {"total", t.total}});
        // Released before the erase below, which destroys the worker: its destructor takes this
        // lock and joins the thread, so holding it would block for ever. A poll keeps the transfer
        // instead and can ask again.
        guard.unlock();
        if (request.poll) return progress;
        transfers_.erase(found);
        return fail("Still verifying the uploaded file; send it again to resume");
    }
    const bool verified = p.state == UploadProgress::State::verified;
    // Copied because the progress is given up by join_hash_thread() below.
    const std::string outcome = p.outcome;
    guard.unlock();

    // The entry leaves the table before the result is acted on, so the id is gone however this
    // ends and another try needs a new fileBegin.
    std::unique_ptr<UploadTransfer> owned = std::move(found->second);
    transfers_.erase(found);
    std::optional<Fd> file = join_hash_thread(*owned);
    if (!file) return fail("File verification is still running");
    if (!verified) {
        // Wrong content would fail again after every resume, so that partial file is deleted.
        // After other failures, such as a read error, it stays and can be continued.
        if (outcome.starts_with("Content hash mismatch")) {
            if (Status gone = discard_partial(std::move(*file), *owned->folder, owned->partial_name); !gone)
                return fail(gone.error());
        }
        return fail(outcome);
    }
    if (Status moved = rename_into_place(file->get(), *owned->folder, owned->partial_name, owned->name); !moved)
        return fail(moved.error());
    // The state was verified, so `outcome` holds the digest here, not an error text.
    return json::Value(json::object({{"name", owned->name},
                                     {"size", owned->total},
                                     {"sha256", outcome},
                                     {"folder", display_path(owned->folder->path())}}));
}

Result<json::Value> FileArea::cancel_upload(const Command::FileCancel& request) {
    auto found = transfers_.find(request.transfer_id);
    // An unknown id is no error: the Viewer may send fileCancel after a failed fileFinish that has
    // already removed the transfer.
    if (found == transfers_.end()) return json::Value(nullptr);
    std::unique_ptr<UploadTransfer> owned = std::move(found->second);
    transfers_.erase(found);
    std::optional<Fd> file = join_hash_thread(*owned);
    if (!file) return json::Value(nullptr);
    // Without `discard` the file is merely closed, and its partial name lets begin_upload() find
    // it again for the same folder, name and content.
    if (request.discard) {
        if (Status gone = discard_partial(std::move(*file), *owned->folder, owned->partial_name); !gone)
            return fail(gone.error());
    }
    return json::Value(nullptr);
}

}  // namespace velmora::files::storage
