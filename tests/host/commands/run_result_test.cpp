// A run's result posted to the development server's command route: retried
// after 429 and 5xx with the run's waits, final at any other answer, given up
// after the fourth attempt.

#include "host/commands/run_result.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "tests/host/commands/server_api.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kId = "22222222-2222-2222-2222-222222222222";
const std::string kResult = "/v1/remote/hosts/host-1/commands/" + kId + "/result";

class RunResultTest : public ::testing::Test {
protected:
    RunResultTest() : server(testing::start_devserver(testing::with_hooks())), api(devserver_host_api(*server)) {}

    std::size_t post(std::vector<unsigned> scripted) {
        std::vector<devserver::ScriptedAnswer> answers;
        for (unsigned s : scripted) answers.push_back(devserver::ScriptedAnswer{s, "{}", {}, {}, {}});
        EXPECT_TRUE(server->script_answers("POST", kResult, std::move(answers)));
        const Sleep sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            slept.push_back(d);
            co_return;
        };
        return runtime.run(post_run_result(api, kResult, run_result_body(cancelled_outcome(), nullptr),
                                           CommandTimings{}, sleep));
    }
    std::size_t results_kept() {
        const auto reports = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(reports);
        return reports ? reports->size() : 0;
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    daemon::HostApi api;
    std::vector<std::chrono::milliseconds> slept;
};

TEST_F(RunResultTest, RetriedAfterAServerErrorUntilTaken) {
    EXPECT_EQ(post({503}), 2u);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{5000ms});
    EXPECT_EQ(results_kept(), 1u);
}

TEST_F(RunResultTest, ARefusalIsFinal) {
    EXPECT_EQ(post({404}), 1u);
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(results_kept(), 0u);
}

TEST_F(RunResultTest, GivenUpAfterFourAttempts) {
    EXPECT_EQ(post({429, 500, 502, 503, 200}), 4u);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{5000ms, 10000ms, 20000ms}));
    EXPECT_EQ(results_kept(), 0u);
}

}  // namespace
}  // namespace velmora::commands
