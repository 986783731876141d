// The update pass against the development server over loopback: its release signer's Host
// release, the real test Host under the supervising service backend, the real transaction, and
// the event log compared byte for byte.

#include "host/maintenance/update_pass.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "host/maintenance/placement.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "host/update/freshness.hpp"
#include "installed_update.hpp"
#include "tests/host/state_fixture.hpp"
#include "running_program.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::with_behaviour;
using update::TransactionPhase;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// `announced` lets a row claim a length that differs from the body's real one. `not_found` is how
// many requests at the start are answered 404: with 1, the first request misses and the second
// gets the body.
devserver::ReleaseServing serving_of(bool chunked, std::optional<std::uint64_t> announced, unsigned not_found = 0) {
    devserver::ReleaseServing s;
    s.chunked = chunked;
    s.announced = announced;
    s.not_found_first = not_found;
    return s;
}

// Two servers stand behind one client, in the order the origins are tried. The tests publish 'A'
// bytes on the first and 'B' bytes on the second, so the body itself tells which origin answered.
class ReleaseDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        first_ = testing::start_devserver(testing::with_hooks());
        second_ = testing::start_devserver(testing::with_hooks());
        auto c = updates::release_client();
        ASSERT_TRUE(c) << c.error().chain();
        web_.client = std::move(*c);
        web_.origins = {first_->origin(), second_->origin()};
    }
    // Success and failure are folded into one string, so a single comparison checks the size, the
    // origin and the error. Twenty 'B' bytes give "body of 20: BBBBBB", and a failed download
    // gives just its message.
    std::string download(const std::string& path, std::uint64_t limit = kMaxReleaseDocument) {
        auto body = testing::run_async(download_release_file(web_, path, limit));
        return body ? "body of " + std::to_string(body->size()) + ": " + text_of(*body).substr(0, 6)
                    : body.error().message();
    }
    std::unique_ptr<devserver::DevServer> first_, second_;
    ReleaseWebClient web_;
};

TEST_F(ReleaseDownloadTest, TheSizeLimitsAndTheOrderOfOrigins) {
    struct Row {
        const char* name;
        std::size_t first_size;  // 0: nothing published on the first origin
        devserver::ReleaseServing first;
        std::size_t second_size;  // with 0 and `alone`, the first origin is the only one
        devserver::ReleaseServing second;
        bool alone;
        const char* expected;
    };
    // The limit is inclusive: 16384 bytes pass and 16385 do not, whether the length is announced
    // or only found out while a chunked body is read. When both origins fail, the error of the
    // last one tried is reported, which the two final rows show by swapping the failures.
    const Row rows[] = {
        {"exactly the limit is read", 16384, {}, 0, {}, true, "body of 16384: AAAAAA"},
        // A body shorter than announced: reading it would end in a cut-off answer instead.
        {"an announced 16385 is refused unread", 100, serving_of(false, 16385), 0, {}, true, "Update download too large"},
        {"a chunked body past the limit", 16385, serving_of(true, std::nullopt), 0, {}, true, "Update download too large"},
        {"a chunked body at the limit", 16384, serving_of(true, std::nullopt), 0, {}, true, "body of 16384: AAAAAA"},
        {"404, then the second origin", 0, {}, 300, {}, false, "body of 300: BBBBBB"},
        {"both fail: the second's error", 0, {}, 100, serving_of(false, 16385), false, "Update download too large"},
        {"both fail the other way", 100, serving_of(false, 16385), 0, {}, false, "Update server returned HTTP 404"},
    };
    int n = 0;
    for (const Row& row : rows) {
        // Each row gets a path of its own, because the servers keep what earlier rows published.
        // With a shared path, the rows that count on a 404 from an origin would find an older
        // row's file there.
        const std::string path = "/downloads/updates/row-" + std::to_string(++n) + ".json";
        if (row.first_size) first_->releases().publish(path, std::vector<std::uint8_t>(row.first_size, 'A'), row.first);
        if (row.second_size)
            second_->releases().publish(path, std::vector<std::uint8_t>(row.second_size, 'B'), row.second);
        // The list is built again for each row, since an `alone` row before it has removed the
        // second origin.
        web_.origins = {first_->origin(), second_->origin()};
        if (row.alone) web_.origins.pop_back();
        EXPECT_EQ(download(path), row.expected) << row.name;
    }
}

TEST_F(ReleaseDownloadTest, NotFoundThenServed) {
    const std::string path = "/downloads/updates/host-service.multisig.json";
    // The first origin misses once and then serves, so two equal downloads end at different
    // origins. A miss is not remembered by the client: the second call starts at the first origin
    // again.
    first_->releases().publish(path, std::vector<std::uint8_t>(10, 'A'), serving_of(false, std::nullopt, 1));
    second_->releases().publish(path, std::vector<std::uint8_t>(20, 'B'));
    EXPECT_EQ(download(path), "body of 20: BBBBBB");
    // The first origin's 404 was once only.
    EXPECT_EQ(download(path), "body of 10: AAAAAA");
    // A program file's limit is its declared length.
    EXPECT_EQ(download(path, 9), "Update download too large");
    // With no origin there is no server error to pass on, so the download has a message of its
    // own.
    web_.origins.clear();
    EXPECT_EQ(download(path), "No release origin");
}

// The pass's reading of the ring's document and of the freshness record, on documents signed
// by the development server's release signer.
TEST(UpdatePassDocuments, TheRingAndTheFreshnessRecord) {
    // The key is generated here and is the only one trusted, so the documents below verify only
    // against this signer.
    auto signer = devserver::ReleaseSigner::generate();
    ASSERT_TRUE(signer) << signer.error().chain();
    const update::TrustedKey trusted[] = {signer->trusted_key()};
    // Only the version differs between the manifests. A row's result therefore comes from the
    // version, the signature or the form of the document, not from the artifacts.
    auto manifest = [](std::string version) {
        return update::Manifest{std::string(update::kHostManifestProduct), 1, 1, std::move(version),
                                {update::Artifact{std::string(64, 'a'), 10}, update::Artifact{std::string(64, 'b'), 20}}};
    };
    const update::Manifest main_release = manifest("0.49.5");
    const devserver::ReleaseSignature damaged[] = {devserver::ReleaseSignature::Damaged};
    struct RingRow {
        const char* name;
        std::string document;
        const char* chosen;
    };
    // The ring counts only when its document verifies and is not older than the main release. A
    // damaged signature on 0.49.6 and a text that does not parse both leave 0.49.5 chosen instead
    // of ending in an error.
    const RingRow rings[] = {
        {"newer", *signer->host_update(manifest("0.49.6")), "0.49.6"},
        {"the same", *signer->host_update(manifest("0.49.5")), "0.49.5"},
        {"older", *signer->host_update(manifest("0.49.4")), "0.49.5"},
        {"newer but damaged", *signer->host_update(manifest("0.49.6"), damaged), "0.49.5"},
        {"not a document", "{", "0.49.5"},
    };
    for (const RingRow& row : rings) {
        const auto ring = ring_release(trusted, row.document, main_release);
        // An empty result means the main release stays. For "the same" both ways give 0.49.5, so
        // that row does not tell which of the two was taken.
        EXPECT_EQ(ring ? ring->version : main_release.version, row.chosen) << row.name;
    }

    const std::string feed = *signer->host_update(main_release);
    // A freshness record is tied to one feed by the SHA-256 of the feed's text. The time before
    // the expiry is set 600 seconds earlier, so an expiry of 1000 gives 400 and 1000.
    auto record = [&](std::string_view for_feed, std::int64_t expires) {
        const update::Freshness f{std::string(update::kFreshnessProduct), "0.49.5",
                                  hex::encode(crypto::sha256(for_feed)), expires - 600, expires};
        return *signer->declaration(update::ReleaseKind::Freshness, json::to_text(f));
    };
    // The verifier's own words for a record that is no declaration.
    const auto unreadable = update::open_freshness(trusted, "{}", {}, 0);
    // The alternative is checked first because std::get on another one would throw and hide the
    // reason.
    ASSERT_TRUE(std::holds_alternative<update::FreshnessCheck::Invalid>(unreadable.outcome));
    const std::string invalid = std::get<update::FreshnessCheck::Invalid>(unreadable.outcome).error.message();
    struct FreshRow {
        const char* name;
        std::string record;
        std::optional<std::string> message;
    };
    // All rows are judged at time 2000, so 5000 is still ahead and 1000 has passed. The record of
    // another feed has expired too, yet it gives no message: an expiry counts only for the feed
    // the record names.
    const FreshRow rows[] = {
        {"current", record(feed, 5000), std::nullopt},
        {"expired", record(feed, 1000),
         "Velmora Host: the update feed has not been renewed since 1000 (Unix time); updates may be withheld. Tell "
         "your IT provider."},
        {"of another feed", record("another feed", 1000), std::nullopt},
        {"not a record", "{}", "Velmora Host: the update feed's freshness record is invalid (" + invalid + ")"},
    };
    for (const FreshRow& row : rows) EXPECT_EQ(freshness_message(trusted, row.record, feed, 2000), row.message) << row.name;
}

TEST_F(ReleaseDownloadTest, AnAnswerLaterThanTheReadLimitGoesToTheNextOrigin) {
    const std::string path = "/downloads/updates/feed-freshness.json";
    devserver::ReleaseServing stalled;
    // The stall is thirty times the read limit set below, so the first origin cannot answer in
    // time, while the second one answers without a stall.
    stalled.stall = 3s;
    first_->releases().publish(path, std::vector<std::uint8_t>(10, 'A'), stalled);
    second_->releases().publish(path, std::vector<std::uint8_t>(20, 'B'));
    web_.read_limit = 100ms;
    EXPECT_EQ(download(path), "body of 20: BBBBBB");
    // With the stalled origin alone there is nowhere left to go, and its timeout becomes the
    // result.
    web_.origins.pop_back();
    EXPECT_EQ(download(path), "The update server did not answer in time");
}

// Takes the place of the pass's own waits. The asked length is ignored and 100 ms of real time go
// by, which keeps the tests short but still gives the Host process time to act between two looks.
asio::awaitable<void> short_pause(std::chrono::milliseconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs whole passes against an installed 0.49.4 while a server offers 0.49.5. Two signers are at
// work: signer() signs the program files, and release_signer_ signs the release documents that
// name them. A test changes storage, clock or `parts_`, runs pass() or settle(), and then looks at
// the files, the journal, the hold, the ledger and the log.
class UpdatePassTest : public test_support::InstalledHostUpdate {
protected:
    // The publisher and the release key are made once and shared by all tests of the suite, so no
    // test may change them.
    static void SetUpTestSuite() {
        notes_ = std::make_unique<test::TestPublisher>();
        auto signer = devserver::ReleaseSigner::generate();
        ASSERT_TRUE(signer) << signer.error().chain();
        release_signer_ = std::make_unique<devserver::ReleaseSigner>(std::move(*signer));
    }
    static void TearDownTestSuite() {
        notes_.reset();
        release_signer_.reset();
    }

    void SetUp() override {
        InstalledHostUpdate::SetUp();
        // A skip or a fatal failure in the base class leaves only the base's own SetUp. Without
        // this line the code below would go on with a fixture that is not set up.
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = testing::start_devserver(testing::with_hooks());
        auto c = updates::release_client();
        ASSERT_TRUE(c) << c.error().chain();
        web_.client = std::move(*c);
        web_.origins = {server_->origin()};
        const auto key = release_signer_->trusted_key();
        // The pass gets the same single origin in its release settings as in the web client, and
        // the suite's release signer as its only key.
        parts_.releases.origins = web_.origins;
        parts_.releases.keys = {{key.kind, std::string(key.key), std::string(key.id)}};
        parts_.installation = install_->folder();
        parts_.control = control_.get();
        // From here on `parts_` mostly holds pointers to members of the fixture. A test can swap
        // one of them for its own object, as the expired feed test does with the events.
        parts_.log = &log_;
        parts_.publisher = signer().check();
        parts_.clock = &clock_;
        parts_.pause = short_pause;
        parts_.blocking = async::blocking_pool(pool_);
        parts_.lock.file = install_->base() / "relocation.lock";
        parts_.web = &web_;
        parts_.events = &events_;

        // The release 0.49.5: both programs name themselves with the version they carry.
        const std::string service = std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-service";
        // The behaviour text goes in before the program is signed, so the signature covers it and
        // the installed file can be compared byte for byte with `release_service_`.
        release_service_ = with_behaviour(notes_->make("Velmora Host", {0, 49, 5, 0}, service).program,
                                          "version 0.49.5\nhealth on\n");
        release_status_ = notes_->make("Velmora Host", {0, 49, 5, 0}).program;
        // publish_release() asserts inside a helper, which ends only the helper; the macro turns
        // that into an end of SetUp as well.
        ASSERT_NO_FATAL_FAILURE(publish_release());
        // The running Host has written its record.
        for (int i = 0; i < 100 && !health(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(health());
    }

    // Signs through a file on disk, because the signature is written beside the program and read
    // back from there. The counter gives each call its own name, so equal bytes signed twice, as
    // for status and setup, do not meet in one file.
    devserver::SignedFile signed_file(const test::Bytes& bytes) {
        const fs::path path = files_ / ("signed-" + std::to_string(++made_));
        signer().write_signed(path, bytes);
        return {bytes, test::read_bytes(signature::signature_path(path))};
    }

    // With 0 the release is current: issued a minute ago and valid for a day. Any other value is
    // the expiry itself, with the issue 600 seconds before it, so 1000 gives a feed that ran out
    // long ago. The version and the programs are the same either way.
    void publish_release(std::int64_t expires_at = 0) {
        const auto now = static_cast<std::int64_t>(session::unix_now());
        devserver::HostRelease release;
        release.version = "0.49.5";
        release.service = signed_file(release_service_);
        release.status = signed_file(release_status_);
        release.setup = signed_file(release_status_);
        release.issued_at = expires_at ? expires_at - 600 : now - 60;
        release.expires_at = expires_at ? expires_at : now + 86400;
        auto files = release_signer_->host_release(release);
        ASSERT_TRUE(files) << files.error().chain();
        for (auto& f : *files) server_->releases().publish(f.path, std::move(f.bytes));
    }

    // pass() looks for a release and installs it; settle() is the tick that only finishes or
    // clears what an earlier run left. Both use `parts_` and the storage as they stand at the
    // call, so a test makes its changes first.
    Status pass() { return testing::run_async(check_and_install_update(context_.storage, parts_), 120s); }
    Status settle() { return testing::run_async(settle_update(context_.storage, parts_), 120s); }
    bool staged_next() const { return fs::exists(context_.updates / "Velmora-Service.next"); }
    // Writes the whole ledger anew: an earlier message or deferral is gone afterwards, not kept
    // beside the new mark.
    void set_high_water(std::string version) {
        ASSERT_TRUE(state::write_update_ledger(context_.storage, {std::move(version), "", std::nullopt}));
    }
    // The record the running Host would write, without the hold's nonce.
    void write_own_health() {
        // The process id is asked for at each call, because a restarted Host has another one and
        // the record has to name the process that runs now.
        const auto pid = supervisor_.query_status("VelmoraHost")->process_id;
        ASSERT_TRUE(state::write_update_health(context_.storage, {"0.49.4", pid, session::unix_now(), std::nullopt}));
    }

    static inline std::unique_ptr<test::TestPublisher> notes_;
    static inline std::unique_ptr<devserver::ReleaseSigner> release_signer_;
    asio::thread_pool pool_{1};
    std::unique_ptr<devserver::DevServer> server_;
    ReleaseWebClient web_;
    PassEvents events_;
    // Declared after the pool, the web client and the events it refers to, so it is destroyed
    // before them.
    PassParts parts_;
    test::TempDir files_;
    int made_ = 0;
    test::Bytes release_service_, release_status_;
};

TEST_F(UpdatePassTest, InstallsTheSignedReleaseThroughTheTransaction) {
    auto done = pass();
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == release_service_);
    EXPECT_TRUE(test::read_bytes(install_->folder() / "Velmora-Host") == release_status_);
    // The replaced programs are kept as the `.previous` files.
    EXPECT_TRUE(test::read_bytes(context_.updates / "Velmora-Service.previous") == old_service_);
    EXPECT_TRUE(test::read_bytes(context_.updates / "Velmora-Host.previous") == old_status_);
    ASSERT_TRUE(journal());
    EXPECT_EQ(journal()->phase, TransactionPhase::Committed);
    EXPECT_EQ(journal()->previous_version, "0.49.4");
    EXPECT_FALSE(hold_exists());
    // The mark rises to the installed version, and from then on a release that is not above it is
    // left alone.
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->high_water, "0.49.5");
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update Committed: 0.49.5"});
    EXPECT_EQ(health()->version, "0.49.5");
    // The next pass finds nothing newer.
    log_.lines.clear();
    // The server still offers 0.49.5, which now equals both the installed version and the mark, so
    // this pass has nothing to do and logs nothing.
    ASSERT_TRUE(pass());
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(UpdatePassTest, AHighWaterMarkBlocksAReleaseNotAboveIt) {
    // The installed version is 0.49.4, so the offered 0.49.5 would be newer. Only the mark stops
    // it, when it is equal as well as when it is higher. Being blocked is a normal end: the pass
    // succeeds and stays silent.
    for (const char* mark : {"0.49.5", "0.49.6"}) {
        ASSERT_NO_FATAL_FAILURE(set_high_water(mark));
        auto done = pass();
        ASSERT_TRUE(done) << mark << ": " << done.error().chain();
        EXPECT_FALSE(staged_next()) << mark;
        EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_) << mark;
        EXPECT_TRUE(log_.lines.empty()) << mark;
    }
}

TEST_F(UpdatePassTest, AnExpiredFeedIsToldAtMostOnceADay) {
    ASSERT_NO_FATAL_FAILURE(publish_release(1000));
    // The mark equals the offered version, so these passes install nothing and the log holds only
    // the feed's message.
    ASSERT_NO_FATAL_FAILURE(set_high_water("0.49.5"));
    const std::string told =
        "Velmora Host: the update feed has not been renewed since 1000 (Unix time); updates may be withheld. Tell "
        "your IT provider.";
    ASSERT_TRUE(pass());
    clock_.steady.advance(3600s);
    ASSERT_TRUE(pass());
    EXPECT_EQ(log_.lines, std::vector<std::string>{told});
    // Together with the hour above this makes exactly 86400 seconds since the first telling, and
    // that is already enough for the second one.
    clock_.steady.advance(86400s - 3600s);
    ASSERT_TRUE(pass());
    EXPECT_EQ(log_.lines, (std::vector<std::string>{told, told}));
    // A restarted service tells it again at once.
    PassEvents restarted;
    parts_.events = &restarted;
    ASSERT_TRUE(pass());
    EXPECT_EQ(log_.lines.size(), 3u);
    // The record only informs: the release was still judged (and found not newer).
    EXPECT_FALSE(staged_next());
}

TEST_F(UpdatePassTest, APendingPowerJobMakesThePassWait) {
    // The job lies an hour ahead. A newer release is on offer, but the pass ends well before
    // staging anything and without a log line.
    ASSERT_TRUE(state::write_power_job(context_.storage, {"job-1", session::unix_now() + 3600}));
    ASSERT_TRUE(pass());
    EXPECT_FALSE(staged_next());
    EXPECT_TRUE(log_.lines.empty());
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
}

TEST_F(UpdatePassTest, AnUndeletablePowerJobRecordIsToldOnceADay) {
    // A folder in the record's place: unreadable as a record and refused by the removal.
    const fs::path record = context_.storage.dir / "power-job.dpapi";
    // The inner folder matters: an empty folder could simply be removed, and then the pass would
    // go on.
    fs::create_directories(record / "inside");
    ASSERT_TRUE(pass());
    clock_.steady.advance(3600s);
    ASSERT_TRUE(pass());
    EXPECT_FALSE(staged_next());
    ASSERT_EQ(log_.lines.size(), 1u);
    // The same removal is made here to get the system's own error text. It has to fail as it did
    // in the pass, or there would be no error to build the expected line from.
    const auto removal = state::remove_state_file(context_.storage, state::kPowerJobFile);
    ASSERT_FALSE(removal);
    const std::string told = "Velmora Host: the unreadable power job record could not be removed (" +
                             removal.error().chain() + "); automatic updates wait until it is.";
    EXPECT_EQ(log_.lines[0], told);
    // This pass is 90000 seconds after the first telling. The one at 3600 seconds logged nothing,
    // as the single line above shows.
    clock_.steady.advance(86400s);
    ASSERT_TRUE(pass());
    EXPECT_EQ(log_.lines, (std::vector<std::string>{told, told}));
}

TEST_F(UpdatePassTest, ABusyStatusProgramDefers) {
    // The installed status program now runs.
    signer().write_signed(install_->folder() / "Velmora-Host", test::read_bytes("/bin/sleep"));
    test::RunningProgram status_app(install_->folder() / "Velmora-Host");
    ASSERT_TRUE(status_app.running());
    // The moment of the deferral lies somewhere inside the pass, so the test can only demand that
    // it is not earlier than this.
    const auto before = session::unix_now();
    ASSERT_TRUE(pass());
    EXPECT_EQ(log_.lines, std::vector<std::string>{
                              "Host automatic update to 0.49.5 deferred: the Host status app is running. It is updated "
                              "anyway 24 hours after the first deferral."});
    auto ledger = *state::read_update_ledger(context_.storage);
    // The outer read has succeeded by now; this checks that a ledger exists and that it holds a
    // deferral. The time kept there is what the 24 hours of the message run from.
    ASSERT_TRUE(ledger && ledger->deferred);
    EXPECT_EQ(ledger->deferred->version, "0.49.5");
    EXPECT_GE(ledger->deferred->since, before);
    // The deferral comes before the staging and the hold, so there is nothing to clean up after
    // it.
    EXPECT_FALSE(staged_next());
    EXPECT_FALSE(hold_exists());
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
}

TEST_F(UpdatePassTest, AnUnacknowledgedHoldLeavesNoHoldFile) {
    // A Host that writes no record of its own: the hold's waits write one without the nonce.
    install_->behave("health off\n");
    ASSERT_NO_FATAL_FAILURE(restart_host(2));
    ASSERT_NO_FATAL_FAILURE(write_own_health());
    // Each wait of the pass writes a fresh record from the right process instead of letting time
    // go by. The Host thus looks alive, and the missing nonce is the only thing that keeps the
    // hold from being acknowledged.
    parts_.pause = [this](std::chrono::milliseconds) -> asio::awaitable<void> {
        write_own_health();
        co_return;
    };
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kHoldNotAcknowledged);
    EXPECT_FALSE(hold_exists());
    // The new programs were staged before the hold was asked for and stay there. Without
    // `.previous` files and without a journal, the transaction itself had not begun.
    EXPECT_TRUE(test::read_bytes(context_.updates / "Velmora-Service.next") == release_service_);
    EXPECT_TRUE(test::read_bytes(context_.updates / "Velmora-Host.next") == release_status_);
    EXPECT_FALSE(fs::exists(context_.updates / "Velmora-Service.previous"));
    EXPECT_FALSE(fs::exists(context_.updates / "Velmora-Host.previous"));
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_FALSE(journal());
}

TEST_F(UpdatePassTest, AnUnfinishedUpdateIsRecoveredBeforeAnythingElse) {
    // The Host is stopped with the new files in place.
    ASSERT_NO_FATAL_FAILURE(crash_in_verifying());

    auto done = pass();
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_EQ(health()->version, "0.49.4");
    EXPECT_FALSE(hold_exists());
    // The rolled-back version is the high-water mark, so the same release is not tried again.
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update RolledBack: 0.49.5"});
}

TEST_F(UpdatePassTest, NoNewUpdateStartsWhileTheJournalIsNotFinal) {
    auto t = stage(new_service_);
    t.phase = TransactionPhase::Applying;
    // A schema that recovery does not accept makes the recovery itself fail, which leaves the
    // journal in Applying for the whole pass.
    t.manifest.schema = 2;
    ASSERT_TRUE(save_update_journal(context_, t));
    // stage() has put this file there. With it gone, finding none after the pass proves that no
    // new update was staged.
    fs::remove(context_.updates / "Velmora-Service.next");
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Update product or compatibility schema differs");
    EXPECT_EQ(journal()->phase, TransactionPhase::Applying);
    EXPECT_EQ(journal()->manifest.schema, 2u);
    // The hold still belongs to the journal in progress, so the failed pass leaves it in place.
    EXPECT_TRUE(hold_exists());
    EXPECT_FALSE(staged_next());
    EXPECT_TRUE(log_.lines.empty());
}

// While a hold exists an idle Host sends no heartbeat: one that no journal in progress holds
// goes at the next tick, also one a final journal's close left (that close is made again).
TEST_F(UpdatePassTest, AHoldLeftBehindGoesAtTheNextTick) {
    ASSERT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "9", false));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(hold_exists());
    EXPECT_TRUE(log_.lines.empty());

    // stage() also leaves a hold, as the assertion below confirms. The saved journal is final, but
    // the ledger has not been written, so the tick has to make the whole close: ledger, log line
    // and hold.
    auto t = stage(new_service_);
    t.phase = TransactionPhase::Committed;
    ASSERT_TRUE(save_update_journal(context_, t));
    ASSERT_TRUE(hold_exists());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(hold_exists());
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->high_water, "0.49.5");
    EXPECT_EQ(log_.lines, std::vector<std::string>{"Host automatic update Committed: 0.49.5"});
    // Nothing left: the next tick does nothing.
    ASSERT_TRUE(settle());
    EXPECT_EQ(log_.lines.size(), 1u);
    // A move in progress is the relocation's to settle.
    ASSERT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "10", false));
    // The same kind of hold without a journal went away in the first part of this test; the move
    // alone makes the tick leave it.
    parts_.move_in_progress = [] { return true; };
    ASSERT_TRUE(settle());
    EXPECT_TRUE(hold_exists());
}

// A transaction that ended while its journal could not be saved (a full disk) is written at the
// next tick: its journal in its final phase, its ledger, its hold gone; the Host is not stopped.
TEST_F(UpdatePassTest, AnEndLeftUnwrittenIsWrittenAtTheNextTick) {
    UnfinishedUpdate unfinished;
    parts_.unfinished = &unfinished;
    auto t = stage(new_service_);
    t.phase = TransactionPhase::Applying;
    ASSERT_TRUE(save_update_journal(context_, t));
    // Disk and memory now differ: the saved journal says Applying, while the kept transaction says
    // RolledBack. The tick has to take the kept one, since it tells how the update really ended.
    t.phase = TransactionPhase::RolledBack;
    unfinished.keep(t);
    const auto host = supervisor_.query_status("VelmoraHost")->process_id;
    ASSERT_TRUE(settle());
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_FALSE(hold_exists());
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->message, "RolledBack: 0.49.5");
    // An unchanged process id shows that the Host was neither stopped nor started again for this.
    EXPECT_EQ(supervisor_.query_status("VelmoraHost")->process_id, host);
    // Nothing is kept any more, so a later tick will not write the same end twice.
    EXPECT_FALSE(unfinished.take());
}

// The transaction's first save fails: nothing changed and nothing is in progress, so its hold
// goes with the pass.
TEST_F(UpdatePassTest, APassWhoseTransactionNeverStartedLeavesNoHold) {
    test::FaultyFiles files;
    // Only writes to names that begin with "update-journal" fail. The staging and the hold still
    // work, so the pass gets as far as the transaction's first save.
    files.refuse = [](test::FaultyFiles::Call call, const fs::path& path) {
        return call == test::FaultyFiles::Call::write && path.filename().string().starts_with("update-journal");
    };
    context_.storage.services.files = &files;
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Injected failure");
    EXPECT_FALSE(journal());
    EXPECT_FALSE(hold_exists());
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
}

// The journal can be saved once and then no more (a disk that fills): the update is rolled back
// all the same, the Host runs its old version and the pass drops its hold; the end is written at
// the next tick once there is room.
TEST_F(UpdatePassTest, APassWhoseJournalCannotBeSavedRollsBackDropsItsHoldAndTheTickWritesTheEnd) {
    UnfinishedUpdate unfinished;
    parts_.unfinished = &unfinished;
    test::FaultyFiles files;
    int journal_writes = 0;
    bool full = true;
    files.refuse = [&](test::FaultyFiles::Call call, const fs::path& path) {
        if (call != test::FaultyFiles::Call::write || !path.filename().string().starts_with("update-journal"))
            return false;
        // While the disk is full, the first journal write makes the count 1 and goes through; the
        // second makes it 2 and is refused, as are those after it. Once `full` is false, the count
        // no longer matters.
        return full && ++journal_writes > 1;
    };
    context_.storage.services.files = &files;
    auto done = pass();
    // The pass reports the failed save although the rollback itself worked, so an error here does
    // not mean that the new version is still in place.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Injected failure");
    EXPECT_FALSE(hold_exists());
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_EQ(health()->version, "0.49.4");
    EXPECT_EQ(supervisor_.query_status("VelmoraHost")->state, platform::ServiceState::running);
    // The one save that went through is the only phase on disk. The real end is known to
    // `unfinished` alone until the tick writes it.
    EXPECT_EQ(journal()->phase, TransactionPhase::Prepared);

    full = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->message, "RolledBack: 0.49.5");
    EXPECT_FALSE(unfinished.take());
}

// A crash left an update in its checks and the disk is full when the next pass recovers it: the
// old programs go back and the Host runs all the same, and the hold goes with the pass, though
// the journal still names the phase the crash left; the tick writes the end once there is room.
TEST_F(UpdatePassTest, ARecoveryWhoseJournalCannotBeSavedDropsItsHoldAndTheTickWritesTheEnd) {
    ASSERT_NO_FATAL_FAILURE(crash_in_verifying());
    // Written by hand after the crash, so that there is surely a hold for the pass to drop.
    ASSERT_TRUE(state::write_update_hold(context_.storage.services, context_.storage.dir, "9", false));
    UnfinishedUpdate unfinished;
    parts_.unfinished = &unfinished;
    test::FaultyFiles files;
    bool full = true;
    files.refuse = [&](test::FaultyFiles::Call call, const fs::path& path) {
        // Here no journal write goes through, not even the first, so the disk keeps the phase of
        // the crash through the whole recovery.
        return full && call == test::FaultyFiles::Call::write && path.filename().string().starts_with("update-journal");
    };
    context_.storage.services.files = &files;
    auto done = pass();
    ASSERT_FALSE(done);
    EXPECT_FALSE(hold_exists());
    EXPECT_TRUE(test::read_bytes(install_->program()) == old_service_);
    EXPECT_EQ(supervisor_.query_status("VelmoraHost")->state, platform::ServiceState::running);
    EXPECT_EQ(journal()->phase, TransactionPhase::Verifying);

    full = false;
    // The programs are already back, so the tick only has to bring the journal and the ledger in
    // line with them.
    ASSERT_TRUE(settle());
    EXPECT_EQ(journal()->phase, TransactionPhase::RolledBack);
    EXPECT_EQ((*state::read_update_ledger(context_.storage))->message, "RolledBack: 0.49.5");
    EXPECT_FALSE(hold_exists());
    EXPECT_FALSE(unfinished.take());
}

TEST_F(UpdatePassTest, TheSetupProgramIsStagedAndChecked) {
    const auto setup = signed_file(notes_->make("Velmora Host", {0, 49, 5, 0}).program);
    auto staged = stage_host_setup(context_.storage.services, setup.program, setup.signature, signer().check());
    ASSERT_TRUE(staged) << staged.error().chain();
    EXPECT_EQ(staged->filename(), "Velmora-Host-Setup.exe");
    EXPECT_TRUE(test::read_bytes(*staged) == setup.program);
    // This program is signed by the same signer as the accepted one, so its signature is good. It
    // is refused for the product name it carries.
    const auto other = signed_file(notes_->make("Velmora Viewer", {0, 49, 5, 0}).program);
    auto refused = stage_host_setup(context_.storage.services, other.program, other.signature, signer().check());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Expected Velmora Host, but the signed program is Velmora Viewer");
}

}  // namespace
}  // namespace velmora::maintenance
