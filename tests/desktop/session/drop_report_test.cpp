// The repeated drop report on a virtual clock, against the development server's own route.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vector>

#include "desktop/session/drop_report.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::desktop::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 32 hexadecimal characters; the set-up binds this id on the server, and the report's path names
// it.
constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";

// Runs the retries on a clock that moves only when the code sleeps, so minutes of schedule pass at
// once while the requests still go to a real server.
class DropReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ties the session to the Viewer's user, tenant and Host, so that the server has a session
        // to take the report for.
        server->accounts().bind_session(std::string(kSession), std::string(testing::kViewerUser),
                                        std::string(testing::kTenantId), std::string(testing::kHostId));
        *rt.server_url.lock() = server->origin();
        *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
    }
    // The seconds since the retry started at which each report went out.
    DropReportEnd retry(std::optional<SecretBytes> token = std::nullopt) {
        // Sleeping just moves `now` forward. Requests take no virtual time, so the recorded times
        // are exact sums of the pauses.
        RetryClock clock{[this] { return now; },
                         [this](Clock::duration d) -> boost::asio::awaitable<void> {
                             now += d;
                             co_return;
                         }};
        // Notes the time before sending, so refused reports appear in the list as well.
        ApiTransport counted = [this](const ApiRequest& r) {
            sent_at.push_back(std::chrono::duration<double>(now - start).count());
            return api(r);
        };
        // The drop lies half a second before the start, which lets a test tell time since the drop
        // from time since the retries began.
        DropReport report{"/v1/remote/sessions/" + std::string(kSession) + "/disconnected", std::move(token),
                          start - 500ms};
        return runner.run(retry_drop_report(rt, blocking, counted, std::move(report), clock));
    }

    std::unique_ptr<devserver::DevServer> server = testing::start_devserver(testing::with_hooks());
    Runtime rt;
    ApiTransport api = https_transport();
    // Declared before `now`, which is initialised from it.
    const Clock::time_point start = Clock::time_point() + 1000s;
    Clock::time_point now = start;
    std::vector<double> sent_at;
    boost::asio::thread_pool pool{1};
    async::BlockingPool blocking = async::blocking_pool(pool);
    testing::Runtime runner;
};

TEST_F(DropReportTest, ReportsAtTheScheduleUntilTheServerTakesOne) {
    // The first four reports get a 503 and the fifth is taken. The pauses are 2, 4, 8, 15 and 15
    // seconds, which puts the reports at 2, 6, 14, 29 and 44.
    ASSERT_TRUE(server->script_route("disconnected", devserver::RouteScript{4, 503, std::nullopt}));
    EXPECT_EQ(retry(), DropReportEnd::reported);
    EXPECT_EQ(sent_at, (std::vector<double>{2, 6, 14, 29, 44}));
    auto taken = server->accepted("disconnected");
    ASSERT_EQ(taken->size(), 1u);
    // Said anew for the report that went through: 44 seconds after the start, half a second more since the drop.
    EXPECT_DOUBLE_EQ(taken->front().body.find("droppedSecondsAgo")->as_number()->f, 44.5);
    EXPECT_EQ(taken->front().bearer_digest, hex::encode(crypto::sha256(testing::kViewerToken)));
}

TEST_F(DropReportTest, NoReportStartsAfterSixMinutes) {
    // More failures than the schedule has reports, so only the time limit can end the retries.
    ASSERT_TRUE(server->script_route("disconnected", devserver::RouteScript{1000, 502, std::nullopt}));
    EXPECT_EQ(retry(), DropReportEnd::gave_up);
    ASSERT_FALSE(sent_at.empty());
    // Three reports go out at 2, 6 and 14 seconds, then one every 15 seconds: 14 + 23 * 15 = 359
    // makes 26 in all. The next would start at 374, past the limit of 360.
    EXPECT_EQ(sent_at.size(), 26u);
    EXPECT_EQ(sent_at.back(), 359.0);
    EXPECT_TRUE(server->accepted("disconnected")->empty());
}

TEST_F(DropReportTest, ARefusedTokenEndsTheRetriesAndSignsNobodyOut) {
    // Only the first call is refused, so a second report would have been taken; the single entry
    // in `sent_at` shows that none was tried.
    ASSERT_TRUE(server->script_route("disconnected", devserver::RouteScript{1, 401, std::nullopt}));
    EXPECT_EQ(retry(), DropReportEnd::refused);
    EXPECT_EQ(sent_at.size(), 1u);
    EXPECT_EQ(*rt.sign_in_token.lock(), SecretBytes(testing::kViewerToken));
}

TEST_F(DropReportTest, TheSessionsOwnTokenIsCarried) {
    const std::string own = "session-token-0123456789";
    // The token has to belong to the user the session was bound to in the set-up.
    server->accounts().add_viewer(std::string(testing::kViewerUser), SecretBytes(std::string_view(own)));
    rt.sign_in_token.lock()->wipe();  // signed out meanwhile
    // With the sign-in token wiped, the report can only be accepted through the token it brings
    // along.
    EXPECT_EQ(retry(SecretBytes(std::string_view(own))), DropReportEnd::reported);
    EXPECT_EQ(server->accepted("disconnected")->front().bearer_digest, hex::encode(crypto::sha256(own)));
}

}  // namespace
}  // namespace velmora::desktop::runtime
