// Session events of the in-process Host: the audit line in a file event log, then the post to
// the development server's session events; a refused write posts nothing, a refused post is
// still logged.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/session_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "platform/journal/file_event_log.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"

namespace velmora::desktop::pellwin {
namespace {

using namespace std::chrono_literals;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

// Answers each write with a platform error, so a test can make the log step fail at will and look
// for that same text, "Connection refused", in the status the post returns.
class RefusingLog final : public audit::EventLog {
public:
    Status write(const audit::EventRecord&) override { return fail(Error::platform("Connection refused", ECONNREFUSED)); }
};

// Runs the code under test on a real runtime thread, with blocking work on a pool of two threads,
// against a development server. gtest builds the fixture anew for each test, so the event log and
// the count of posted events start empty.
class SessionEvents : public ::testing::Test {
protected:
    void SetUp() override {
        services_.log = &file_log_;
        services_.api = runtime::https_transport();
        services_.blocking = async::blocking_pool(pool_);
        config_.server = server_->origin();
        config_.tenant_id = std::string(kTenantId);
        config_.host_id = std::string(kHostId);
        config_.credential = SecretBytes(kHostSecret);
    }
    // The runtime thread stops first because its coroutines hand work to the pool; both end here,
    // while the log, server and services they use still exist.
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }
    // Spawns the coroutine on the runtime thread and blocks the calling thread for its status. The
    // string views and the captured promise stay valid because get() returns only after the
    // completion handler has set the value. An exception that escapes becomes the error "escaped",
    // so the wait still ends.
    Status post(std::string_view session, std::string_view kind, std::string_view detail) {
        std::promise<Status> done;
        auto result = done.get_future();
        boost::asio::co_spawn(thread_.executor(), post_session_event(services_, config_, session, kind, detail),
                              [&](std::exception_ptr e, Status s) { done.set_value(e ? Status(fail("escaped")) : std::move(s)); });
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }
    // Reads the whole log; a file that was not created yet gives an empty string.
    std::string logged() const {
        std::ifstream in(home_ / "events.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Zero means either no event or no record of the host at all.
    std::size_t posted() {
        auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
        return records ? records->events.size() : 0;
    }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    velmora::test::TempDir home_;
    // Takes its path from home_, so home_ must stay declared above it: members are initialised in
    // declaration order.
    platform::FileEventLog file_log_{home_ / "events.log"};
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    SessionEventServices services_;
    security::HostConfig config_;
};

TEST_F(SessionEvents, TheLineIsLoggedThenTheEventPosted) {
    ASSERT_TRUE(post("session-1", "consent.accepted", "Permissions allowed: view"));
    // The closing newline in the expected text pins the detail as the end of the line.
    EXPECT_NE(logged().find("MESSAGE=tenant=tenant-1 host=host-1 session=session-1 event=consent.accepted Permissions allowed: view\n"),
              std::string::npos)
        << logged();
    auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_EQ(records->events.size(), 1u);
    EXPECT_EQ(records->events[0].session, "session-1");
    EXPECT_EQ(records->events[0].kind, "consent.accepted");
    EXPECT_EQ(records->events[0].detail, "Permissions allowed: view");
    EXPECT_FALSE(records->events[0].dropped_seconds_ago);
}

TEST_F(SessionEvents, EmptyKindAndDetailKeepEveryLabelAndAFailedPostIsStillLogged) {
    Status s = post("session-1", "", "");
    ASSERT_FALSE(s);  // the server takes no event without a kind
    // The blank after "event=" is the separator before the empty detail. The line is there
    // although the post failed, because the log is written first.
    EXPECT_NE(logged().find("MESSAGE=tenant=tenant-1 host=host-1 session=session-1 event= \n"), std::string::npos) << logged();
    EXPECT_EQ(posted(), 0u);
}

TEST_F(SessionEvents, ATooLargeLineOrARefusedLogPostsNothing) {
    const std::string line_start = "tenant=tenant-1 host=host-1 session=session-1 event=file.sent ";
    // The limit counts the whole line, labels included. line_start has 62 characters, so 16384 -
    // 62 + 1 = 16323 letters make a line of 16385, one over what is taken.
    Status s = post("session-1", "file.sent", std::string(16384 - line_start.size() + 1, 'x'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Audit event too large");
    RefusingLog refusing;
    // Points at a local, so the fixture's own log is put back below before the test ends.
    services_.log = &refusing;
    s = post("session-1", "file.sent", "a.txt");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Connection refused");
    EXPECT_EQ(posted(), 0u);
    services_.log = &file_log_;
    // One letter fewer, 16322, fills the line to exactly 16384 and goes through. It also shows
    // that the earlier refusals left nothing behind that blocks later events.
    EXPECT_TRUE(post("session-1", "file.sent", std::string(16384 - line_start.size(), 'x')));
    EXPECT_EQ(posted(), 1u);
}

// An end the server could not take is told again until it takes it, and no longer than asked.
TEST_F(SessionEvents, AnEndIsToldUntilTheServerTakesItOrItsTimeIsUp) {
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    services_.clock = &clock;
    const std::string path = "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/s1/events";
    std::vector<retry::Duration> waited;
    // Replaces real waiting: it notes the requested wait and moves the manual clock by it, so the
    // deadline is reached in test time without delay.
    auto sleep = [&](retry::Duration d) -> boost::asio::awaitable<void> {
        waited.push_back(d);
        clock.advance(d);
        co_return;
    };
    // Takes the deadline as unix seconds on the manual clock and blocks until the coroutine has
    // finished, which makes it safe to read waited afterwards.
    auto tell = [&](std::uint64_t until) {
        std::promise<void> done;
        boost::asio::co_spawn(thread_.executor(), tell_end_until_heard(services_, config_, "s1", "The person at the PC ended support",
                                                                      until, sleep),
                              [&](std::exception_ptr) { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    };
    const devserver::ScriptedAnswer down{503, "{}", {}, {}, {}};
    // Three refusals, then the server answers by itself: the fourth try succeeds after 2 + 4 + 8 =
    // 14 seconds on the clock, well inside the 300 allowed.
    ASSERT_TRUE(server_->script_answers("POST", path, {down, down, down}));
    tell(1'800'000'000 + 300);
    EXPECT_EQ(waited, (std::vector<retry::Duration>{2s, 4s, 8s}));
    auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_EQ(records->events.size(), 1u);
    EXPECT_EQ(records->events[0].kind, "session.ended");
    EXPECT_EQ(records->events[0].detail, "The person at the PC ended support");

    // Past its time it gives up.
    waited.clear();
    // Ten refusals are more than the tries that fit in the time, so the deadline is what ends the
    // loop.
    ASSERT_TRUE(server_->script_answers("POST", path, std::vector<devserver::ScriptedAnswer>(10, down)));
    // After 2 + 4 + 8 = 14 seconds the deadline of 20 is still ahead, so a fourth wait of 15 is
    // begun in full; it ends at 29 and no fifth follows.
    tell(session::unix_now(clock) + 20);
    EXPECT_EQ(waited, (std::vector<retry::Duration>{2s, 4s, 8s, 15s}));
    // The one event is still that of the first call.
    EXPECT_EQ(posted(), 1u);
}

// Without a drop time the key is left out rather than sent as null. With one, the age is now minus
// the drop time in fractional seconds: 1500 ms gives 1.5.
TEST(SessionEventBody, TwoKeysWithoutADropTimeAndNeverANegativeAge) {
    const auto now = std::chrono::steady_clock::time_point(100s);
    EXPECT_EQ(json::to_text(session_event_body("session.ended", "Session ended", std::nullopt, now)),
              R"({"detail":"Session ended","kind":"session.ended"})");
    EXPECT_EQ(json::to_text(session_event_body("session.interrupted", "d", now - 1500ms, now)),
              R"({"detail":"d","droppedSecondsAgo":1.5,"kind":"session.interrupted"})");
    // A drop time one second ahead of now would give -1; the age is held at 0.0 instead.
    EXPECT_EQ(*session_event_body("k", "d", now + 1s, now).find("droppedSecondsAgo"), json::Value(0.0));
}

}  // namespace
}  // namespace velmora::desktop::pellwin
