// The power step against the development server's power routes, with requests signed by the
// server's issuer: the echo the accept must carry, the refusals completed at once, and a sign-out
// carried out by its task, which posts the completion.

#include "host/daemon/power_requests_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include "host/os/windows_target.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/recording_log.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/seeded_logind.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using testing_support::repeat;

struct Broker final : os::PromptBroker {
    std::vector<std::uint32_t> shown;
    Result<int> send_message(std::uint32_t session, std::string_view, std::string_view, std::uint32_t, std::uint32_t,
                             bool) override {
        shown.push_back(session);
        return os::kIdAsync;
    }
};

// Sign-outs only: a restart or shut down asked of it fails the test.
struct NoShutdown final : os::Shutdown {
    Status initiate(const os::ShutdownRequest& r) override {
        ADD_FAILURE() << "shutdown asked: " << r.message;
        return {};
    }
};

const std::string kId1 = repeat("a", 32);
const std::string kId2 = repeat("b", 32);

class PowerRequestsStepTest : public ServerWorkTest {
public:
    PowerRequestsStepTest() {
        d.pool = async::blocking_pool(threads);
        sessions.records = {signed_in_session()};
    }

    std::string request(std::string id, std::string kind) {
        json::Object offer{{"version", 1},          {"purpose", "olvenar-power"}, {"id", std::move(id)},
                           {"tenantId", "tenant-1"}, {"clientId", "client-1"},    {"hostId", "host-1"},
                           {"hostKey", "host-key"},  {"kind", kind},              {"policyVersion", 7},
                           {"expiresAt", kNow + 60}, {"requestedBy", "Ana"}};
        if (kind == "logoff") {
            const auto target = *os::windows_target_of_session(sessions, 2);
            offer["windowsTarget"] = json::object({{"id", target.id}, {"epoch", target.epoch}});
        }
        return signed_by_server(json::Value(offer));
    }

    Status step(json::Array list, const daemon::PowerRequestStarter& start) {
        const json::Value member(std::move(list));
        return runtime.run(daemon::handle_power_requests(d, &member, start));
    }

    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : reports_of("power")) {
            std::string line = r.id.substr(0, 1) + "/" + r.step;
            if (r.step == "complete") line += " " + json::to_text(r.body);
            out.push_back(line);
        }
        return out;
    }

    // A sign-out of session 2 carried out by its task with `signs_out`: run until the task has
    // posted its completion, its notice shown through `broker`.
    void sign_out(std::function<Status(std::uint32_t)> signs_out, Broker& broker) {
        auto services = std::make_shared<power::PowerRequestServices>(no_shutdown);
        services->log = &log;
        services->sessions = &sessions;
        services->prompts = &broker;
        services->sleep = [](std::chrono::seconds) {};
        services->sign_out = std::move(signs_out);
        const std::string envelope = request(kId2, "logoff");
        ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId2, envelope));
        ASSERT_TRUE(step({envelope}, daemon::power_request_starter(
                                         services, [](std::chrono::seconds) -> asio::awaitable<void> { co_return; })));
        run_until([this] { return calls().size() >= 2; });
    }

    ListedSessions sessions;
    testing::RecordingLog log;
    NoShutdown no_shutdown;
    asio::thread_pool threads{2};
};

TEST_F(PowerRequestsStepTest, AnAcceptThatDoesNotEchoTheRequestRunsNothing) {
    const std::string envelope = request(kId1, "restart");
    // The server signed another text for this id.
    ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId1, request(kId1, "shutdown")));
    bool started = false;
    ASSERT_TRUE(step({envelope}, [&](auto&&...) { started = true; }));
    EXPECT_EQ(d.status->lock()->problem, "Power request acknowledgement differs");
    EXPECT_FALSE(started);
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept"}));
    ASSERT_EQ(d.config.consumed.size(), 1u);
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"power:" + kId1, kNow + 3600}));
}

TEST_F(PowerRequestsStepTest, RefusalsAreCompletedAtOnce) {
    d.paused = true;
    const std::string envelope = request(kId1, "restart");
    ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId1, envelope));
    ASSERT_TRUE(step({envelope, envelope}, {}));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept", R"(a/complete {"completed":false,"detail":"Remote access is paused on this PC"})"}));
}

TEST_F(PowerRequestsStepTest, ASignOutIsCarriedOutAndCompleted) {
    Broker broker;
    std::vector<std::uint32_t> signed_out;
    sign_out(
        [&signed_out](std::uint32_t id) -> Status {
            signed_out.push_back(id);
            return {};
        },
        broker);
    EXPECT_EQ(calls(), (std::vector<std::string>{"b/accept", R"(b/complete {"completed":true,"detail":null})"}));
    EXPECT_EQ(broker.shown, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(signed_out, (std::vector<std::uint32_t>{2}));
}

// The sign-out through the test's own logind: it ends the seeded session named in the request,
// leaves the other one, and the task posts its completion.
TEST_F(PowerRequestsStepTest, ASignOutEndsTheSessionInLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    auto logind = testing::SeededLogind::start({{"2", 65534, "nobody"}, {"7", 0, "root"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    Broker broker;
    sign_out([this, address = (*logind)->bus_address()](
                 std::uint32_t id) { return power::sign_out_session(sessions, address, id); },
             broker);
    EXPECT_EQ(calls(), (std::vector<std::string>{"b/accept", R"(b/complete {"completed":true,"detail":null})"}));
    EXPECT_EQ(broker.shown, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE((*logind)->ended("2")) << (*logind)->logind_output();
    EXPECT_EQ((*logind)->stopped_units(), (std::vector<std::string>{"session-2.scope replace"}));
    EXPECT_FALSE((*logind)->leader_running("2"));
    EXPECT_TRUE((*logind)->leader_running("7"));
    auto names = (*logind)->session_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"7"}));
}

TEST(PowerRequestRetries, ThreeAttemptsFiveAndTenSecondsApart) {
    std::vector<int> waits;
    int attempts = 0;
    auto answer = testing::run_async(daemon::post_three_times(
        [&attempts]() -> asio::awaitable<daemon::ApiResult<json::Value>> {
            ++attempts;
            co_return daemon::ApiResult<json::Value>(std::unexpected(daemon::ApiError(Error("down"))));
        },
        [&waits](std::chrono::seconds s) -> asio::awaitable<void> {
            waits.push_back(static_cast<int>(s.count()));
            co_return;
        }));
    EXPECT_FALSE(answer);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waits, (std::vector<int>{5, 10}));
    attempts = 0;
    waits.clear();
    answer = testing::run_async(daemon::post_three_times(
        [&attempts]() -> asio::awaitable<daemon::ApiResult<json::Value>> {
            if (++attempts < 2) co_return daemon::ApiResult<json::Value>(std::unexpected(daemon::ApiError(Error("x"))));
            co_return json::Value(json::Object{});
        },
        [&waits](std::chrono::seconds s) -> asio::awaitable<void> {
            waits.push_back(static_cast<int>(s.count()));
            co_return;
        }));
    EXPECT_TRUE(answer);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(waits, (std::vector<int>{5}));
}

}  // namespace
}  // namespace velmora::test
