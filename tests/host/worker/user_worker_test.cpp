// The signed-in user's worker: who may have one, one start for requests
// that come together, the 10 s memory of a failed start on a clock the test
// moves, and the status text of the workers' start.

#include "host/worker/user_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"

namespace velmora::worker {
namespace {

namespace asio = boost::asio;

// A worker handle over a real process that has nothing to do with pipes.
Worker placeholder_worker() {
    process::Child child;
    child.program = "/bin/sleep";
    child.arguments = {"30"};
    auto started = process::Process::start(child);
    const auto pid = static_cast<std::uint32_t>(started->pid());
    return Worker{std::nullopt, os::LaunchedProcess{std::move(*started), nullptr, pid}, 0};
}

struct Starts {
    int count = 0;
    std::optional<Error> failure;
    StartUserWorker starter() {
        return [this]() -> asio::awaitable<Result<Worker>> {
            ++count;
            // Long enough that a second request arrives while this start runs.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
            if (failure) co_return fail(*failure);
            co_return placeholder_worker();
        };
    }
};

std::string text_of(const Result<Worker*>& r) { return r ? std::string("worker") : r.error().message(); }

TEST(UserWorker, WhoMayHaveOne) {
    const security::WindowsTarget user{2, std::string(64, 'a')};
    const security::WindowsTarget sign_in{2, security::sign_in_screen_epoch(2)};
    // Permissions × the target's sign-in: whether the main worker runs elevated, and whether a
    // user's worker runs beside it.
    const struct {
        std::uint32_t permissions;
        bool at_sign_in;
        bool elevated;
        bool user_worker;
    } cases[] = {
        {0x43, false, true, true},   {0x43, true, true, true},    {0x41, false, true, false},
        {0x03, false, false, false}, {0x03, true, false, false},  {0x81, true, true, false},
        {0x81, false, false, false}, {0x3F, false, false, false}, {0x51, false, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_main(c.permissions, c.at_sign_in ? sign_in : user), c.elevated)
            << c.permissions << (c.at_sign_in ? " at the sign-in screen" : "");
        EXPECT_EQ(user_worker_allowed(c.permissions), c.user_worker) << c.permissions;
    }
    EXPECT_EQ(user_worker_start(0x1FF).permissions, 0x13Fu);
    EXPECT_EQ(user_worker_start(0x1FF).session_permissions, 0x1FFu);
}

TEST(UserWorker, TwoRequestsAtOnceStartOneWorker) {
    using namespace asio::experimental::awaitable_operators;
    Starts starts;
    UserWorkerCell cell(starts.starter(), true, true);
    auto both = velmora::testing::run_async([&]() -> asio::awaitable<std::pair<Worker*, Worker*>> {
        std::pair<Worker*, Worker*> got{};
        auto first = [&]() -> asio::awaitable<void> { got.first = (co_await cell.user_worker()).value_or(nullptr); };
        auto second = [&]() -> asio::awaitable<void> { got.second = (co_await cell.user_worker()).value_or(nullptr); };
        co_await (first() && second());
        co_return got;
    }());
    EXPECT_EQ(starts.count, 1);
    ASSERT_NE(both.first, nullptr);
    EXPECT_EQ(both.first, both.second);
}

TEST(UserWorker, FailureIsRememberedForTenSeconds) {
    ManualClock clock;
    Starts starts;
    starts.failure = Error("The worker did not connect within 15 s", Error("cause"));
    UserWorkerCell cell(starts.starter(), true, true, clock);
    const std::string expected =
        std::string(kUserWorkerFailed) + "The worker did not connect within 15 s: cause";
    EXPECT_EQ(text_of(velmora::testing::run_async(cell.user_worker())), expected);
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(text_of(velmora::testing::run_async(cell.user_worker())), expected);
    EXPECT_EQ(starts.count, 1) << "no attempt within the memory";
    clock.advance(std::chrono::seconds(9));
    starts.failure.reset();
    EXPECT_EQ(text_of(velmora::testing::run_async(cell.user_worker())), "worker");
    EXPECT_EQ(starts.count, 2);
}

TEST(UserWorker, SignInScreenSessionStartsNothing) {
    Starts starts;
    UserWorkerCell cell(starts.starter(), true, user_worker_allowed(0x81));
    EXPECT_EQ(text_of(velmora::testing::run_async(cell.user_worker())), kSignInForUserWork);
    UserWorkerCell not_root(starts.starter(), false, true);
    EXPECT_EQ(text_of(velmora::testing::run_async(not_root.user_worker())), kSignInForUserWork);
    EXPECT_EQ(starts.count, 0);
}

TEST(UserWorker, CapabilityRefusalIsTheStartsText) {
    Starts starts;
    starts.failure = Error("Invalid worker capabilities");
    UserWorkerCell cell(starts.starter(), true, true);
    EXPECT_EQ(text_of(velmora::testing::run_async(cell.user_worker())),
              std::string(kUserWorkerFailed) + "Invalid worker capabilities");
}

TEST(UserWorker, ReadyText) {
    using std::chrono::milliseconds;
    EXPECT_EQ(describe_worker_start(milliseconds(420), std::nullopt), "workers ready in 0.4 s");
    EXPECT_EQ(describe_worker_start(milliseconds(1260), std::nullopt), "workers ready in 1.3 s");
    std::string note;
    for (int i = 0; i < 1000; ++i) note += "\xC3\xA9";
    EXPECT_EQ(describe_worker_start(milliseconds(0), note), "workers ready in 0.0 s; " + note.substr(0, 800));
}

}  // namespace
}  // namespace velmora::worker
