// Admission and consent of the in-process Host: the decision table (reuse, hand-over, code
// consent, consentRequired and mode against asked or not, the mask and the detail), and the
// whole admission against the development server's session events: an answer narrower than
// the request, no answer in 90 s, a failed consent record, a refused grant (its used-grant
// record already written), a request without an id, a hand-over and the end of run-once
// support.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/runtime/runtime_thread.hpp"
#include "engine/core/base64.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/json/json.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "engine/session/clock.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "support/devserver.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

#include "tests/desktop/pellwin/recorded_app.hpp"

namespace velmora::desktop::pellwin {
namespace {

using namespace std::chrono_literals;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

using Events = test::RecordedApp;

// Fills just the fields the decision and its detail text are tested with. The fixture's grant()
// adds the identities, keys and times an admission checks.
security::Grant base_grant(std::string session_id, std::uint32_t permissions) {
    security::Grant g;
    g.session_id = std::move(session_id);
    g.permissions = permissions;
    g.technician_name = "Ana";
    g.reason = "Printer";
    return g;
}

TEST(ConsentDecision, TheTable) {
    struct Row {
        // The rows are filled by position, so these five flags must stay in the order of the
        // columns; pellwin marks run-once support.
        bool reuse, handed_over, code_consent, consent_required, pellwin;
        bool ask;
        std::uint32_t mask;
    };
    // Requested 7; what carries over (the previous or the handed-over session's consent) is 3.
    const Row rows[] = {
        {true, false, false, true, true, false, 3},    // a reuse never asks and never widens
        {true, false, true, true, false, false, 3},
        {false, true, false, true, true, false, 3},    // a hand-over carries the consented mask only
        {false, true, false, false, false, false, 3},
        {false, false, true, true, true, false, 7},    // consent given with the code
        {false, false, true, false, false, false, 7},
        {false, false, false, false, false, false, 7}, // host mode, no consent required
        {false, false, false, false, true, true, 0},   // run-once support always asks otherwise
        {false, false, false, true, false, true, 0},
        {false, false, false, true, true, true, 0},
    };
    for (const Row& r : rows) {
        security::Grant g = base_grant("s1", 7);
        g.code_consent = r.code_consent;
        g.consent_required = r.consent_required;
        // The 3 is the mask that carries over and 7 is the requested one. A row ending in 3
        // therefore used the earlier consent, and one ending in 7 took the grant as it stands.
        const ConsentDecision d = decide_consent(r.reuse, r.handed_over, 3, g, r.pellwin);
        EXPECT_EQ(d.ask, r.ask) << r.reuse << r.handed_over << r.code_consent << r.consent_required << r.pellwin;
        // While a question is still to be asked the mask is not settled, so the 0 in those rows is
        // a filler and is not compared.
        if (!r.ask) {
            EXPECT_EQ(d.permissions, r.mask) << r.reuse << r.handed_over << r.code_consent << r.pellwin;
        }
    }
    security::Grant g = base_grant("s2", 7);
    g.resume_of = "s1";
    EXPECT_EQ(consent_detail(true, std::nullopt, g, 3),
              "Resumed after the connection dropped; the consent given for session s1 carries over (permissions 3)");
    // A grant without resume_of still gives a text; the session's name is simply empty, which
    // leaves the two spaces in a row.
    EXPECT_EQ(consent_detail(true, std::nullopt, base_grant("s2", 7), 3),
              "Resumed after the connection dropped; the consent given for session  carries over (permissions 3)");
    // This grant still has resume_of set. With reuse false, the name of the person handing over
    // decides the text.
    EXPECT_EQ(consent_detail(false, std::string("Bo"), g, 3),
              "Handed over by Bo; the consent given for that session carries over (permissions 3)");
    EXPECT_EQ(consent_detail(false, std::nullopt, g, 17), "Allowed permissions: 17");
}

// Runs the real admission coroutine on a runtime thread against a development server, with a
// virtual clock, keys in memory and an app that records its events. Session starts are collected
// in started_ instead of being carried out, so a test reads its outcome from four places: the
// returned status, the recorded app events, the server's posted events and the state left in run_.
class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        host_.runtime = &rt_;
        host_.executor = thread_.executor();
        host_.api = runtime::https_transport();
        host_.blocking = async::blocking_pool(pool_);
        host_.clock = &clock_;
        host_.keys = &keys_;
        host_.app = events_;
        services_.host = &host_;
        services_.events.log = &log_;
        services_.events.api = host_.api;
        services_.events.blocking = host_.blocking;
        services_.hub = std::make_shared<chat::Hub>();
        // Each wait of the question passes after a moment, so an answer from the test's thread
        // arrives within the 90 s of virtual time.
        services_.sleep = [this](retry::Duration wait) -> boost::asio::awaitable<void> {
            // The virtual clock jumps by the full wait while the real timer below takes only
            // real_wait_. The clock moves first, so the coroutine already sees the later time when
            // it resumes. real_wait_ is read on each call, so a test can still change it after
            // SetUp.
            clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, real_wait_);
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        services_.start_session = [this](SessionStart start, CurrentSession session) {
            // Keeps what would have been started. The current session passed along is dropped
            // here; the tests read run_.current instead.
            started_.push_back(std::move(start));
            (void)session;
        };
        config_.server = server_->origin();
        config_.tenant_id = std::string(kTenantId);
        config_.client_id = "client-1";
        config_.host_id = std::string(kHostId);
        config_.public_key = host_key_;
        config_.credential = SecretBytes(kHostSecret);
        // The host trusts the key of the same signer that entry() seals its grants with, so a
        // refusal in these tests comes from a grant's content and not from its signature.
        config_.issuer = server_->signer().issuer_key();
        policy_.version = 1;
        policy_.tenant_id = std::string(kTenantId);
        policy_.client_id = "client-1";
        policy_.host_id = std::string(kHostId);
        // 0x7F is 127, so the policy itself also covers the request for 65 (64 + 1) further down;
        // that one is refused for what the host supports.
        policy_.permissions = 0x7F;
        policy_.mode = "AskFirst";
        policy_.revision = 3;
        policy_.expires_at = session::unix_now(clock_) + 3600;
    }
    void TearDown() override {
        // The runtime thread stops before the pool is joined, because its coroutines hand their
        // blocking work to the pool. The join then waits for work already handed over, while the
        // members it uses still exist.
        thread_.stop();
        pool_.join();
    }
    security::Grant grant(std::string session_id, std::uint32_t permissions) {
        security::Grant g = base_grant(std::move(session_id), permissions);
        g.version = 1;
        g.tenant_id = config_.tenant_id;
        g.client_id = config_.client_id;
        g.host_id = config_.host_id;
        g.host_key = host_key_;
        g.technician_id = "tech-1";
        // Thirty-two bytes of 7 are the technician's own viewer key in all these tests; the
        // consent records below repeat it so that a resume matches.
        g.viewer_key = base64::encode(std::vector<std::uint8_t>(32, 7));
        // Consent is required by default, so a session that starts without a question proves that
        // an earlier consent was carried over.
        g.consent_required = true;
        g.issued_at = session::unix_now(clock_);
        // Two minutes of life leave room for the 90 virtual seconds an unanswered question takes.
        g.expires_at = g.issued_at + 120;
        // Copies the policy's revision at the time of the call, so the grant refers to the policy
        // in force.
        g.policy_version = policy_.revision;
        return g;
    }
    json::Value entry(const security::Grant& g, bool with_id = true) {
        // The grant is sealed from its present content. A test must therefore make its changes to
        // the grant before it calls entry().
        json::Object e{{"state", "pending"}, {"grant", *server_->signer().envelope(json::to_text(g))}};
        if (with_id) e.emplace("id", g.session_id);
        return e;
    }
    // One admission, with the person answering `answer` once the question is open (none: never).
    std::optional<Status> admit(const json::Value& request, std::optional<std::uint32_t> answer = std::nullopt,
                                std::function<void()> during_question = nullptr) {
        // What comes back has three meanings. Nothing means the host carries on, whether the
        // session started or was refused; a success means the run ends normally, as after a
        // decline in run-once support; a failure means it ends with that error text.
        std::promise<std::optional<Status>> done;
        auto result = done.get_future();
        boost::asio::co_spawn(thread_.executor(), admit_session(services_, run_, request, policy_),
                              [&](std::exception_ptr e, std::optional<Status> s) {
                                  // An exception that leaves the coroutine becomes a failed
                                  // status, so the test fails on its comparison instead of waiting
                                  // for a result that never comes. The handler refers to the local
                                  // promise, which holds because result.get() at the end blocks
                                  // until the promise is set.
                                  done.set_value(e ? std::optional<Status>(fail("escaped")) : std::move(s));
                              });
        if (answer || during_question) {
            const std::string* id = request.find("id") ? request.find("id")->as_string() : nullptr;
            // Looks about once a millisecond, 20000 times at most, for the question to open. It
            // gives up early when the admission has already finished, as it does when a grant is
            // refused before anyone is asked.
            for (int i = 0; i < 20000; ++i) {
                if (result.wait_for(0s) == std::future_status::ready) break;
                // The table's lock is a temporary that is gone once the condition is evaluated.
                // That lets answer_consent take it again in the body without blocking on itself.
                if (id && rt_.pending_consents.lock()->contains(*id)) {
                    if (during_question) during_question();
                    if (answer) answer_consent(*id, *answer);
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
        return result.get();
    }
    // As the `consent` command answers.
    bool answer_consent(const std::string& id, std::uint32_t mask) {
        // The slot is taken out of the table under the table's lock, and that lock is released
        // before the slot's own is taken, so the two are not held together.
        std::shared_ptr<runtime::ConsentSlot> slot;
        {
            auto table = rt_.pending_consents.lock();
            auto it = table->find(id);
            if (it == table->end()) return false;
            // The table holds the slot weakly. If the admission has let go of it, this gives null
            // and the answer is reported as too late.
            slot = it->second.lock();
            // Removing the entry makes an answer final: a second one for the same id finds nothing
            // and returns false.
            table->erase(it);
        }
        if (!slot) return false;
        std::lock_guard lock(slot->mutex);
        // A mask of 0 is how a decline is expressed.
        slot->permissions = mask;
        return true;
    }
    std::vector<devserver::HostEvent> posted() {
        // A host the server has no records for gives an empty list, so tests can count events
        // without a special case.
        auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
        return records ? records->events : std::vector<devserver::HostEvent>{};
    }
    std::vector<std::string> types() {
        std::lock_guard lock(events_->mutex);
        return events_->kinds;
    }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    velmora::test::TempDir home_;
    velmora::test::MemoryKeyStore keys_;
    platform::FileEventLog log_{home_ / "events.log"};
    // Starts at the present time cut to whole seconds and moves when the sleep above advances it,
    // so a test can compare a stored time with unix_now plus 240 exactly.
    ManualClock clock_{std::chrono::system_clock::time_point(
        std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())))};
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    HostServices host_;
    AdmissionServices services_;
    security::HostConfig config_;
    security::Policy policy_;
    // Must stand before run_, whose initialiser builds the replay guard from it; members are
    // initialised in the order they are declared.
    std::string host_key_ = base64::encode(std::vector<std::uint8_t>(32, 9));
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    async::CancellationToken stop_;
    std::chrono::milliseconds real_wait_{2};
    // Built before SetUp has filled config_, which is why the replay guard gets its identities
    // spelled out and why each test assigns run_.config once its own changes to config_ are made.
    HostRun run_{config_, events_, stop_, {}, grants::ReplayGuard(std::string(kTenantId), std::string(kHostId), "client-1", host_key_),
                 std::nullopt, nullptr, std::nullopt};
    std::vector<SessionStart> started_;
};

TEST_F(Admission, AnAnswerNarrowerThanTheRequestRunsWithIt) {
    run_.config = config_;
    // Seven is asked for and the person allows 3. The narrower mask must then appear in the
    // started session, the granted event, the posted detail and run_.current.
    ASSERT_EQ(admit(entry(grant("s1", 7)), 3u), std::nullopt);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].permissions, 3u);
    EXPECT_EQ(started_[0].session_id, "s1");
    EXPECT_EQ(started_[0].window.size, (std::pair{800, 600}));
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent", "granted"}));
    const auto all = events_->all();
    // The comma in the searched text keeps a longer number that begins with 3 from matching.
    EXPECT_NE(all[2].find("\"permissions\":3,"), std::string::npos) << all[2];
    EXPECT_NE(all[2].find("\"resumed\":false"), std::string::npos) << all[2];
    EXPECT_NE(all[0].find("\"handedOverBy\":null"), std::string::npos) << all[0];
    EXPECT_NE(all[0].find("\"organisation\":\"Caldrith\""), std::string::npos) << all[0];
    EXPECT_EQ(events_->window_moves(), (std::vector<std::string>{"forward", "released", "compact"}));
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "consent.accepted");
    EXPECT_EQ(events[0].detail, "Allowed permissions: 3");
    // An answered question leaves no entry behind in the table of open ones.
    EXPECT_TRUE(rt_.pending_consents.lock()->empty());
    ASSERT_TRUE(run_.current);
    EXPECT_EQ(run_.current->id, "s1");
    EXPECT_EQ(run_.current->permissions, 3u);
    // The session got a fresh lock and watcher channel.
    EXPECT_TRUE(run_.session_lock);
    EXPECT_TRUE(run_.watcher_slot->lock()->has_value());
}

TEST_F(Admission, NinetySecondsWithoutAnAnswerEndRunOnceSupportWithTheExpiredText) {
    config_.pellwin = true;
    run_.config = config_;
    // No real pause between the virtual waits, so the 90 seconds pass as fast as the coroutine can
    // run.
    real_wait_ = 0ms;
    auto result = admit(entry(grant("s1", 7)));
    ASSERT_TRUE(result);
    // The outer optional is set, so the run is over, and the status inside is a failure that
    // carries the text shown to the person.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), kConsentUnanswered);
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent", "consentExpired"}));
    EXPECT_TRUE(started_.empty());
    // The question has closed, so a late answer finds no slot to write to.
    EXPECT_FALSE(answer_consent("s1", 1));  // "Consent request expired"
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "consent.denied");
    EXPECT_EQ(events[0].detail, "User declined or consent timed out");
    // The clock has moved on during the question, so the 240 seconds count from its end and not
    // from the arrival of the request. They also outlast the 120 seconds the grant was issued for.
    EXPECT_EQ(run_.refused.at("s1"), session::unix_now(clock_) + 240);
}

TEST_F(Admission, ADeclineEndsRunOnceSupportWithSuccessAndAStopDuringTheQuestionAsksNoMore) {
    config_.pellwin = true;
    run_.config = config_;
    auto result = admit(entry(grant("s1", 7)), 0u);
    ASSERT_TRUE(result);
    // Saying no is a normal end: the status is a success, in contrast to the unanswered question
    // above.
    EXPECT_TRUE(*result);
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent"}));

    // The fixture is used for a second admission, so the first one's events are cleared before the
    // next comparison.
    events_->seen.clear();
    events_->kinds.clear();
    // Cancels the run while the question is open and gives no answer. The run's copy of the token
    // sees the cancel, and the admission ends with success.
    result = admit(entry(grant("s2", 7)), std::nullopt, [&] { stop_.cancel(); });
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent"}));  // no consentExpired after a stop
    EXPECT_TRUE(started_.empty());
}

TEST_F(Admission, AFailedConsentRecordStartsNothingAndRefusesTheIdForAWhile) {
    run_.config = config_;
    const std::string path = "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/s1/events";
    // Makes the server answer 500 to the post that records the consent for s1; the person has
    // agreed, but the session may not start without that record.
    ASSERT_TRUE(server_->script_answers("POST", path, {devserver::ScriptedAnswer{500, "{}", {}, {}, {}}}));
    ASSERT_EQ(admit(entry(grant("s1", 7)), 1u), std::nullopt);
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(run_.current);
    const auto all = events_->all();
    ASSERT_FALSE(all.empty());
    // In host mode the failure reaches the app as an ended event, since the run itself goes on and
    // returns nothing.
    EXPECT_EQ(all.back(), "{\"message\":\"Support could not start because the session could not be recorded: Host server returned 500 "
                          "Internal Server Error\",\"sessionId\":\"s1\",\"type\":\"ended\"}");
    EXPECT_EQ(run_.refused.at("s1"), session::unix_now(clock_) + 240);
}

TEST_F(Admission, AFailedConsentRecordEndsRunOnceSupportWithItsText) {
    config_.pellwin = true;
    run_.config = config_;
    const std::string path = "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/s1/events";
    ASSERT_TRUE(server_->script_answers("POST", path, {devserver::ScriptedAnswer{500, "{}", {}, {}, {}}}));
    auto result = admit(entry(grant("s1", 7)), 1u);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "Support could not start because the session could not be recorded: Host server "
                                         "returned 500 Internal Server Error");
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(run_.current);
    // The loop's end says it; no "ended" of its own.
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent"}));
    EXPECT_EQ(run_.refused.at("s1"), session::unix_now(clock_) + 240);
}

// A consent that cannot be recorded, because the PC's event log refuses its line or the server
// its post, starts nothing and is followed by no other event: the event log's failure posts
// nothing at all, and no refusal goes after either failure, in run-once support and host mode.
TEST_F(Admission, AConsentThatCannotBeRecordedStartsNothingAndPostsNothingMore) {
    // The directory of this socket is not created, so writing a line to the journal fails and the
    // error names the path.
    platform::JournalEventLog no_journal((home_ / "no-journal" / "socket").string());
    const std::string journal_error =
        "Could not write the audit event to the system journal at " + (home_ / "no-journal" / "socket").string();
    struct Case {
        const char* name;
        bool journal_gone;  // else the server answers the consent's post with 500
        bool pellwin;
        // The cases share one fixture, with its replay guard, refusal list and server records, so
        // each needs a session id of its own.
        const char* id;
    };
    const Case cases[] = {
        {"event log refuses, run-once support", true, true, "s1"},
        {"event log refuses, host mode", true, false, "s2"},
        {"server refuses, run-once support", false, true, "s3"},
        {"server refuses, host mode", false, false, "s4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two logs are different types, and the conditional needs one common pointer type; the
        // cast to the base class supplies it.
        services_.events.log = c.journal_gone ? static_cast<audit::EventLog*>(&no_journal) : &log_;
        config_.pellwin = c.pellwin;
        run_.config = config_;
        const std::string id = c.id;
        if (!c.journal_gone) {
            const std::string path = "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/" + id + "/events";
            ASSERT_TRUE(server_->script_answers("POST", path, {devserver::ScriptedAnswer{500, "{}", {}, {}, {}}}));
        }
        events_->clear();
        auto result = admit(entry(grant(id, 7)), 1u);
        const std::string reason = "Support could not start because the session could not be recorded: " +
                                   (c.journal_gone ? journal_error : std::string("Host server returned 500 Internal Server Error"));
        if (c.pellwin) {
            ASSERT_TRUE(result && !*result);
            EXPECT_EQ(result->error().message(), reason);
            EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent"}));
        } else {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "consent", "ended"}));
        }
        EXPECT_TRUE(started_.empty());
        // Holds for both kinds of failure: the scripted 500 does not store the consent either, so
        // the server has no event at all under this id.
        for (const auto& e : posted()) EXPECT_NE(e.session, id) << e.kind << ": " << e.detail;
        if (!c.journal_gone) {
            // When the server refused, the PC's own log was working, so it is searched as well:
            // the failure must not be written there as a denial by the person.
            EXPECT_EQ(velmora::test::read_text_file(home_ / "events.log").find("session=" + id + " event=consent.denied"),
                      std::string::npos);
        }
        EXPECT_EQ(run_.refused.at(id), session::unix_now(clock_) + 240);
    }
}

TEST_F(Admission, AGrantAskingForMoreThanThisHostSupportsIsRefusedAfterItsRecord) {
    run_.config = config_;
    // Gives the run a file for its used grants, so the test can read back what the admission
    // stored.
    run_.used_grants = home_ / "grants.dpapi";
    // No answer is supplied because none is needed: 65 is refused before a question opens, and the
    // app sees rejected without a connecting before it.
    ASSERT_EQ(admit(entry(grant("s1", 65))), std::nullopt);
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(events_->all(),
              (std::vector<std::string>{
                  R"({"message":"A support request was rejected: This host does not support all requested capabilities","type":"rejected"})"}));
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Host rejected the session grant: This host does not support all requested capabilities");
    // The grant is used up: it stands in the sealed record.
    auto sealed = read_whole_file(*run_.used_grants);
    ASSERT_TRUE(sealed);
    // The file is sealed, so it is opened with the fixture's key store before its record can be
    // parsed.
    auto plain = secure_store::unprotect(keys_, sealed->span());
    ASSERT_TRUE(plain);
    auto record = grants::parse_replay_record(plain->view());
    ASSERT_TRUE(record);
    // The refused grant is listed as used, so it cannot be presented a second time even though no
    // session came of it.
    ASSERT_EQ(record->used.size(), 1u);
    EXPECT_EQ(record->used[0].session_id, "s1");
}

TEST_F(Admission, ARefusedRequestWithoutAnIdIsRememberedByItsGrantsSession) {
    run_.config = config_;
    security::Grant g = grant("s1", 7);
    // The host key is changed before the grant is sealed. The envelope therefore opens, and it is
    // the content that names another host.
    g.host_key = "another";
    const json::Value request = entry(g, false);
    ASSERT_EQ(admit(request), std::nullopt);
    EXPECT_TRUE(posted().empty());  // nothing to post it under
    EXPECT_EQ(types(), (std::vector<std::string>{"rejected"}));
    // Without an id in the request, the key for the refusal list comes from the session named
    // inside the opened grant.
    EXPECT_EQ(refusal_key(request, config_.issuer), "s1");
    EXPECT_TRUE(run_.refused.contains("s1"));
    // Nor is one whose grant cannot even be opened taken again at once.
    const json::Value bare = json::Object{{"state", "pending"}};
    ASSERT_EQ(admit(bare), std::nullopt);
    // With no grant to open, the request's whole text serves as the key, so the same request is
    // recognised when it comes again.
    EXPECT_TRUE(run_.refused.contains(json::to_text(bare)));
}

TEST_F(Admission, AHandOverCarriesTheConsentedMaskOnly) {
    run_.config = config_;
    // A session that dropped, can still be continued for 300 seconds and had consent for 3. The
    // new grant asks for 7 and names it in handoff_of, and runs with 3.
    run_.dropped = DroppedSession{"s0", session::unix_now(clock_) + 300, true, 3};
    security::Grant g = grant("s1", 7);
    g.handoff_of = "s0";
    g.handed_over_by = "Bo";
    ASSERT_EQ(admit(entry(g)), std::nullopt);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].permissions, 3u);
    // There is no consent event between the two, so the person was not asked again.
    EXPECT_EQ(types(), (std::vector<std::string>{"connecting", "granted"}));
    EXPECT_NE(events_->all()[0].find("\"handedOverBy\":\"Bo\""), std::string::npos);
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Handed over by Bo; the consent given for that session carries over (permissions 3)");
    // The dropped session is used up by the hand-over and cannot be continued a second time.
    EXPECT_FALSE(run_.dropped);
}

TEST_F(Admission, AfterTheFirstSessionRunOnceSupportTakesNoOtherOne) {
    config_.pellwin = true;
    run_.config = config_;
    run_.dropped = DroppedSession{"s0", session::unix_now(clock_) + 30, false, 3};
    security::Grant g = grant("s1", 7);
    g.handoff_of = "s0";  // not resumable: no hand-over
    // The refusal returns nothing, so the run is not ended by it. The app is not told either; the
    // reason goes to the server's events.
    ASSERT_EQ(admit(entry(g)), std::nullopt);
    EXPECT_TRUE(events_->all().empty());
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Pellwin has ended; get a new code");
    EXPECT_TRUE(run_.refused.contains("s1"));
}

TEST_F(Admission, AReconnectWithinTheReuseWindowStartsWithoutAsking) {
    run_.config = config_;
    // The consent was given to the same technician and viewer key 10 seconds ago for mask 3. The
    // new grant asks for 3 as well, so it matches on every point and is no wider.
    run_.last_consent = ConsentRecord{"s0", "tech-1", base64::encode(std::vector<std::uint8_t>(32, 7)), session::unix_now(clock_) - 10, 3};
    security::Grant g = grant("s1", 3);
    g.resume_of = "s0";
    ASSERT_EQ(admit(entry(g)), std::nullopt);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].permissions, 3u);
    EXPECT_NE(events_->all().back().find("\"resumed\":true"), std::string::npos);
    EXPECT_EQ(posted()[0].detail, "Resumed after the connection dropped; the consent given for session s0 carries over (permissions 3)");
    // The consent is spent by the resume, so it cannot carry over to another session.
    EXPECT_FALSE(run_.last_consent);
}

// After a run-once session dropped, a grant that does not continue it is refused and spends
// nothing: the technician's own resume after it still starts without asking.
TEST_F(Admission, AForeignGrantBeforeTheResumeLeavesTheConsentForIt) {
    config_.pellwin = true;
    run_.config = config_;
    const std::string own_key = base64::encode(std::vector<std::uint8_t>(32, 7));
    // Each change breaks one condition of a resume: the viewer key, the technician, the mask (7
    // where 3 was allowed) or the reference to the dropped session.
    struct Case {
        const char* name;
        std::function<void(security::Grant&)> change;
    } cases[] = {
        {"a second Viewer of the technician", [](security::Grant& g) { g.viewer_key = base64::encode(std::vector<std::uint8_t>(32, 8)); }},
        {"another technician", [](security::Grant& g) { g.technician_id = "tech-2"; }},
        {"a wider resume", [](security::Grant& g) { g.permissions = 7; }},
        {"a new session", [](security::Grant& g) { g.resume_of.reset(); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name in each round keeps the sessions of one case apart from those that the
        // shared server and replay guard already know.
        const std::string dropped = "s0-" + std::to_string(round);
        // Both records are set anew in each round, because the successful resume at the end of the
        // round before has used them up.
        run_.last_consent = ConsentRecord{dropped, "tech-1", own_key, session::unix_now(clock_) - 10, 3};
        run_.dropped = DroppedSession{dropped, session::unix_now(clock_) + 300, true, 3};
        // Events and starts pile up over the rounds, so the checks compare with the counts taken
        // here.
        const std::size_t events_before = posted().size(), started_before = started_.size();

        security::Grant foreign = grant("foreign-" + std::to_string(round), 3);
        foreign.resume_of = dropped;
        // Runs after resume_of is set, since the last case works by removing it again.
        c.change(foreign);
        ASSERT_EQ(admit(entry(foreign)), std::nullopt);
        EXPECT_EQ(started_.size(), started_before);
        // The heart of the test: after the refusal, both the consent and the dropped session are
        // still there for the rightful resume.
        ASSERT_TRUE(run_.last_consent);
        EXPECT_EQ(run_.last_consent->session_id, dropped);
        ASSERT_TRUE(run_.dropped);
        EXPECT_EQ(run_.dropped->id, dropped);
        auto events = posted();
        ASSERT_EQ(events.size(), events_before + 1);
        EXPECT_EQ(events.back().session, foreign.session_id);
        EXPECT_EQ(events.back().detail, "Pellwin has ended; get a new code");

        security::Grant own = grant("own-" + std::to_string(round), 3);
        own.resume_of = dropped;
        // No answer is supplied. If the foreign grant had spent the consent, this admission could
        // not start the session.
        ASSERT_EQ(admit(entry(own)), std::nullopt);
        ASSERT_EQ(started_.size(), started_before + 1);
        EXPECT_EQ(started_.back().session_id, own.session_id);
        EXPECT_EQ(started_.back().permissions, 3u);
        events = posted();
        ASSERT_EQ(events.size(), events_before + 2);
        // One event for the refusal and one for the resume, in that order, with the accepted
        // consent last.
        EXPECT_EQ(events.back().kind, "consent.accepted");
        EXPECT_EQ(events.back().detail, "Resumed after the connection dropped; the consent given for session " + dropped +
                                            " carries over (permissions 3)");
        EXPECT_FALSE(run_.last_consent);
        EXPECT_FALSE(run_.dropped);
        ++round;
    }
}

}  // namespace
}  // namespace velmora::desktop::pellwin
