// What may happen to the installed Host's session while it is live: a colleague watching, a new
// sign-in, a heartbeat the server refuses (401 and 403), and the service stopped.

#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

// Two sessions overlap here. The first viewer stays connected on its own thread while the
// colleague's connection runs from start to finish inside the same block, and only then is the
// first told to end.
TEST_F(InstalledSession, AColleagueIsAskedForThenWatchesOverItsOwnConnection) {
    start_host();
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    // The square covers 400 to 499 across and 300 to 399 down, so the pixel the colleague samples
    // later, (450, 350), lies at its centre.
    painter.rectangle(400, 300, 100, 100, 0xFF0000);
    const std::string primary = ask_for_session();
    ASSERT_FALSE(primary.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(primary));
    // Both flags are shared between this thread and the viewer's coroutine, hence atomics. They
    // are declared before the block because the coroutine holds references to them.
    std::atomic<bool> live{false}, watched{false};
    std::string watcher_error;
    {
        ViewerThread viewer(*this, primary, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            live = true;
            asio::steady_timer wait(co_await asio::this_coro::executor);
            // The bound matters when an ASSERT below returns early and watched is never set: 600
            // waits of 100 ms let the coroutine finish after about 60 s. The timer suspends the
            // coroutine rather than blocking its thread.
            for (int i = 0; i < 600 && !watched; ++i) {
                wait.expires_after(100ms);
                co_await wait.async_wait(asio::use_awaitable);
            }
            const session::Command end = session::Command::End{};
            auto ending = v.send(end);
            // A failed send still returns an empty string, so it is not reported here; the wait
            // for session.ended after the block is what would show it.
            if (auto sent = co_await std::move(ending); sent) co_await read_to_end(v);
            co_return std::string();
        });
        // A viewer that failed before "ready" never sets live, so done() stops the wait early; its
        // error text is then compared through viewer.result().
        ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return live.load() || viewer.done(); }));
        const transport::StaticKeyPair colleague = *transport::generate_static_keypair();
        // The same key pair goes into this request and into the colleague's ViewerThread below.
        // Permission 1 is asked for, and the colleague's ready must grant exactly that.
        const std::string watching = ask_for_session(1, {}, primary, &colleague);
        ASSERT_FALSE(watching.empty());
        EXPECT_TRUE(answer_prompt(true, daemon::kColleagueTitle)) << "no box asked about the colleague; "
                                                                   << listing(events(primary));
        // This temporary thread yields its result before watched is set, so the first viewer is
        // still holding its session open while the colleague looks at the picture.
        watcher_error = ViewerThread(
                            *this, watching,
                            [&](TestViewer& w) -> asio::awaitable<std::string> {
                                auto message = co_await w.message("ready");
                                if (!message) co_return "the colleague's ready: " + message.error().chain();
                                // View only, over a channel of its own.
                                const json::Value* granted = message->find("permissions");
                                const json::Value* transport = message->find("transport");
                                // The pointers are tested before use. The JSON text keeps its
                                // quotes, so the expected value contains )" and needs the x
                                // delimiter; a plain R"( literal would end too soon.
                                if (granted == nullptr || granted->as_u64() != 1u || transport == nullptr ||
                                    json::to_text(*transport) != R"x("Relay + Noise (watching)")x")
                                    co_return "the colleague's ready is not a watcher's: " + json::to_text(*message);
                                const std::function<bool(const Picture&)> drawn = [](const Picture& p) {
                                    return testing::near(p.at(450, 350), testing::Rgb{255, 0, 0});
                                };
                                auto seen = co_await w.picture(drawn);
                                if (!seen) co_return "the colleague saw no picture: " + seen.error().chain();
                                co_return std::string();
                            },
                            &colleague)
                            .result();
        // Must come before viewer.result(), or the first viewer would go on polling until its 60 s
        // bound.
        watched = true;
        EXPECT_EQ(viewer.result(), "") << listing(events(primary));
    }
    EXPECT_EQ(watcher_error, "") << listing(events(primary));
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(primary), "session.ended"); }))
        << listing(events(primary));
    // The joining is looked for among the first session's events, not the colleague's.
    EXPECT_TRUE(has(events(primary), "session.watcher_joined")) << listing(events(primary));
    expect_nothing_left();
}

TEST_F(InstalledSession, ANewSignInMidSessionEndsItWithTheTargetsText) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    const LiveRun run = while_live(session, [&] {
        // The user signs out and in again: logind's session 2 is another sign-in now.
        record_session(78);
        // The new sign-in is recorded first, so the pass this wakes finds it. A failed ASSERT
        // leaves only the lambda; the test goes on.
        ASSERT_TRUE(server_->wake_host("development", host_));
    });
    EXPECT_EQ(run.error, "");
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));
    const auto seen = events(session);
    // Only the session ends: the service must still be active below.
    EXPECT_NE(seen.back().detail.find("Windows sign-in changed; request a new support session"), std::string::npos)
        << listing(seen);
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

TEST_F(InstalledSession, AHeartbeatTheServerRefusesMidSessionEndsIt) {
    // The PC is removed at the server (401): the Host can tell it nothing more.
    (void)refused_while_live([&] { ASSERT_TRUE(server_->accounts().remove_host("development", host_)); });
}

TEST_F(InstalledSession, AForbiddenHeartbeatMidSessionEndsItAndTheServerHearsTheInterruption) {
    // One heartbeat answered 403; the PC stays known, so the end event still gets through.
    const std::string session = refused_while_live([&] {
        // Scripted inside the callback, so the refusal is set up only once the session is live.
        devserver::ScriptedAnswer forbidden;
        forbidden.status = 403;
        forbidden.body = R"({"error":"This PC may not connect"})";
        ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/hosts/" + host_ + "/heartbeat", {forbidden}));
    });
    ASSERT_FALSE(session.empty());
    EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] {
        // The list is fetched anew on every poll, and may be empty at first, so back() is guarded.
        const auto list = events(session);
        return !list.empty() && list.back().kind == "session.interrupted";
    })) << listing(events(session));
}

TEST_F(InstalledSession, SystemctlStopMidSessionEndsTheWorkersWithTheirLeavesAndStopsTheService) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    bool stopped = false;
    // The stopping Host closes the session.
    const LiveRun run = while_live(session, [&] {
        // systemctl stop returns once the stop job has finished, so the unit's state is read below
        // without polling.
        stopped = systemd_->systemctl({"stop", "VelmoraHost.service"}).exit_code == 0;
    });
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(run.workers, 1u);
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "inactive") << listing(events(session));
    // A stop that timed out or ended in a crash would leave another Result, such as timeout or
    // signal.
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "Result"), "success");
    // The stop cut the session off, so it ends as one that may be resumed.
    const auto seen = events(session);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, "session.interrupted") << listing(seen);
    // The detail tells this apart from a killed worker, which also gives session.interrupted but
    // with "Desktop channel unavailable".
    EXPECT_EQ(seen.back().detail, "Session closed") << listing(seen);
    EXPECT_TRUE(user_workers(cgroup_).empty());
    // Under the sanitizers one leaf was still there at the moment the unit had stopped.
    expect_no_job_leaves();
}

}  // namespace
}  // namespace velmora::main::installed_e2e
