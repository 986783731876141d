// The session task of the in-process Host with a scripted engine against the development
// server's session events: the ending table, the shown activity kinds, a desktop side that
// cannot start, and the session's stop reaching the engine.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/session_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <mutex>

#include "desktop/runtime/runtime_thread.hpp"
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

// The rows fit this reading: with own false, the result alone decides, and an error means
// interrupted. With own true, the session counts as interrupted unless by_host or stopping is set,
// whatever the result says. The message is the error's text, or "Session ended" for a result
// without error.
TEST(SessionEnding, TheTable) {
    const Status ok{};
    const Status error = fail("The connection dropped");
    const Status empty = fail("");
    struct Row {
        // Points at one of the three statuses above, which therefore have to outlive the rows.
        const Status* result;
        bool own, by_host, stopping;
        bool interrupted;
        std::string message;
    };
    const Row rows[] = {
        {&ok, false, false, false, false, "Session ended"},
        {&error, false, false, false, true, "The connection dropped"},
        {&ok, true, false, false, true, "Session ended"},          // the loop cancelled it: server unreachable, not listed
        {&error, true, true, false, false, "The connection dropped"},  // ended by the Host for the server's reason
        {&ok, true, true, true, false, "Session ended"},
        {&ok, true, false, true, false, "Session ended"},          // the Host stops
        {&empty, false, false, false, true, ""},                   // an empty text stays empty
    };
    for (const Row& r : rows) {
        const SessionEnding e = session_ending(*r.result, r.own, r.by_host, r.stopping);
        // The flags are streamed too because several rows share the same message and could not be
        // told apart by it.
        EXPECT_EQ(e.interrupted, r.interrupted) << r.message << r.own << r.by_host << r.stopping;
        EXPECT_EQ(e.message, r.message);
    }
}

// "tool.run" is shown while "tool.runner" is not, so a kind has to match as a whole and not by its
// beginning. The empty kind is not shown.
TEST(SessionActivity, ShownKinds) {
    for (std::string_view kind : {"file.received", "clipboard.write", "session.recording_on", "session.watcher_left",
                                  "session.audio_off", "session.annotation_on", "tool.run"})
        EXPECT_TRUE(shown_activity(kind)) << kind;
    for (std::string_view kind : {"session.privacy_on", "host.reboot", "session.resolution", "session.direct", "tool.runner",
                                  "pellwin.restart_requested", ""})
        EXPECT_FALSE(shown_activity(kind)) << kind;
}

// Drives run_session_task with a replaceable engine and desktop start, while the event log, the
// HTTP transport and the server's session events are the working ones. Tests set run_engine,
// desktop_error_ or the stop tokens first, call run(), then compare what the server recorded with
// what the app was sent.
class SessionTask : public ::testing::Test {
protected:
    void SetUp() override {
        host_.runtime = &rt_;
        host_.executor = thread_.executor();
        host_.clock = &clock_;
        host_.app = events_;
        services_.host = &host_;
        services_.events.log = &log_;
        services_.events.api = runtime::https_transport();
        services_.events.blocking = async::blocking_pool(pool_);
        services_.hub = hub_;
        // Keeps the arguments before it may fail, so a test can look at the restart handler even
        // when the desktop is refused. It captures the fixture, which outlives the runtime
        // thread's work because TearDown stops that thread.
        services_.start_desktop = [this](std::uint32_t permissions, std::uint32_t mask,
                                         std::optional<velmora::desktop::RestartHandler> restart)
            -> Result<std::shared_ptr<session::HostDesktop>> {
            permissions_ = permissions;
            mask_ = mask;
            had_restart_ = restart.has_value();
            restart_ = std::move(restart);
            if (desktop_error_) return fail(*desktop_error_);
            return std::make_shared<session::host::test::FakeDesktop>(thread_.executor());
        };
        config_.server = server_->origin();
        config_.tenant_id = std::string(kTenantId);
        config_.host_id = std::string(kHostId);
        config_.credential = SecretBytes(kHostSecret);
    }
    // Same order as the work flows: the thread that hands out blocking work stops before the pool
    // is joined, and the members both use are destroyed later.
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }
    // Runs one whole session task and blocks until it ends. In the tests below a record comes back
    // from an interrupted session and nullopt from one that ended. It can be called again in the
    // same test; the lock, watcher channel and by_host flag are new for each call, while the
    // server's records, the emitted events and the stop tokens carry over.
    std::optional<ConsentRecord> run(std::uint32_t permissions = 3, bool by_host = false) {
        security::Grant grant;
        grant.session_id = "s1";
        grant.technician_id = "tech-1";
        grant.viewer_key = "viewer";
        // The sending end stays in this function's scope, so the watcher channel has a live sender
        // for as long as the task runs.
        auto [wtx, wrx] = async::channel<security::Grant>(kWatcherChannel);
        lock_ = std::make_shared<SessionLock>(thread_.executor());
        // The stop tokens come from the fixture, so cancelling session_stop_ or host_stop_ in a
        // test is seen by the running task.
        SessionStart start{config_,
                           "s1",
                           grant,
                           lock_,
                           std::make_shared<const transport::StaticKeyPair>(),
                           hub_->open("s1", "Ana"),
                           session_stop_,
                           host_stop_,
                           std::move(wrx),
                           std::make_shared<std::atomic<bool>>(by_host),
                           runtime::SavedWindowState{std::pair{640, 480}},
                           permissions};
        std::promise<std::optional<ConsentRecord>> done;
        auto result = done.get_future();
        // A thrown exception is reported as a test failure, and the promise is set all the same so
        // that the wait below does not hang on it.
        boost::asio::co_spawn(thread_.executor(), run_session_task(services_, std::move(start)),
                              [&](std::exception_ptr e, std::optional<ConsentRecord> r) {
                                  if (e) ADD_FAILURE() << "escaped";
                                  done.set_value(std::move(r));
                              });
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get();
    }
    // Flattens the server's records to "kind: detail" in the order they are held, with "
    // (dropped)" added when the event carries a drop time. That suffix is how the tests tell that
    // an interruption was posted with its age.
    std::vector<std::string> posted() {
        std::vector<std::string> d;
        auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
        if (records)
            for (const auto& e : records->events) d.push_back(e.kind + ": " + e.detail + (e.dropped_seconds_ago ? " (dropped)" : ""));
        return d;
    }
    // Copies under the app's mutex, since the session task emits from the runtime thread while the
    // test reads from its own.
    std::vector<std::string> emitted() {
        std::lock_guard lock(events_->mutex);
        return events_->seen;
    }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    velmora::test::TempDir home_;
    // Needs home_ to be built first, so the two keep this order.
    platform::FileEventLog log_{home_ / "events.log"};
    // Stands still, as no test here advances it.
    ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    HostServices host_;
    SessionTaskServices services_;
    security::HostConfig config_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::shared_ptr<chat::Hub> hub_ = std::make_shared<chat::Hub>();
    std::shared_ptr<SessionLock> lock_;
    // A cancelled token stays cancelled; a test that runs a second session after a stop has to
    // assign a new one.
    async::CancellationToken session_stop_, host_stop_;
    // When set, start_desktop fails with this text; when empty, it returns the fake desktop.
    std::optional<std::string> desktop_error_;
    std::uint32_t permissions_ = 0, mask_ = 0;
    // Tells whether the latest desktop start was offered a restart handler; the handler itself is
    // kept in restart_ so a test can call it after the run.
    bool had_restart_ = false;
    std::optional<velmora::desktop::RestartHandler> restart_;
};

TEST_F(SessionTask, ADesktopThatCannotStartEndsTheSession) {
    desktop_error_ = "No interactive displays available";
    bool engine_ran = false;
    // Should not be reached: it leaves a mark that the test checks, showing that a failed desktop
    // start ends the session before the engine runs.
    services_.run_engine = [&](session::host::HostSessionArgs) -> boost::asio::awaitable<Status> {
        engine_ran = true;
        co_return Status{};
    };
    // Set without services_.restart or program_path, so this flag alone is shown not to be enough
    // for a restart handler.
    config_.pellwin = true;
    // The failed start counts as an interruption, hence the record; the second run below, with
    // by_host set, has the same error but returns none.
    EXPECT_TRUE(run());
    EXPECT_FALSE(engine_ran);
    EXPECT_FALSE(had_restart_);  // no restart without a way to restart
    EXPECT_EQ(emitted().back(), R"({"interrupted":true,"message":"No interactive displays available","sessionId":"s1","type":"ended"})");
    // Ended by the Host: not interrupted, no record.
    EXPECT_EQ(run(3, true), std::nullopt);
    EXPECT_EQ(emitted().back(), R"({"interrupted":false,"message":"No interactive displays available","sessionId":"s1","type":"ended"})");
    EXPECT_EQ(posted().back(), "session.ended: No interactive displays available");
}

// Only a run-once support session can restart the PC, and its handler restarts with this
// session's Host, session, program and configuration.
TEST_F(SessionTask, ARunOnceSupportSessionsDesktopGetsTheRestartOfThePC) {
    // Ends both runs at the desktop start, which is far enough: the restart handler has been
    // passed by then, and no engine has to be supplied.
    desktop_error_ = "No interactive displays available";
    std::vector<std::string> restarted;
    services_.program_path = []() -> Result<std::filesystem::path> { return std::filesystem::path("/opt/velmora/Velmora-Viewer"); };
    // The state arrives as bytes and is read back as a host configuration; comparing its host id
    // shows that the session's own configuration was handed over. "unreadable" would mark bytes
    // that do not parse.
    services_.restart = [&](std::string_view host, std::string_view session, std::string_view program,
                            std::span<const std::uint8_t> state) -> Status {
        auto saved = security::deserialize_host_config(state);
        restarted = {std::string(host), std::string(session), std::string(program), saved ? saved->host_id : "unreadable"};
        return {};
    };
    run();
    EXPECT_FALSE(had_restart_) << "a Host of its own restarts no PC";
    // The services are the same for both runs, so this flag is what makes the difference.
    config_.pellwin = true;
    run();
    ASSERT_TRUE(restart_);
    // The handler is called after its session task has ended, so it must hold what it needs by
    // itself.
    ASSERT_TRUE((*restart_)());
    EXPECT_EQ(restarted, (std::vector<std::string>{std::string(kHostId), "s1", "/opt/velmora/Velmora-Viewer", std::string(kHostId)}));
}

TEST_F(SessionTask, TheSessionsStopReachesTheEngineAndCountsAsInterrupted) {
    // Cancels the session's token and then waits on the token the engine was given. The wait
    // returns because the stop is passed on from one to the other; without that the run would not
    // finish in its 30 seconds.
    services_.run_engine = [&](session::host::HostSessionArgs a) -> boost::asio::awaitable<Status> {
        session_stop_.cancel();
        co_await a.cancel->wait();
        co_return Status{};
    };
    auto record = run();
    ASSERT_TRUE(record);
    // The engine returned no error, yet the stop makes this an interruption, with a drop time in
    // the post.
    EXPECT_EQ(posted().back(), "session.interrupted: Session ended (dropped)");
    // While the Host stops it is an ending.
    session_stop_ = async::CancellationToken();
    // With the Host's stop already set, the same cancelled session is an ending: no record, and no
    // drop time.
    host_stop_.cancel();
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(posted().back(), "session.ended: Session ended");
}

// The Viewer ended the session (the engine returned without error) and the server, told of the
// end, lists it no more, so the support loop stops it while its last audit is still being
// recorded: that stop came after the end, which stays an end.
TEST_F(SessionTask, AStopThatFollowsTheViewersEndLeavesItAnEnd) {
    const std::string audit_path = "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/s1/events";
    // The server holds its answer to the first post for three seconds. That keeps the audit
    // unfinished after the engine has returned and leaves time for the stop to arrive in between.
    ASSERT_TRUE(server_->script_answers("POST", audit_path, {devserver::ScriptedAnswer{200, "{}", {}, {}, 3000ms}}));
    services_.run_engine = [&](session::host::HostSessionArgs a) -> boost::asio::awaitable<Status> {
        // The engine does not wait for the answer, so it returns while its audit is still on the
        // way.
        auto [reply, answer] = direct::one_shot<bool>(co_await boost::asio::this_coro::executor);
        (void)a.audit.try_send(session::host::AuditRequest{"file.received", "report.pdf", std::move(reply)});
        co_return Status{};
    };
    // The loop's stop, once the server holds the audit's post.
    std::thread loop([&] {
        const auto held = [&] {
            auto seen = server_->seen_requests();
            return seen && std::any_of(seen->begin(), seen->end(), [&](const auto& r) { return r.target == audit_path; });
        };
        while (!held()) std::this_thread::sleep_for(10ms);
        session_stop_.cancel();
    });
    // No record: the outcome is fixed by how the engine returned, and the later stop does not turn
    // it into an interruption.
    EXPECT_EQ(run(), std::nullopt);
    loop.join();
    // Confirms that the stop really happened, as the checks would otherwise pass without the case
    // being tested.
    EXPECT_TRUE(session_stop_.is_cancelled());
    EXPECT_EQ(posted().back(), "session.ended: Session ended");
    EXPECT_EQ(emitted().back(), R"({"interrupted":false,"message":"Session ended","sessionId":"s1","type":"ended"})");
}

// The engine's side of a session that starts: its "active" reaches the page only once the
// server has the start, then the engine's acknowledgement comes; an audit of a shown kind is
// recorded and shown; the session ends as the engine returns.
TEST_F(SessionTask, AnActiveSessionIsAcknowledgedOnceTheServerHasItsStartAndItsAuditsAreShown) {
    std::optional<session::host::StartAck> acked;
    std::optional<bool> audited;
    services_.run_engine = [&](session::host::HostSessionArgs a) -> boost::asio::awaitable<Status> {
        (void)a.events.try_send(json::Value(json::object({{"type", "active"}, {"sessionId", "s1"}})));
        // Waits for the acknowledgement before sending the audit, which fixes the order of the
        // posts checked below: start, audit, end.
        acked = co_await a.start_ack.wait(std::chrono::seconds(10));
        auto [reply, answer] = direct::one_shot<bool>(co_await boost::asio::this_coro::executor);
        (void)a.audit.try_send(session::host::AuditRequest{"file.received", "report.pdf", std::move(reply)});
        // True comes back once the audit has been recorded, so the engine can tell a recorded
        // action from a refused one.
        audited = co_await answer.wait(std::chrono::seconds(10));
        co_return Status{};
    };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(acked.has_value());
    EXPECT_EQ(audited, std::optional<bool>(true));
    const auto sent = posted();
    // Guards the indexed access below, since ASSERT leaves the test when fewer than three events
    // arrived.
    ASSERT_GE(sent.size(), 3u);
    // rfind with position 0 matches at the beginning alone, which makes this a prefix test; the
    // detail after the kind is left open.
    EXPECT_EQ(sent.front().rfind("session.started: ", 0), 0u) << sent.front();
    EXPECT_EQ(sent[1], "file.received: report.pdf");
    EXPECT_EQ(sent.back(), "session.ended: Session ended");
    const auto shown = emitted();
    ASSERT_FALSE(shown.empty());
    // The first thing the page hears is the engine's "active" event.
    EXPECT_NE(shown.front().find("\"active\""), std::string::npos) << shown.front();
}

// A start the server did not take: the engine finds its acknowledgement gone.
TEST_F(SessionTask, AStartTheServerRefusedLeavesTheEngineWithoutItsAcknowledgement) {
    // A single scripted 500 is used up by the first post, the start.
    ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/hosts/" + std::string(kHostId) + "/sessions/s1/events",
                                        {devserver::ScriptedAnswer{500, "{}", {}, {}, {}}}));
    // Starts out filled, so an empty value afterwards can come only from the wait itself and not
    // from an engine that did not run.
    std::optional<session::host::StartAck> acked = session::host::StartAck{};
    services_.run_engine = [&](session::host::HostSessionArgs a) -> boost::asio::awaitable<Status> {
        (void)a.events.try_send(json::Value(json::object({{"type", "active"}, {"sessionId", "s1"}})));
        acked = co_await a.start_ack.wait(std::chrono::seconds(10));
        // The scripted engine gives up with an error when the acknowledgement fails to come.
        co_return fail("The session could not be started");
    };
    const auto began = std::chrono::steady_clock::now();
    (void)run();
    EXPECT_FALSE(acked.has_value());
    // The acknowledgement's channel was closed, not left to run out, and the page never heard
    // of a session the server does not know to be running.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    for (const std::string& e : emitted()) EXPECT_EQ(e.find(R"("type":"active")"), std::string::npos) << e;
}

}  // namespace
}  // namespace velmora::desktop::pellwin
