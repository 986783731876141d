// The power step against the development server's power routes, with requests signed by the
// server's issuer: the echo the accept must carry, the refusals completed at once, and a sign-out
// carried out by its task, which posts the completion.

#include "host/daemon/power_requests_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "host/os/windows_target.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/recording_log.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using testing_support::repeat;

struct Sessions final : os::SessionProvider {
    std::vector<os::SessionRecord> records;
    Result<std::vector<os::SessionRecord>> sessions() override { return records; }
};

struct Broker final : os::PromptBroker {
    std::vector<std::uint32_t> shown;
    Result<int> send_message(std::uint32_t session, std::string_view, std::string_view, std::uint32_t, std::uint32_t,
                             bool) override {
        shown.push_back(session);
        return os::kIdAsync;
    }
};

const std::string kId1 = repeat("a", 32);
const std::string kId2 = repeat("b", 32);

class PowerRequestsStepTest : public ServerWorkTest {
public:
    PowerRequestsStepTest() {
        d.pool = async::blocking_pool(threads);
        os::SessionRecord r;
        r.id = 2;
        r.name = "2";
        r.uid = 65534;
        r.active = true;
        r.console = true;
        r.created_us = 1'700'000'000'000'001;
        r.user_name = "person";
        sessions.records = {r};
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

    Sessions sessions;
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
    testing::RecordingLog log;
    Broker broker;
    std::vector<std::uint32_t> signed_out;
    auto services = std::make_shared<power::PowerRequestServices>();
    services->log = &log;
    services->sessions = &sessions;
    services->prompts = &broker;
    services->sleep = [](std::chrono::seconds) {};
    services->sign_out = [&signed_out](std::uint32_t id) -> Status {
        signed_out.push_back(id);
        return {};
    };
    const std::string envelope = request(kId2, "logoff");
    ASSERT_TRUE(server->offer_power_request("tenant-1", "host-1", kId2, envelope));
    ASSERT_TRUE(step({envelope}, daemon::power_request_starter(
                                     services, [](std::chrono::seconds) -> asio::awaitable<void> { co_return; })));
    run_until([this] { return calls().size() >= 2; });
    EXPECT_EQ(calls(), (std::vector<std::string>{"b/accept", R"(b/complete {"completed":true,"detail":null})"}));
    EXPECT_EQ(broker.shown, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(signed_out, (std::vector<std::uint32_t>{2}));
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
