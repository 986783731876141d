// The main loop with a scripted heartbeat on injected time: when passes run,
// the back-off after failures, Retry-After, when a live session is stopped,
// the update hold, the embedded Host's give-up, the session tick, a closed
// request channel and how a stop ends the loop.

#include "host/daemon/main_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "support/async.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One scripted heartbeat: a status (0: success with a valid answer) and its Retry-After.
struct Beat {
    std::uint16_t status = 0;
    std::optional<retry::Duration> retry_after = std::nullopt;
};

struct LoopRig {
    test::SpyDaemon spy;
    std::deque<Beat> beats;
    // The clock's time at each heartbeat, since the loop started.
    std::vector<Steady::duration> at;
    Steady::time_point started;
    // Called at each heartbeat, before it answers.
    std::function<void(int)> on_beat;

    LoopRig() {
        Daemon& d = spy.d;
        d.times.wait = [this](Steady::duration asked) {
            spy.clock.advance(asked);
            return Steady::duration::zero();
        };
        started = spy.clock.steady_now();
        d.next_tick = started;
        d.steps.send_heartbeat = [this](Daemon& d) -> asio::awaitable<ApiResult<json::Value>> {
            at.push_back(spy.clock.steady_now() - started);
            if (on_beat) on_beat(static_cast<int>(at.size()));
            if (beats.empty()) {
                d.cancel.cancel();
                co_return json::Value(json::Object{});
            }
            const Beat beat = beats.front();
            beats.pop_front();
            if (beat.status != 0) co_return std::unexpected(ApiError(HostApiStatus{beat.status, beat.retry_after}));
            co_return json::Value(json::Object{{"policy", test::signed_policy(test::host_policy())},
                                               {"sessions", json::Array{}}});
        };
    }

    Status run() { return testing::run_async(main_loop(spy.d), 20s); }
    // Gaps between consecutive heartbeats.
    std::vector<Steady::duration> gaps() const {
        std::vector<Steady::duration> out;
        for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
        return out;
    }
};

TEST(MainLoop, TheFirstPassRunsAtOnceThenEveryFiveSeconds) {
    LoopRig rig;
    rig.beats = {Beat{}, Beat{}, Beat{}};
    ASSERT_TRUE(rig.run());
    ASSERT_EQ(rig.at.size(), 4u);
    EXPECT_EQ(rig.at[0], Steady::duration::zero());
    for (const auto gap : rig.gaps()) EXPECT_EQ(gap, 5s);
}

TEST(MainLoop, FailuresBackOffInTheirRangesAndOneSuccessResetsThem) {
    LoopRig rig;
    for (int i = 0; i < 9; ++i) rig.beats.push_back(Beat{503});
    rig.beats.push_back(Beat{});
    rig.beats.push_back(Beat{500});
    ASSERT_TRUE(rig.run());
    const auto gaps = rig.gaps();
    ASSERT_EQ(gaps.size(), 11u);
    // After n failures the wait is in [base/2, base], base = 2.5 s * 2^n up to 300 s.
    for (std::size_t n = 1; n <= 9; ++n) {
        const Steady::duration base = std::min<Steady::duration>(2500ms * (1 << n), 300s);
        EXPECT_GE(gaps[n - 1], base / 2) << n;
        EXPECT_LE(gaps[n - 1], base) << n;
    }
    EXPECT_GE(gaps[2], 10s);
    EXPECT_LE(gaps[2], 20s);
    EXPECT_GE(gaps[6], 150s);
    // The success waits its 5 s; the next failure starts again at 2.5 to 5 s.
    EXPECT_EQ(gaps[9], 5s);
    EXPECT_GE(gaps[10], 2500ms);
    EXPECT_LE(gaps[10], 5s);
    EXPECT_EQ(rig.spy.d.failures, 0u);
}

TEST(MainLoop, RetryAfterIsTakenExactly) {
    LoopRig rig;
    rig.beats = {Beat{503, 42s}, Beat{429, 1s}};
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.gaps(), (std::vector<Steady::duration>{42s, 1s}));
}

TEST(MainLoop, ARejectionStopsALiveSessionAtOnceOtherFailuresAfterTenSeconds) {
    {
        LoopRig rig;
        rig.spy.d.session.emplace().id = "s-1";
        rig.beats = {Beat{403}};
        std::string after_first;
        rig.on_beat = [&](int n) {
            if (n == 2) after_first = rig.spy.problem();
        };
        ASSERT_TRUE(rig.run());
        EXPECT_TRUE(rig.spy.d.session->control->cancel.is_cancelled());
        EXPECT_EQ(after_first, "Server unavailable; access stopped: Host API returned HTTP 403");
    }
    {
        LoopRig rig;
        rig.spy.d.session.emplace().id = "s-1";
        rig.beats = {Beat{500, 4s}, Beat{500, 4s}, Beat{500, 4s}, Beat{500, 4s}};
        std::vector<bool> stopped_after;
        rig.on_beat = [&](int) { stopped_after.push_back(rig.spy.d.session->control->cancel.is_cancelled()); };
        ASSERT_TRUE(rig.run());
        // Failures at 0, 4, 8 and 12 s: the one 12 s into the run stops the session.
        EXPECT_EQ(stopped_after, (std::vector<bool>{false, false, false, false, true}));
    }
}

TEST(MainLoop, TheStatusTextSaysWhetherAccessWasStopped) {
    LoopRig rig;
    rig.spy.d.session.emplace().id = "s-1";
    rig.beats = {Beat{500}};
    std::string after_first;
    rig.on_beat = [&](int n) {
        if (n == 2) after_first = rig.spy.problem();
    };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(after_first, "Server unavailable; retrying: Host API returned HTTP 500");
    EXPECT_FALSE(rig.spy.d.status->lock()->online);
}

TEST(MainLoop, AnUpdateHoldSendsNoHeartbeatAndShowsTheUpdateText) {
    LoopRig rig;
    int holds = 0;
    rig.spy.d.steps.check_update_hold = [&](Daemon& d) -> Result<bool> {
        if (++holds == 3) d.cancel.cancel();
        return true;
    };
    ASSERT_TRUE(rig.run());
    EXPECT_TRUE(rig.at.empty());
    EXPECT_EQ(rig.spy.problem(), kUpdateHoldText);
    // An error of the update health ends the loop with it; an embedded Host never asks.
    LoopRig failing;
    failing.spy.d.steps.check_update_hold = [](Daemon&) -> Result<bool> { return fail("Cannot write update health"); };
    auto r = failing.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot write update health");
    LoopRig embedded;
    embedded.spy.d.embedded = true;
    embedded.spy.d.steps.check_update_hold = [](Daemon&) -> Result<bool> { return fail("asked"); };
    EXPECT_TRUE(embedded.run());
}

TEST(MainLoop, ThePassRunsItsStepsInOrder) {
    LoopRig rig;
    auto& s = rig.spy.d.steps;
    std::vector<std::string> order;
    s.reap_finished_tasks = [&](Daemon&) -> asio::awaitable<void> {
        order.push_back("reap");
        co_return;
    };
    s.publish_status = [&](Daemon&) { order.push_back("status"); };
    s.keep_session_bars = [&](Daemon&) { order.push_back("bars"); };
    s.announce_session = [&](Daemon&) { order.push_back("announce"); };
    s.drop_finished_maintenance = [&](Daemon&) { order.push_back("drop"); };
    s.check_update_hold = [&](Daemon&) -> Result<bool> {
        order.push_back("hold");
        return false;
    };
    s.refresh_maintenance_copy = [&](Daemon&) { order.push_back("maintenance"); };
    s.check_tpm_protection = [&](Daemon&) { order.push_back("tpm"); };
    s.check_pending_rotation = [&](Daemon&) -> asio::awaitable<void> {
        order.push_back("rotation");
        co_return;
    };
    rig.on_beat = [&](int) { order.push_back("heartbeat"); };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(order, (std::vector<std::string>{"reap", "status", "bars", "drop", "hold", "maintenance", "tpm",
                                               "rotation", "heartbeat"}));
}

TEST(MainLoop, AnEmbeddedHostEndsAfterTheThirdRejectionUnlessARotationIsStaged) {
    {
        LoopRig rig;
        rig.spy.d.embedded = true;
        rig.beats = {Beat{401}, Beat{403}, Beat{401}, Beat{}};
        ::testing::internal::CaptureStderr();
        auto r = rig.run();
        const std::string notices = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kIdentityRejected);
        EXPECT_EQ(rig.at.size(), 3u);
        EXPECT_EQ(notices, "{\"event\":\"identity.rejected\",\"hostId\":\"host-1\"}\n");
    }
    {
        // A success in between starts the count again.
        LoopRig rig;
        rig.spy.d.embedded = true;
        rig.beats = {Beat{401}, Beat{401}, Beat{}, Beat{401}, Beat{401}};
        EXPECT_TRUE(rig.run());
    }
    {
        LoopRig rig;
        rig.spy.d.embedded = true;
        rig.spy.d.pending_rotation.emplace();
        rig.beats = {Beat{401}, Beat{401}, Beat{401}, Beat{401}};
        EXPECT_TRUE(rig.run());
        EXPECT_EQ(rig.at.size(), 5u);
    }
    {
        // The installed Host never gives up.
        LoopRig rig;
        rig.beats = {Beat{401}, Beat{401}, Beat{401}, Beat{401}};
        EXPECT_TRUE(rig.run());
    }
}

TEST(MainLoop, ALiveSessionWithoutTheLongPollTicksEverySecond) {
    struct Case {
        bool session;
        bool online;
        Steady::duration gap;
    } cases[] = {{true, false, 1s}, {true, true, 5s}, {false, false, 5s}};
    for (const Case& c : cases) {
        LoopRig rig;
        if (c.session) rig.spy.d.session.emplace().id = "s-1";
        rig.spy.d.poll_online->store(c.online);
        rig.spy.d.handlers.session_upkeep = nullptr;
        rig.beats = {Beat{}, Beat{}};
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(rig.gaps(), (std::vector<Steady::duration>{c.gap, c.gap}));
    }
}

TEST(MainLoop, AWakeRunsAPassAtOnceAndLeavesTheTimer) {
    LoopRig rig;
    rig.beats = {Beat{}, Beat{}};
    rig.on_beat = [&](int n) {
        if (n == 1) rig.spy.d.poll_wake->notify_one();
    };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.gaps(), (std::vector<Steady::duration>{0s, 5s}));
}

TEST(MainLoop, LocalRequestsRunAPassAndAClosedChannelLeavesTheLoopRunning) {
    LoopRig rig;
    auto [tx, rx] = async::channel<LocalRequest>(4);
    rig.spy.d.requests.emplace(std::move(rx));
    std::vector<std::string> handled;
    rig.spy.d.steps.pause = [&](Daemon&, Pause) -> asio::awaitable<Status> {
        handled.push_back("pause");
        co_return Status{};
    };
    rig.beats = {Beat{}, Beat{}, Beat{}};
    rig.on_beat = [&, sender = std::move(tx)](int n) mutable {
        if (n == 1) {
            sender.try_send(Pause{});
            sender.reset();  // the channel closes once drained
        }
    };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(handled, (std::vector<std::string>{"pause"}));
    // The request's pass came at once; the timer went on after the channel closed.
    EXPECT_EQ(rig.gaps(), (std::vector<Steady::duration>{0s, 5s, 5s}));
}

TEST(MainLoop, APcPasswordWhoseAskerStoppedWaitingIsNotApplied) {
    LoopRig rig;
    auto [tx, rx] = async::channel<LocalRequest>(4);
    rig.spy.d.requests.emplace(std::move(rx));
    std::vector<std::string> applied;
    rig.spy.d.steps.set_pc_password = [&](Daemon&, SetPcPassword r) -> asio::awaitable<Status> {
        applied.push_back(r.user);
        r.reply.try_send(std::nullopt);
        co_return Status{};
    };
    auto [abandoned_reply, abandoned] = async::channel<std::optional<std::string>>(1);
    auto [waiting_reply, waiting] = async::channel<std::optional<std::string>>(1);
    abandoned.close();  // the status pipe's time limit gave up on this one
    tx.try_send(SetPcPassword{SecretBytes(std::string_view("long enough")), "gave up", true, std::move(abandoned_reply)});
    tx.try_send(SetPcPassword{SecretBytes(std::string_view("long enough")), "waits", true, std::move(waiting_reply)});
    rig.beats = {Beat{}, Beat{}, Beat{}};
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(applied, (std::vector<std::string>{"waits"}));
    EXPECT_EQ(waiting.try_receive(), std::optional<std::optional<std::string>>(std::optional<std::string>{}));
}

TEST(MainLoop, AHandlerErrorOfARequestEndsTheLoop) {
    LoopRig rig;
    auto [tx, rx] = async::channel<LocalRequest>(4);
    rig.spy.d.requests.emplace(std::move(rx));
    rig.spy.d.steps.resume = [](Daemon&, Resume) -> asio::awaitable<Status> { co_return fail("Save failed"); };
    tx.try_send(Resume{});
    // The loop may take the due tick before the request: one answered beat keeps it going.
    rig.beats = {Beat{}};
    auto r = rig.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Save failed");
}

TEST(MainLoop, AStopWhileWaitingEndsAtOnceAndOneDuringAHeartbeatLetsItFinish) {
    {
        // The loop waits for real (an hour); a stop from outside ends the wait.
        test::SpyDaemon spy;
        spy.d.next_tick = spy.clock.steady_now() + std::chrono::hours(1);
        spy.d.steps.send_heartbeat = [](Daemon&) -> asio::awaitable<ApiResult<json::Value>> {
            ADD_FAILURE() << "no pass was due";
            co_return json::Value(json::Object{});
        };
        testing::Runtime runtime;
        asio::steady_timer stop(runtime.io(), 20ms);
        stop.async_wait([&](auto) { spy.d.cancel.cancel(); });
        EXPECT_TRUE(runtime.run(main_loop(spy.d), 20s));
    }
    {
        LoopRig rig;
        rig.beats = {Beat{}};
        rig.on_beat = [&](int) { rig.spy.d.cancel.cancel(); };
        ASSERT_TRUE(rig.run());
        // The heartbeat of the stop was answered and its answer dispatched.
        EXPECT_EQ(rig.at.size(), 1u);
        EXPECT_EQ(rig.spy.calls.front(), "enrollment (none)");
        EXPECT_EQ(rig.spy.problem(), "Ready for managed support");
    }
}

TEST(MainLoop, IdentityRejectionTextsTable) {
    const std::pair<std::string_view, bool> cases[] = {
        {"Host API returned HTTP 401", true}, {"HTTP 403", true},   {"TTP 401", false},
        {"HTTP 4013", false},                 {"HTTP 404", false},  {"x HTTP 403 y", false},
    };
    for (const auto& [text, rejected] : cases) EXPECT_EQ(is_identity_rejection(text), rejected) << text;
}

}  // namespace
}  // namespace velmora::daemon
