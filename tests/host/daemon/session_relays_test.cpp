// The relays of a running session's engine: host events to the chat, the
// participants and the one start confirmation; audit events posted, answered,
// kept as the recent activity and counted against the watchers; and the
// wallpaper restore started as the user and given at most its time.

#include "host/daemon/session_relays.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "engine/json/json.hpp"
#include "support/async.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using Posted = std::vector<std::pair<std::string, std::string>>;

// The helpers queue all their events first, drop the sending end and then await the relay to its
// return. Each test therefore inspects the results after the relay has finished, and no check
// depends on timing. What the relay did shows up in `posted`, in the acknowledgement or the
// replies, and in the shared `control`.
class SessionRelaysTest : public ::testing::Test {
protected:
    // The call is recorded before the failure is decided, so a post that fails still appears in
    // `posted`. The returned closure holds `this` and must not outlive the fixture.
    SessionEventPost poster() {
        return [this](std::string kind, std::string detail) -> asio::awaitable<ApiResult<void>> {
            posted.emplace_back(kind, detail);
            if (failing.contains(kind)) co_return std::unexpected(ApiError(Error("Host API returned HTTP 503")));
            co_return ApiResult<void>{};
        };
    }
    // Relays `events` through to the channel's end; how many start confirmations arrived.
    int relay_host(const std::vector<std::string>& events) {
        // The closure is a temporary that lives to the end of the full expression, and run()
        // returns only with the coroutine's result, so the captures by reference stay valid across
        // every suspension.
        return runtime.run([&]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            // No structured bindings in a coroutine: g++ 12 destroys one of them twice.
            auto channel = async::channel<json::Value>(16);
            auto ack = direct::one_shot<session::host::StartAck>(ex);
            for (const std::string& e : events) {
                auto value = json::read<json::Value>(e);
                EXPECT_TRUE(value) << e;
                // Nothing reads the channel yet, so all events of a test have to fit in its 16
                // places.
                EXPECT_EQ(channel.first.try_send(std::move(*value)), async::Offer::queued);
            }
            { auto drop = std::move(channel.first); }
            // The sender is gone by now, so the relay meets the end of the channel after the last
            // queued event and returns. With a live sender this await would go on waiting for
            // more.
            co_await relay_host_events(poster(), "s-1", std::move(channel.second), std::move(ack.first),
                                       "workers ready in 0.2 s", control);
            // The relay has returned, so the confirmation is either there already or will not
            // come; looking without waiting is enough.
            co_return ack.second.try_take() ? 1 : 0;
        }());
    }
    // The replies of the engine's audit events, in order.
    std::vector<bool> relay_audits(const std::vector<std::pair<std::string, std::string>>& audits) {
        return runtime.run([&]() -> asio::awaitable<std::vector<bool>> {
            auto ex = co_await asio::this_coro::executor;
            auto channel = async::channel<session::host::AuditRequest>(16);
            std::vector<direct::OneShotReceiver<bool>> replies;
            for (const auto& audit : audits) {
                auto reply = direct::one_shot<bool>(ex);
                replies.push_back(std::move(reply.second));
                // The answering half travels inside the request, while the receiving half was put
                // in `replies` at the same position, which keeps answers and audits in step.
                EXPECT_EQ(channel.first.try_send({audit.first, audit.second, std::move(reply.first)}),
                          async::Offer::queued);
            }
            { auto drop = std::move(channel.first); }
            co_await relay_audit_events(poster(), std::move(channel.second), control, clock);
            std::vector<bool> out;
            // A request that was never answered reads as false too, the same as one answered with
            // a refusal.
            for (auto& r : replies) out.push_back(r.try_take().value_or(false));
            co_return out;
        }());
    }

    testing::Runtime runtime;
    // The clock stands still at 1,700,000,000 s, so the time stamped on an activity entry can be
    // compared exactly.
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}};
    std::shared_ptr<SessionControl> control = [] {
        auto c = std::make_shared<SessionControl>();
        c->chat = std::make_shared<chat::Hub>();
        return c;
    }();
    Posted posted;
    // Kinds whose post gets the 503 answer, matched by the whole name.
    std::set<std::string> failing;
};

// The part in parentheses is the text relay_host() hands to the relay; the two have to change
// together.
const std::string kStarted = "Peer verified; encrypted installed Host session active (workers ready in 0.2 s)";

TEST_F(SessionRelaysTest, HostEventsReachTheChatTheParticipantsAndTheStartOnce) {
    // The chat of "s-1" is opened before the relay runs, under the same session id that
    // relay_host() passes.
    auto outgoing = control->chat->open("s-1", "Ann");
    const int confirmed = relay_host({
        R"({"type":"chat","text":5})",
        R"({"type":"chat","text":"hello"})",
        R"(["chat"])",
        R"({"type":"other"})",
        R"({"type":"active"})",
        R"({"type":"participants","participants":[{"id":"p1","name":"Ann","primary":true,"controlling":true}]})",
        R"({"type":"active"})",
    });
    // Two "active" events are in the list and both are posted, yet the one-shot confirmation can
    // be given only once.
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(posted, (Posted{{"session.started", kStarted}, {"session.started", kStarted}}));
    auto snapshot = control->chat->snapshot("s-1");
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->messages.size(), 1u) << "a chat text that is a number is ignored";
    EXPECT_EQ(snapshot->messages[0].text, "hello");
    EXPECT_FALSE(snapshot->messages[0].local);
    EXPECT_EQ(*control->participants.lock(), (std::vector<Participant>{{"p1", "Ann", true, true}}));
}

// The participants event behind the failing "active" is already queued. It would be applied if the
// relay went on after the failure, so the empty list proves that it stopped.
TEST_F(SessionRelaysTest, AFailedStartPostEndsTheRelayWithTheConfirmationUnsent) {
    failing.insert("session.started");
    const int confirmed = relay_host({R"({"type":"active"})", R"({"type":"participants","participants":[{"id":"p1"}]})"});
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(control->participants.lock()->empty()) << "nothing is relayed after the failed start";
}

TEST_F(SessionRelaysTest, AuditEventsArePostedAnsweredAndCounted) {
    struct Case {
        std::string name;
        std::uint64_t watchers_before;
        bool fails;
        bool reply;
        std::uint64_t watchers_after;
        bool kept;
    };
    // The count never goes below zero: a watcher leaving at 0 leaves 0, and at 2 leaves 1. A join
    // that is posted keeps the 2, while one whose post fails takes it to 1. The last row is posted
    // and answered with true but does not enter the activity.
    const std::vector<Case> cases = {
        {"session.watcher_left", 0, false, true, 0, true},
        {"session.watcher_left", 2, false, true, 1, true},
        {"session.watcher_joined", 2, true, false, 1, false},
        {"session.watcher_joined", 2, false, true, 2, true},
        {"file.upload", 0, true, false, 0, false},
        {"session.started_somewhere", 0, false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one `control`, so the activity, the count and the failing kinds are set
        // afresh each time.
        control->activity->lock()->clear();
        control->watcher_count = c.watchers_before;
        failing.clear();
        if (c.fails) failing.insert(c.name);
        EXPECT_EQ(relay_audits({{c.name, "detail"}}), std::vector<bool>{c.reply});
        EXPECT_EQ(control->watcher_count.load(), c.watchers_after);
        EXPECT_EQ(control->activity->lock()->size(), c.kept ? 1u : 0u);
    }
}

// Eight audits go in, uploads 0 to 6 and one clipboard read. Six stay: uploads 2 to 6 and the
// clipboard read, which is why the front is "file 2".
TEST_F(SessionRelaysTest, TheActivityKeepsTheLastSixWithCleanedDetails) {
    std::vector<std::pair<std::string, std::string>> audits;
    for (int i = 0; i < 7; ++i) audits.emplace_back("file.upload", "file " + std::to_string(i));
    audits.emplace_back("clipboard.read", std::string(250, 'x') + "\tend");
    EXPECT_EQ(relay_audits(audits), std::vector<bool>(8, true));
    const auto list = *control->activity->lock();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.front().detail, "file 2");
    EXPECT_EQ(list.back().kind, "clipboard.read");
    // The detail of 254 characters is cut to 199 and an ellipsis, 200 characters in all.
    EXPECT_EQ(list.back().detail, std::string(199, 'x') + "\u2026");
    EXPECT_EQ(list.back().at, 1'700'000'000u);
    // The limit of six applies to the kept list alone; all eight were posted.
    EXPECT_EQ(posted.size(), 8u);
}

TEST_F(SessionRelaysTest, TheWallpaperRestoreStartsTheProgramAsTheUserAndEndsItsJobInTime) {
    std::vector<std::string> launched;
    WallpaperRestore restore;
    restore.require_local_system = [] { return Status{}; };
    restore.program = []() -> Result<std::filesystem::path> { return std::filesystem::path("/bin/sleep"); };
    // The child sleeps for 30 s against a wait of 200 ms, so it cannot have ended by itself when
    // the task returns.
    restore.wait = std::chrono::milliseconds(200);
    pid_t pid = 0;
    // Stands in for starting a program in a user's session. It records the requested program and
    // arguments, but runs its own sleep with "30" whatever was asked for.
    restore.launch = [&](std::uint32_t id, const std::filesystem::path& program,
                         std::string_view args) -> Result<os::LaunchedProcess> {
        launched.push_back(std::to_string(id) + " " + program.string() + " " + std::string(args));
        process::Child child;
        child.program = "/bin/sleep";
        child.arguments = {"30"};
        auto started = process::Process::start(child);
        if (!started) return std::unexpected(started.error());
        // The pid is read before the process is moved into the result.
        pid = started->pid();
        return os::LaunchedProcess{std::move(*started), {}, static_cast<std::uint32_t>(pid)};
    };
    runtime.run([&]() -> asio::awaitable<int> {
        co_await restore_wallpaper_task(restore, 3);
        co_return 0;
    }());
    EXPECT_EQ(launched, std::vector<std::string>{"3 /bin/sleep --restore-wallpaper"});
    ASSERT_NE(pid, 0);
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that was killed but
    // not yet reaped would still exist, so the check also needs the reaping done.
    EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its time";

    // A service not running as root starts nothing; nor does a sign-in screen without a user.
    launched.clear();
    // The same `restore` is used again with only this check failing, so an empty `launched` means
    // that the check comes before the launch.
    restore.require_local_system = [] { return Status(fail("not root")); };
    runtime.run([&]() -> asio::awaitable<int> {
        co_await restore_wallpaper_task(restore, 3);
        co_return 0;
    }());
    EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace velmora::daemon
