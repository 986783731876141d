/*
 * Runs automatic Host updates in two entry points that share the relocation lock, the update
 * journal and the hold file. A pass finishes an interrupted transaction, checks that the Host is
 * healthy, picks a signed release, waits for a power job or the status app, stages both programs,
 * and then takes the hold and runs the transaction. A separate settling step cleans up what an
 * earlier update left behind. Network waits are awaited, while transaction and recovery work goes
 * to the blocking pool. An ended transaction that could not be written is kept in process memory
 * for the settling step.
 */
#include "host/maintenance/update_pass.hpp"

#include <utility>
#include <variant>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/session/clock.hpp"
#include "host/maintenance/placement.hpp"
#include "host/maintenance/status_app.hpp"
#include "host/maintenance/transaction.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "host/update/freshness.hpp"
#include "host/update/manifest.hpp"
#include "host/update/product_version.hpp"

namespace velmora::maintenance {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// With nothing written yet it is due at once. Otherwise the boundary counts as due: written at
// second 0, it is refused at 86399 and allowed at 86400.
bool DailyEvent::due(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return !last_ || now - *last_ >= kDailyEventInterval;
}

// Separate from the check, so that a caller can record the time after the write has succeeded.
void DailyEvent::written(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    last_ = now;
}

PassEvents& process_pass_events() {
    // One instance for the whole process, so the daily limit holds across passes. A restart
    // forgets it.
    static PassEvents events;
    return events;
}

// Replaces a transaction already held; there is room for one.
void UnfinishedUpdate::keep(update::Transaction transaction) {
    std::lock_guard lock(mutex_);
    transaction_ = std::move(transaction);
}

std::optional<update::Transaction> UnfinishedUpdate::take() {
    std::lock_guard lock(mutex_);
    // Empties the slot while handing over its content, so two callers cannot both get the same
    // transaction. A caller that fails to finish it has to keep it again.
    return std::exchange(transaction_, std::nullopt);
}

UnfinishedUpdate& process_unfinished_update() {
    static UnfinishedUpdate unfinished;
    return unfinished;
}

std::string host_feed_path() { return std::string(kHostFeedPath); }

// Version "2.1.0" and name "app.exe" give "/downloads/releases/2.1.0/app.exe".
std::string release_file_path(std::string_view version, std::string_view name) {
    return "/downloads/releases/" + std::string(version) + "/" + std::string(name);
}

std::string release_program_name(const os::InstallNames& names, std::size_t index) {
    // Index 0 is the service program and any other index the status program. The manifest's files,
    // the staged copies and the previous artifacts are indexed in the same order, so it must not
    // change in one place alone.
    return std::string(index == 0 ? names.service_program : names.status_program) + ".exe";
}

// The client is taken by reference and must outlive the awaited download; the path is owned by the
// call.
asio::awaitable<Result<Bytes>> download_release_file(const ReleaseWebClient& client, std::string path,
                                                     std::uint64_t limit) {
    updates::FetchRule rule;
    // A release document passes a fixed cap here, a program the length its manifest declares, so
    // the caller decides how much may be read.
    rule.max_bytes = static_cast<std::size_t>(limit);
    // No limit on a whole download, only on each wait within it.
    rule.limit = std::chrono::steady_clock::duration::zero();
    rule.read_limit = client.read_limit;
    rule.too_large = kDownloadTooLarge;
    rule.timed_out = "The update server did not answer in time";
    rule.status_text = kServerStatus;
    rule.redirect_note = "";
    // The coroutine frame owns the awaitable until it is awaited on the next line; nothing is
    // downloaded if the caller drops it.
    auto fetching = updates::fetch_from_origins(client.client, client.origins, std::move(path), std::move(rule));
    co_return co_await std::move(fetching);
}

std::optional<std::string> freshness_message(std::span<const update::TrustedKey> trusted, std::string_view record,
                                             std::string_view feed, std::int64_t now) {
    // The record is checked against the feed's exact bytes, so the text must be passed as
    // downloaded, not parsed and written out again.
    const auto feed_bytes = std::span(reinterpret_cast<const std::uint8_t*>(feed.data()), feed.size());
    const auto checked = update::open_freshness(trusted, record, feed_bytes, now);
    // Expired and invalid records give different messages. Whatever else the check finds ends in
    // no message.
    if (const auto* expired = std::get_if<update::FreshnessCheck::Expired>(&checked.outcome))
        return "Velmora Host: the update feed has not been renewed since " + std::to_string(expired->expires_at) +
               " (Unix time); updates may be withheld. Tell your IT provider.";
    if (const auto* invalid = std::get_if<update::FreshnessCheck::Invalid>(&checked.outcome))
        return "Velmora Host: the update feed's freshness record is invalid (" + invalid->error.message() + ")";
    return std::nullopt;
}

// Returns nothing both for a document that does not open and for one that is not newer, so a
// broken ring leaves the caller with the ordinary release.
std::optional<update::Manifest> ring_release(std::span<const update::TrustedKey> trusted, std::string_view document,
                                             const update::Manifest& release) {
    auto opened = update::open_host_manifest(trusted, document);
    if (!opened) return std::nullopt;
    // The ordinary release serves as both the installed version and the floor. With a release of
    // 2.1.0, a ring at 2.2.0 is taken and one at 2.1.0 is not.
    auto newer = update::manifest_is_upgrade(opened->manifest, release.version, release.version);
    if (!newer || !*newer) return std::nullopt;
    return std::move(opened->manifest);
}

// Both files are written before the check because the check works on the staged path and looks at
// the signature beside it. The path is returned after that check has passed, so on an error the
// caller has nothing to start, even though files may be on disk.
Result<fs::path> stage_host_setup(const state::Services& services, std::span<const std::uint8_t> bytes,
                                  std::span<const std::uint8_t> signature, const signature::PublisherCheck& check) {
    auto folder = state::installer_private_folder(services);
    if (!folder) return fail(std::move(folder.error()));
    const fs::path path = *folder / kHostSetupName;
    if (auto written = write_file_checked(path, bytes); !written) return fail(std::move(written.error()));
    if (auto written = write_file_checked(signature::signature_path(path), signature); !written)
        return fail(std::move(written.error()));
    // A refused program stays; the next staging overwrites it.
    if (auto checked = signature::verify_signed_program(path, kStagedProduct, check); !checked)
        return fail(std::move(checked.error()));
    return path;
}

namespace {

// The context holds its own storage and paths, since it is captured by work on the blocking pool.
// The service control and log remain pointers, so what they point to must live until that work
// ends.
UpdateContext update_context(const state::HostStorage& storage, const PassParts& parts, const fs::path& updates) {
    UpdateContext c;
    c.storage = storage;
    c.updates = updates;
    c.installation = parts.installation;
    c.names = parts.names;
    c.control = parts.control;
    c.log = parts.log;
    c.publisher = parts.publisher;
    return c;
}

// The pass and the settling must resolve to the same holder, or a transaction kept by one would
// not be found by the other.
UnfinishedUpdate& unfinished_of(const PassParts& parts) {
    return parts.unfinished ? *parts.unfinished : process_unfinished_update();
}

// What one pass carries from step to step.
struct Pass {
    // These are references, so a pass must not outlive the coroutine frame that built it or the
    // parts given by the caller.
    const state::HostStorage& storage;
    const PassParts& parts;
    const ReleaseWebClient& web;
    const Clock& clock;
    PassEvents& events;

    // Unix seconds, for comparison with times stored in records. The daily limit uses the steady
    // clock instead, so setting the machine's clock does not disturb it.
    std::uint64_t now() const { return session::unix_now(clock); }
    void event(std::string_view text) const {
        // The pass goes on whether or not its notes reach the log.
        if (parts.log) (void)audit::report_event(*parts.log, text);
    }
    void daily_event(DailyEvent& record, std::string_view text) const {
        const auto at = clock.steady_now();
        if (!record.due(at) || !parts.log) return;
        // The time is recorded after a successful write. A failed one leaves the event due, and
        // the next pass tries again.
        if (audit::report_event(*parts.log, text)) record.written(at);
    }
    UpdateContext context(const fs::path& updates) const { return update_context(storage, parts, updates); }
};

// A blocking step on the runtime's pool; a step that did not give its result is the error.
template <class F>
asio::awaitable<Status> on_pool(const async::BlockingPool& pool, F work) {
    // Two failures are possible: the work did not run to its end, which becomes an error here, or
    // it ran and returned its own status, which is passed on unchanged.
    auto handle = async::spawn_blocking(pool, std::move(work));
    auto joined = co_await handle.join();
    if (!joined) co_return fail(joined.error().text);
    co_return std::move(*joined);
}

// Any other phase, Prepared included, counts as in progress and leads to recovery.
bool is_final(update::TransactionPhase phase) {
    return phase == update::TransactionPhase::Committed || phase == update::TransactionPhase::RolledBack;
}

// A blocking transaction step that may end a transaction it could not write (a full disk): the
// process keeps that for its next tick, and its hold goes, since no transaction is in progress
// any more and while a hold stays an idle Host sends no heartbeat.
template <class F>
asio::awaitable<Status> keeping_unfinished(const state::HostStorage& storage, const PassParts& parts, F step) {
    // Shared between this coroutine and the pool's work, so the slot stays alive for whichever of
    // them ends last. It is read here after the work has been joined, so the two do not touch it
    // at the same time.
    auto left = std::make_shared<std::optional<update::Transaction>>();
    auto running = on_pool(parts.blocking, [step = std::move(step), left] { return step(left.get()); });
    auto done = co_await std::move(running);
    // A filled slot means the transaction ended unwritten. It is kept first and the hold removed
    // second; a failed removal is ignored here, and the step's own status is still what the caller
    // gets.
    if (*left) {
        unfinished_of(parts).keep(std::move(**left));
        (void)state::remove_state_file(storage, state::kUpdateHoldFile);
    }
    co_return done;
}

// Whether the journal on disk holds a transaction in progress (an unreadable one counts).
bool transaction_in_progress(const state::HostStorage& storage) {
    auto journal = state::read_update_journal(storage);
    // No journal and a final journal both answer false. An unreadable one answers true, so the
    // hold is not dropped while the state is unknown.
    return !journal || (*journal && !is_final((*journal)->phase));
}

// The view borrows the vector's memory, so the bytes must stay alive and unchanged while the text
// is in use.
std::string_view text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The freshness record only informs: its download failing, or a record of another feed, says nothing.
asio::awaitable<void> check_freshness(const Pass& pass, std::string_view feed) {
    auto downloading = download_release_file(pass.web, std::string(kFreshnessPath), kMaxReleaseDocument);
    auto record = co_await std::move(downloading);
    if (!record) co_return;
    const auto trusted = pass.parts.releases.trusted();
    auto message = freshness_message(trusted, text_of(*record), feed, static_cast<std::int64_t>(pass.now()));
    // Expired and invalid records share one daily limit, so after one message the other also waits
    // for the day to pass.
    if (message) pass.daily_event(pass.events.freshness, *message);
}

// A test ring's release replaces `release` only when its document opens and it is newer.
asio::awaitable<void> apply_ring(const Pass& pass, update::Manifest& release) {
    // Tested before the call because calling an empty std::function throws. The function may also
    // answer that there is no ring.
    if (!pass.parts.update_ring) co_return;
    const auto ring = pass.parts.update_ring();
    if (!ring) co_return;
    // A ring named "beta" gives "/downloads/updates/beta/host-service.multisig.json".
    auto downloading = download_release_file(pass.web, "/downloads/updates/" + *ring + "/host-service.multisig.json",
                                             kMaxReleaseDocument);
    auto document = co_await std::move(downloading);
    // A ring that cannot be downloaded does not fail the pass; the ordinary release stays in
    // place.
    if (!document) co_return;
    const auto trusted = pass.parts.releases.trusted();
    if (auto newer = ring_release(trusted, text_of(*document), release)) release = std::move(*newer);
}

// The power job's record: true when the pass may go on.
Result<bool> power_job_allows(const Pass& pass) {
    auto job = state::read_power_job(pass.storage);
    if (!job) {
        // An unreadable record would block every update: it is removed, and a removal that
        // fails is told once a day.
        if (auto removed = state::remove_state_file(pass.storage, state::kPowerJobFile); !removed)
            pass.daily_event(pass.events.power_job,
                             "Velmora Host: the unreadable power job record could not be removed (" +
                                 removed.error().chain() + "); automatic updates wait until it is.");
        // This pass stops even when the removal worked. A later pass then finds no record and may
        // go on.
        return false;
    }
    // No record lets the pass go on, as does one whose time has come: with an end of 1000, the
    // pass waits at 999 and continues at 1000.
    return !*job || (*job)->until <= pass.now();
}

// The status app's turn: true when the update may go ahead now.
Result<bool> status_app_allows(const Pass& pass, update::Ledger& ledger, const update::Manifest& release) {
    const StatusProgram program{pass.parts.installation, pass.parts.names.status_program};
    auto free = status_program_free(program);
    if (!free) return fail(std::move(free.error()));
    if (*free) {
        // The app is closed, so the waiting is over. The old deferral is cleared on disk, or a
        // later deferral could count its day from this earlier start.
        if (ledger.deferred) {
            ledger.deferred.reset();
            if (auto written = state::write_update_ledger(pass.storage, ledger); !written)
                return fail(std::move(written.error()));
        }
        return true;
    }
    const NextDeferral next = next_deferral(ledger.deferred, release.version, pass.now());
    // The ledger is written when the deferral changed, not on every waiting pass. It is saved
    // before the answer, so the start of the wait survives a restart.
    if (next.deferral != ledger.deferred) {
        ledger.deferred = next.deferral;
        if (auto written = state::write_update_ledger(pass.storage, ledger); !written)
            return fail(std::move(written.error()));
    }
    // After a day the app no longer blocks the update. If its program cannot be set aside the pass
    // fails instead of going on with the program in use.
    if (next.waited_a_day) {
        if (auto aside = set_aside_status_program(program, pass.clock, pass.parts.publisher); !aside)
            return fail(std::move(aside.error()));
        pass.event("Host automatic update to " + release.version +
                   ": the Host status app kept it waiting for a day; the running app's program was set aside so the "
                   "update can go ahead");
        return true;
    }
    pass.event("Host automatic update to " + release.version +
               " deferred: the Host status app is running. It is updated anyway 24 hours after the first deferral.");
    return false;
}

// Downloads, checks and stages the next copy of program `index` (with its signature beside it).
asio::awaitable<Status> stage_next(const Pass& pass, const fs::path& updates, const update::Manifest& release,
                                   std::size_t index) {
    const update::Artifact& declared = release.files[index];
    const std::string path = release_file_path(release.version, release_program_name(pass.parts.names, index));
    // The declared length is also the download's cap, so a longer body is refused without being
    // read whole.
    auto downloading = download_release_file(pass.web, path, declared.length);
    auto bytes = co_await std::move(downloading);
    if (!bytes) co_return fail(std::move(bytes.error()));
    if (auto matches = update::verify_artifact(*bytes, declared); !matches) co_return matches;
    // The signature file has no entry of its own in this check, so it gets a fixed size limit. Its
    // path is the program's path with the signature suffix.
    auto signing = download_release_file(pass.web, path + std::string(signature::kSignatureSuffix), kMaxSignatureSize);
    auto signature_bytes = co_await std::move(signing);
    if (!signature_bytes) co_return fail(std::move(signature_bytes.error()));
    const fs::path next = staged_file_path(updates, pass.parts.names, index, false);
    if (auto written = write_file_checked(next, *bytes); !written) co_return written;
    if (auto written = write_file_checked(signature::signature_path(next), *signature_bytes); !written)
        co_return written;
    // Reads the file back instead of reusing the downloaded bytes, so the checks that follow
    // concern what is on disk.
    auto read = read_update_executable(next, true, declared, pass.parts.publisher);
    if (!read) co_return fail(std::move(read.error()));
    // The program's own version must agree with the manifest, so a correctly hashed file of
    // another version is refused.
    if (auto version = update::verify_installer_version(*read, release.version); !version) co_return version;
    co_return signature::verify_signed_program(next, kStagedProduct, pass.parts.publisher);
}

// Copies of the installed programs as the previous copies, with their signatures; their artifacts.
Result<update::ArtifactPair> stage_previous(const Pass& pass, const fs::path& updates) {
    // The folder is checked before its programs are copied, since these copies are what a rollback
    // would put back.
    if (auto secure = state::verify_storage_security(pass.parts.installation, true, true); !secure)
        return fail(std::move(secure.error()));
    update::ArtifactPair previous;
    for (std::size_t index = 0; index < 2; ++index) {
        const fs::path installed =
            pass.parts.installation / (index == 0 ? pass.parts.names.service_program : pass.parts.names.status_program);
        // No artifact is expected here, because nothing declares what is installed; the artifact
        // is computed from these bytes below.
        auto bytes = read_update_executable(installed, false, std::nullopt, pass.parts.publisher);
        if (!bytes) return fail(std::move(bytes.error()));
        const fs::path copy = staged_file_path(updates, pass.parts.names, index, true);
        if (auto written = write_file_checked(copy, *bytes); !written) return fail(std::move(written.error()));
        if (auto carried = place_signature(installed, copy, SignatureWrite::checked); !carried)
            return fail(std::move(carried.error()));
        // Hash and length come from the same bytes that were written to the copy, so the
        // transaction's record describes that copy.
        previous[index] = {hex::encode(crypto::sha256(*bytes)), bytes->size()};
    }
    return previous;
}

// The pass once the relocation lock is held.
asio::awaitable<Status> locked_pass(const Pass& pass) {
    const state::HostStorage& storage = pass.storage;
    const PassParts& parts = pass.parts;
    // The caller holds the relocation lock, but a move may still be under way between its own
    // steps. The pass then ends with success and is tried again later.
    if (parts.move_in_progress && parts.move_in_progress()) co_return Status{};

    // A failure here is not reported yet. It matters where the folder is needed, so a pass with
    // nothing to do still succeeds.
    auto updates = updates_dir(storage.dir);
    // An update left unfinished is finished or undone first, under the lock held; no new one
    // starts while its journal is not final.
    auto journal = state::read_update_journal(storage);
    if (!journal) co_return fail(std::move(journal.error()));
    if (*journal && !is_final((*journal)->phase)) {
        if (!updates) co_return fail(std::move(updates.error()));
        const UpdateContext context = pass.context(*updates);
        auto recovering = keeping_unfinished(storage, parts, [context](std::optional<update::Transaction>* left) {
            return recover_update_transaction_locked(context, left);
        });
        auto recovered = co_await std::move(recovering);
        if (!recovered) co_return recovered;
        // The journal is read again because recovery may report success and still leave a
        // transaction in progress. Going on would then start a second update over it.
        auto after = state::read_update_journal(storage);
        if (!after) co_return fail(std::move(after.error()));
        if (*after && !is_final((*after)->phase)) co_return fail(std::string(kRecoveryIncomplete));
    }

    StatusProgram retired{parts.installation, parts.names.status_program};
    // Done before the health and release checks, so programs set aside by an earlier update are
    // cleared even when there is nothing new to install.
    remove_retired_status_programs(retired);

    auto health = state::read_update_health(storage);
    if (!health) co_return fail(std::move(health.error()));
    // No health record ends the pass quietly, while a record that is stale or belongs to another
    // process is an error below.
    if (!*health) co_return Status{};
    const update::Health host = **health;

    if (!parts.control) co_return fail(std::string(kHostNotReady));
    auto status = parts.control->services.query_status(parts.names.host_service);
    if (!status) co_return fail(std::move(status.error()));
    // The record must come from the process now running and be recent. Checked at 1000, it is
    // accepted up to 1015 and refused at 1016. Comparing process ids keeps a record left by an
    // earlier Host process from vouching for this one.
    const bool ready = status->state == platform::ServiceState::running && status->process_id != 0 &&
                       status->process_id == host.pid && host.checked + kHostReadySeconds >= pass.now();
    if (!ready) co_return fail(std::string(kHostNotReady));

    auto feed_download = download_release_file(pass.web, host_feed_path(), kMaxReleaseDocument);
    auto feed = co_await std::move(feed_download);
    if (!feed) co_return fail(std::move(feed.error()));
    // Borrows from the downloaded feed, which stays in this coroutine's frame across the awaits
    // below.
    const std::string_view feed_text = text_of(*feed);
    update::Manifest release;
    {
        const auto trusted = parts.releases.trusted();
        auto opened = update::open_host_manifest(trusted, feed_text);
        if (!opened) co_return fail(std::move(opened.error()));
        release = std::move(opened->manifest);
    }
    // Runs before the ring is applied and gets the feed's own text, since the freshness record
    // concerns the feed and not the ring's document. Its result does not stop the pass.
    co_await check_freshness(pass, feed_text);
    co_await apply_ring(pass, release);

    auto ledger = read_ledger(storage);
    if (!ledger) co_return fail(std::move(ledger.error()));
    // The high-water version, once recorded, is the floor for a new release; before that the
    // running version is. Having been raised to 2.2.0, the floor stays there even if the Host runs
    // 2.1.0 again.
    const std::string& floor = ledger->high_water.empty() ? host.version : ledger->high_water;
    auto upgrade = update::manifest_is_upgrade(release, host.version, floor);
    if (!upgrade) co_return fail(std::move(upgrade.error()));
    if (!*upgrade) co_return Status{};

    auto power = power_job_allows(pass);
    if (!power) co_return fail(std::move(power.error()));
    if (!*power) co_return Status{};
    // The last gate before the downloads, because it can set the running app's program aside.
    auto app = status_app_allows(pass, *ledger, release);
    if (!app) co_return fail(std::move(app.error()));
    if (!*app) co_return Status{};

    if (!updates) co_return fail(std::move(updates.error()));
    // Both programs are staged before the hold is taken, so slow downloads do not keep the Host
    // held. One failure ends the pass with no hold to undo.
    for (std::size_t index = 0; index < 2; ++index) {
        auto staging = stage_next(pass, *updates, release, index);
        auto staged = co_await std::move(staging);
        if (!staged) co_return staged;
    }

    // From here on the ways out have to deal with the hold. The nonce that comes with it goes into
    // the transaction.
    auto holding = take_update_hold(storage, host, parts.pause);
    auto nonce = co_await std::move(holding);
    if (!nonce) co_return fail(std::move(nonce.error()));

    auto previous = stage_previous(pass, *updates);
    if (!previous) {
        // The transaction has not started, so the hold is dropped here. If that fails, its error
        // is returned in place of the staging error, since a hold left behind affects the Host.
        if (auto removed = state::remove_state_file(storage, state::kUpdateHoldFile); !removed) co_return removed;
        co_return fail(std::move(previous.error()));
    }
    update::Transaction transaction;
    transaction.phase = update::TransactionPhase::Prepared;
    transaction.nonce = *nonce;
    transaction.previous_version = host.version;
    // The release is moved away here and must not be read after this line.
    transaction.manifest = std::move(release);
    transaction.previous = std::move(*previous);
    transaction.retry_after_unlock = false;

    const UpdateContext context = pass.context(*updates);
    // Context and transaction are captured by value because the step runs on a pool thread.
    auto running = keeping_unfinished(storage, parts,
                                      [context, transaction = std::move(transaction)](std::optional<update::Transaction>* left) {
                                          return run_update_transaction(context, transaction, left);
                                      });
    auto ran = co_await std::move(running);
    // A transaction that ended, or never started (its first save failed), leaves its hold to
    // nothing as well.
    if (!transaction_in_progress(storage)) {
        // A failed removal is reported when the transaction itself succeeded; otherwise the
        // transaction's own error is the one returned.
        if (auto removed = state::remove_state_file(storage, state::kUpdateHoldFile); !removed && ran)
            co_return removed;
    }
    co_return ran;
}

// The settling of a tick once the relocation lock is held.
asio::awaitable<Status> locked_settle(const state::HostStorage& storage, const PassParts& parts) {
    if (parts.move_in_progress && parts.move_in_progress()) co_return Status{};
    auto updates = updates_dir(storage.dir);
    if (!updates) co_return fail(std::move(updates.error()));
    const UpdateContext context = update_context(storage, parts, *updates);
    // Comes before the journal is read: the kept transaction has ended, while the journal on disk
    // may still show an earlier phase and would send it to recovery.
    if (auto left = unfinished_of(parts).take()) {
        auto finishing =
            keeping_unfinished(storage, parts, [context, t = std::move(*left)](std::optional<update::Transaction>* again) {
                auto finished = finish_update_transaction(context, t);
                // Taking it emptied the holder, so on failure the transaction is handed back
                // through the slot and kept for the next tick.
                if (!finished) *again = t;
                return finished;
            });
        co_return co_await std::move(finishing);
    }
    auto journal = state::read_update_journal(storage);
    if (!journal) co_return fail(std::move(journal.error()));
    // The transaction was cut short, for example by a restart, so recovery decides its end.
    if (*journal && !is_final((*journal)->phase)) {
        auto recovering = keeping_unfinished(storage, parts, [context](std::optional<update::Transaction>* left) {
            return recover_update_transaction_locked(context, left);
        });
        co_return co_await std::move(recovering);
    }
    auto held = state::state_file_exists(storage, state::kUpdateHoldFile);
    if (!held) co_return fail(std::move(held.error()));
    if (!*held) co_return Status{};
    // A hold without a journal belongs to no recorded transaction, so removing the file is all
    // there is to do.
    if (!*journal) co_return state::remove_state_file(storage, state::kUpdateHoldFile);
    // A final journal with its hold still there was not wholly closed.
    auto closing = on_pool(parts.blocking, [context, t = **journal] { return close_update_transaction(context, t); });
    co_return co_await std::move(closing);
}

}  // namespace

asio::awaitable<Status> check_and_install_update(state::HostStorage storage, const PassParts& parts) {
    // Read before the lock is tried, so a machine with updates turned off does not touch it. An
    // unreadable policy is an error and not taken as permission.
    auto allowed = read_update_policy(storage.dir);
    if (!allowed) co_return fail(std::move(allowed.error()));
    if (!*allowed) co_return Status{};

    // A wait of zero means the lock is tried once. If it is busy the pass ends with success and
    // leaves the work to a later one; if taken, it is held until this coroutine ends.
    auto lock = relocation::acquire_lock(std::chrono::nanoseconds(0), parts.lock);
    if (!lock) co_return fail(std::move(lock.error()));
    if (!*lock) co_return Status{};

    // Declared outside the block because the pass refers to it; it has to live until the pass has
    // ended.
    std::optional<ReleaseWebClient> own;
    if (!parts.web) {
        auto client = updates::release_client();
        if (!client) co_return fail(std::move(client.error()));
        own = ReleaseWebClient{std::move(*client), parts.releases.origins, kReleaseReadLimit};
    }
    // The pass refers to this frame's storage and to the caller's parts, so the caller must keep
    // the parts alive until the awaitable completes.
    const Pass pass{storage, parts, parts.web ? *parts.web : *own, parts.clock ? *parts.clock : system_clock(),
                    parts.events ? *parts.events : process_pass_events()};
    auto running = locked_pass(pass);
    co_return co_await std::move(running);
}

// The update policy is not consulted here: what an earlier update left is settled even when new
// updates are turned off.
asio::awaitable<Status> settle_update(state::HostStorage storage, const PassParts& parts) {
    auto lock = relocation::acquire_lock(std::chrono::nanoseconds(0), parts.lock);
    if (!lock) co_return fail(std::move(lock.error()));
    if (!*lock) co_return Status{};
    auto settling = locked_settle(storage, parts);
    co_return co_await std::move(settling);
}

}  // namespace velmora::maintenance
