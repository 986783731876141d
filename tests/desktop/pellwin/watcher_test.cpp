// Watchers of the in-process Host against the development server's session events: the grant
// check of a watcher entry, two questions open at once keeping the technician's input held
// until the second closes, the input hold lowered after a failed release, a lock that cannot be
// taken in time, four grants queued and the fifth refused, and the Host's stop during a
// question.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/pellwin/in_process_host.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/host/fake_desktop.hpp"
#include "platform/journal/file_event_log.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"

#include "tests/desktop/pellwin/recorded_app.hpp"

namespace velmora::desktop::pellwin {
namespace {

using namespace std::chrono_literals;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

using Events = test::RecordedApp;

// Runs watcher tasks on the runtime's thread against the server, with the test in the part of the
// person at the PC. A test starts a task, waits with wait_asked until its question is open,
// replies with answer, and waits for the task's future. The outcome is then read in three places:
// the server's session events, the app's events and the input hold in lock_, which belongs to the
// runtime's thread.
class Watchers : public ::testing::Test {
protected:
    void SetUp() override {
        host_.runtime = &rt_;
        host_.executor = thread_.executor();
        host_.clock = &clock_;
        services_.host = &host_;
        services_.events.log = &log_;
        services_.events.api = runtime::https_transport();
        services_.events.blocking = async::blocking_pool(pool_);
        // Any wait the watcher asks for takes 2 ms of real time, so an answer is noticed quickly
        // and the runtime's thread stays free for other tasks in between.
        services_.sleep = [](retry::Duration) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        config_.server = server_->origin();
        config_.tenant_id = std::string(kTenantId);
        config_.client_id = "client-1";
        config_.host_id = std::string(kHostId);
        config_.public_key = "host-key";
        config_.credential = SecretBytes(kHostSecret);
        config_.issuer = server_->signer().issuer_key();
        // Made here because it needs the executor of the runtime's thread. All requests of a test
        // share this one lock, as watchers of the same session do.
        lock_ = std::make_shared<SessionLock>(thread_.executor());
    }
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }
    // A grant that passes the check for this Host and session s1: its ids and key repeat config_,
    // permissions 1 is view only, and it is valid for 120 s. The session id is "w" whatever the
    // request's id, so the ids in the expected events are those of the request.
    security::Grant watcher_grant(bool consent) {
        security::Grant g;
        g.version = 1;
        g.tenant_id = config_.tenant_id;
        g.client_id = config_.client_id;
        g.host_id = config_.host_id;
        g.host_key = config_.public_key;
        g.session_id = "w";
        g.observer_of = "s1";
        g.permissions = 1;
        g.consent_required = consent;
        g.technician_name = "Bo";
        g.reason = "Learning";
        g.issued_at = session::unix_now(clock_);
        g.expires_at = g.issued_at + 120;
        g.policy_version = 3;
        return g;
    }
    // Takes sender_ as it is at the time of the call, so a test must set up or reset the channel
    // before it makes the request.
    WatcherRequest request(std::string id, security::Grant g) {
        return WatcherRequest{events_, config_, std::move(id), std::move(g), sender_, stop_, lock_};
    }
    // The future tells only that the task has ended. It becomes ready after an exception too, so
    // tests judge the outcome by the events. The promise is shared with the completion handler,
    // which runs after this function has returned.
    std::future<void> start(WatcherRequest r) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        boost::asio::co_spawn(thread_.executor(), run_watcher(services_, std::move(r)), [done](std::exception_ptr) { done->set_value(); });
        return f;
    }
    // A value read on the runtime's thread, where the session lock lives.
    template <class F>
    auto on_thread(F f) {
        // Blocks until f has run, which is why the lambda may refer to these locals. It must not
        // be called on the runtime's thread, which would then wait for itself, and f has to return
        // a value, hence the `return true` in callers that only set something.
        std::promise<decltype(f())> p;
        auto r = p.get_future();
        boost::asio::post(thread_.executor(), [&] { p.set_value(f()); });
        return r.get();
    }
    bool held() {
        return on_thread([&] { return lock_->prompts->pause->value; });
    }
    // An entry in the table of pending consents means that the question is open. Calling answer
    // before that would find no entry.
    void wait_asked(const std::string& id) {
        for (int i = 0; i < 20000 && !rt_.pending_consents.lock()->contains(id); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(rt_.pending_consents.lock()->contains(id));
    }
    // Answers as the app would: takes the question out of the table, then writes the permissions
    // into its slot. A mask of 0 is a refusal.
    void answer(const std::string& id, std::uint32_t mask) {
        std::shared_ptr<runtime::ConsentSlot> slot;
        {
            auto table = rt_.pending_consents.lock();
            // The table does not own the slot; this shared pointer keeps it alive after the entry
            // is erased. The table's lock ends with the block, so the two locks are not held
            // together.
            slot = table->at(id).lock();
            table->erase(id);
        }
        std::lock_guard lock(slot->mutex);
        slot->permissions = mask;
    }
    // Brings the server's session events into the form "id kind: detail", in the order the server
    // holds them, so that a test can compare the whole course at once.
    std::vector<std::string> details() {
        std::vector<std::string> d;
        auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
        if (records)
            for (const auto& e : records->events) d.push_back(e.session + " " + e.kind + ": " + e.detail);
        return d;
    }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    velmora::test::TempDir home_;
    // Uses home_, which therefore has to be declared first; the log is also destroyed before its
    // directory.
    platform::FileEventLog log_{home_ / "events.log"};
    ManualClock clock_{std::chrono::system_clock::time_point(
        std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())))};
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    HostServices host_;
    WatcherServices services_;
    security::HostConfig config_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    async::CancellationToken stop_;
    std::shared_ptr<SessionLock> lock_;
    // Empty when the session has no channel to take watchers; a watcher is then refused.
    std::optional<async::Sender<security::Grant>> sender_;
};

TEST_F(Watchers, AWatcherEntryIsCheckedForThisHostTheSessionAndViewOnly) {
    security::Policy policy;
    policy.version = 1;
    policy.tenant_id = config_.tenant_id;
    policy.client_id = config_.client_id;
    policy.host_id = config_.host_id;
    policy.permissions = 0x7F;
    policy.mode = "AskFirst";
    policy.revision = 3;
    policy.expires_at = session::unix_now(clock_) + 3600;
    const std::uint64_t now = session::unix_now(clock_);
    // Signs the grant with the server's key, so the entries below fail for what they say and not
    // for their signature.
    const auto entry = [&](const security::Grant& g) {
        return json::Value(json::Object{{"grant", *server_->signer().envelope(json::to_text(g))}});
    };
    EXPECT_TRUE(check_watcher_entry(entry(watcher_grant(true)), config_, "s1", policy, now));
    EXPECT_EQ(check_watcher_entry(json::Object{}, config_, "s1", policy, now).error().message(), "Missing watcher grant");
    security::Grant more = watcher_grant(true);
    // One permission more than viewing is enough for a refusal, although the policy itself would
    // allow more.
    more.permissions = 3;
    EXPECT_EQ(check_watcher_entry(entry(more), config_, "s1", policy, now).error().message(), "Invalid watcher grant");
    // The same valid grant is refused when another session is running: it names s1 as the one to
    // observe.
    EXPECT_EQ(check_watcher_entry(entry(watcher_grant(true)), config_, "s2", policy, now).error().message(), "Invalid watcher grant");
}

TEST_F(Watchers, TwoQuestionsAtOnceHoldTheInputUntilTheSecondCloses) {
    auto [tx, rx] = async::channel<security::Grant>(kWatcherChannel);
    sender_ = tx;
    auto desktop = std::make_shared<session::host::test::FakeDesktop>(thread_.executor());
    // The session lock lives on the runtime's thread, so the desktop is put in there and not from
    // the test's thread.
    on_thread([&] {
        *lock_->desktop.lock() = desktop;
        return true;
    });
    // Both tasks are started, and both questions seen open, before the first answer. Only then
    // does closing w1 show that the hold counts open questions: it falls from two to one and the
    // input stays held.
    auto first = start(request("w1", watcher_grant(true)));
    auto second = start(request("w2", watcher_grant(true)));
    wait_asked("w1");
    wait_asked("w2");
    EXPECT_TRUE(held());
    answer("w1", 1);
    first.wait();
    EXPECT_TRUE(held());  // the second question is still open
    answer("w2", 0);
    second.wait();
    EXPECT_FALSE(held());
    // Each question releases the technician's input by itself, even when another one holds it
    // already.
    EXPECT_EQ(on_thread([&] { return desktop->release_calls; }), 2);
    EXPECT_EQ(details(), (std::vector<std::string>{
                             "w1 consent.accepted: The person at the PC allowed this colleague to watch (view only)",
                             "w1 session.started: Colleague watching, view only, over their own encrypted channel",
                             "w2 consent.denied: Host refused the watcher: Local user declined or the request timed out"}));
    const auto events = events_->all();
    ASSERT_EQ(events.size(), 4u);
    // Counted rather than compared in order, because the two tasks run side by side. The other two
    // of the four events come from the questions being put.
    EXPECT_EQ(std::count(events.begin(), events.end(), R"({"sessionId":"w1","type":"watcherConsentClosed"})"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), R"({"sessionId":"w2","type":"watcherConsentClosed"})"), 1);
    EXPECT_TRUE(rx.try_receive());  // the allowed colleague's grant
}

TEST_F(Watchers, AFailedReleaseLowersTheHoldAgainAndAsksNothing) {
    auto desktop = std::make_shared<session::host::test::FakeDesktop>(thread_.executor());
    // The input must be released before anybody is asked. When that fails, the watcher is refused
    // with the desktop's own text and no question reaches the app.
    desktop->release_result = fail("Input worker stopped");
    on_thread([&] {
        *lock_->desktop.lock() = desktop;
        return true;
    });
    start(request("w1", watcher_grant(true))).wait();
    EXPECT_FALSE(held());
    // Besides the flag, the count of open questions must be back at 0; if one were left over, a
    // later watcher's question could not end the hold.
    EXPECT_EQ(on_thread([&] { return lock_->prompts->open.load(); }), 0u);
    EXPECT_TRUE(events_->all().empty());
    EXPECT_EQ(details(), (std::vector<std::string>{"w1 consent.denied: Host refused the watcher: Input worker stopped"}));
}

TEST_F(Watchers, AReleaseThatDoesNotAnswerInTimeIsADeadlineAndLowersTheHold) {
    // Shortened for the test, as the desktop below never answers the release. The task has to give
    // up by itself and undo the hold it had raised.
    services_.hold.release = 20ms;
    auto desktop = std::make_shared<session::host::test::FakeDesktop>(thread_.executor());
    desktop->release_hangs = true;
    on_thread([&] {
        *lock_->desktop.lock() = desktop;
        return true;
    });
    start(request("w1", watcher_grant(true))).wait();
    EXPECT_EQ(details(), (std::vector<std::string>{"w1 consent.denied: Host refused the watcher: deadline has elapsed"}));
    EXPECT_FALSE(held());
    EXPECT_EQ(on_thread([&] { return lock_->prompts->open.load(); }), 0u);
    EXPECT_TRUE(events_->all().empty());
}

TEST_F(Watchers, ALockThatCannotBeTakenInTimeIsADeadline) {
    services_.hold.take = 20ms;
    std::promise<void> holding;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Arguments, not captures: the lambda is gone once the coroutine first waits.
    boost::asio::co_spawn(
        thread_.executor(),
        [](std::shared_ptr<SessionLock> lock, std::promise<void>* holding,
           std::shared_future<void> released) -> boost::asio::awaitable<void> {
            // The guard lives in the coroutine's frame, so the mutex stays taken until the loop
            // below ends.
            auto guard = co_await lock->prompts->pause->mutex.lock();
            holding->set_value();
            // Looks at the future without blocking and sleeps on a timer in between. A blocking
            // wait would stop the runtime's thread, and with it the watcher whose deadline is
            // being tested.
            while (released.wait_for(0s) != std::future_status::ready) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
        }(lock_, &holding, released),
        boost::asio::detached);
    // The watcher starts only once the mutex is known to be taken, and it has to end while it
    // still is: the release comes after its future is ready.
    holding.get_future().wait();
    start(request("w1", watcher_grant(true))).wait();
    release->set_value();
    EXPECT_EQ(details(), (std::vector<std::string>{"w1 consent.denied: Host refused the watcher: deadline has elapsed"}));
    // The watcher did not get the lock, so it must not have raised the hold either.
    EXPECT_FALSE(held());
}

TEST_F(Watchers, FourGrantsAreQueuedAndTheFifthRefused) {
    auto [tx, rx] = async::channel<security::Grant>(kWatcherChannel);
    sender_ = tx;
    // Grants without a consent question go straight to the channel. Waiting for each task before
    // the next fixes the order, and as nothing is received from rx, the first four fill the queue
    // and w5 finds no room.
    for (int i = 1; i <= 5; ++i) start(request("w" + std::to_string(i), watcher_grant(false))).wait();
    const auto d = details();
    ASSERT_EQ(d.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i], "w" + std::to_string(i + 1) + " session.started: Colleague watching, view only, over their own encrypted channel");
    EXPECT_EQ(d[4], "w5 consent.denied: Host refused the watcher: The session cannot take another watcher now");
    EXPECT_TRUE(events_->all().empty());  // nobody was asked
    // Without a channel at all the same.
    sender_.reset();
    start(request("w6", watcher_grant(false))).wait();
    EXPECT_EQ(details().back(), "w6 consent.denied: Host refused the watcher: The session cannot take another watcher now");
}

TEST_F(Watchers, TheHostsStopDuringTheQuestionClosesItUnanswered) {
    auto [tx, rx] = async::channel<security::Grant>(kWatcherChannel);
    // With a channel in place, the refusal below can come only from the question.
    sender_ = tx;
    auto done = start(request("w1", watcher_grant(true)));
    wait_asked("w1");
    // The stop goes through the runtime, not through stop_, and comes while the question is known
    // to be open. The task must end by itself, with the same text as a refusal or a time-out, and
    // still tell the app that the question is closed.
    stop_host(rt_);
    done.wait();
    EXPECT_EQ(details(), (std::vector<std::string>{"w1 consent.denied: Host refused the watcher: Local user declined or the request timed out"}));
    EXPECT_EQ(events_->all().back(), R"({"sessionId":"w1","type":"watcherConsentClosed"})");
    EXPECT_FALSE(held());
    // A grant whose check failed is refused with that check's text.
    start(WatcherRequest{events_, config_, "w2", fail("Invalid watcher grant"), sender_, stop_, lock_}).wait();
    EXPECT_EQ(details().back(), "w2 consent.denied: Host refused the watcher: Invalid watcher grant");
}

}  // namespace
}  // namespace velmora::desktop::pellwin
