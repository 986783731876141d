// The in-process Host's inventory task as the run-once Host starts it: a fixed
// HostConfig copy, host_post over real HTTPS to the development server, the
// desktop program's failure texts, and no identity fields.

#include "desktop/runtime/host_inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>

#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/inventory_passes.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace asio = boost::asio;

struct TaskRun {
    std::unique_ptr<devserver::DevServer> server = testing::start_devserver(testing::with_hooks());
    ManualClock clock;
    inventory::InventoryReport record;
    std::vector<Status> outcomes;
    asio::thread_pool threads{1};

    TaskRun() {
        record.os = inventory::OsInfo{};
        record.machine_name = "pellwin-pc";
        record.identity_protection = "tpm";
    }

    void go(HostConfig config, std::size_t passes, std::function<void(std::size_t)> after = {}) {
        testing::Runtime rt;
        async::CancellationToken host_token;
        inventory::ReportParts parts =
            testing::manual_passes({clock, record, outcomes, passes, inventory::kPassPause, std::move(after)}, host_token);
        auto task = [&]() -> asio::awaitable<bool> {
            co_await inventory_report_task(std::move(config), https_transport(), async::blocking_pool(threads),
                                           host_token.child(), std::move(parts));
            co_return true;
        };
        EXPECT_TRUE(rt.run(task()));
    }

    std::vector<json::Value> kept() {
        auto records = server->host_records(std::string(testing::kTenantId), std::string(testing::kHostId));
        return records ? records->inventories : std::vector<json::Value>{};
    }
    HostConfig config(std::string secret = std::string(testing::kHostSecret)) {
        return HostConfig{server->origin(), std::string(testing::kTenantId), std::string(testing::kHostId),
                          SecretBytes(secret)};
    }
};

TEST(InProcessHostInventory, UploadsOnceThenAgainOnlyAfterAChangeOr900Seconds) {
    TaskRun run;
    // Passes at 0, 120, ... 1080 s; a change after the third.
    run.go(run.config(), 10, [&](std::size_t n) {
        if (n == 3) run.record.model = "X2";
    });
    for (const Status& s : run.outcomes) EXPECT_TRUE(s) << s.error().chain();
    const auto kept = run.kept();
    // At 0 s and at 360 s (the change); the next would be due at 1260 s, after the last pass.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].find("identityProtection"), nullptr);
    EXPECT_EQ(*kept[1].find("model"), json::Value("X2"));
}

TEST(InProcessHostInventory, ARefusedUploadIsNotAccepted) {
    TaskRun run;
    run.go(run.config("host-secret-wrong"), 1);
    ASSERT_EQ(run.outcomes.size(), 1u);
    ASSERT_FALSE(run.outcomes[0]);
    EXPECT_EQ(run.outcomes[0].error().message(), inventory::kNotAccepted);
    EXPECT_NE(run.outcomes[0].error().chain().find("Rejected(401)"), std::string::npos) << run.outcomes[0].error().chain();
    EXPECT_TRUE(run.kept().empty());
}

// A Host that stops while its upload waits for a blocking thread: the upload, run later, carries
// what it sends with it instead of reaching into the stopped task.
TEST(InProcessHostInventory, AnUploadThatOutlivesTheStoppedTaskUsesNothingOfIt) {
    std::mutex lock;
    std::vector<std::function<void()>> waiting;
    const async::BlockingPool held = [&](std::function<void()> job) {
        std::lock_guard guard(lock);
        waiting.push_back(std::move(job));
    };
    std::vector<std::string> targets;
    const ApiTransport transport = [&](const ApiRequest& request) -> Result<ApiReply> {
        targets.push_back(request.target);
        return fail("the server is gone");
    };
    ManualClock clock;
    inventory::InventoryReport record;
    record.machine_name = "pellwin-pc";
    std::vector<Status> outcomes;
    {
        asio::io_context io;
        async::CancellationToken host_token;
        inventory::ReportParts parts =
            testing::manual_passes({clock, record, outcomes, 1, inventory::kPassPause, {}}, host_token);
        HostConfig config{"https://127.0.0.1:9", "tenant-1", "host-1", SecretBytes(std::string("secret"))};
        asio::co_spawn(io, inventory_report_task(std::move(config), transport, held, host_token.child(), std::move(parts)),
                       asio::detached);
        for (int i = 0; i < 500; ++i) {
            io.run_for(std::chrono::milliseconds(10));
            std::lock_guard guard(lock);
            if (!waiting.empty()) break;
        }
        ASSERT_EQ(waiting.size(), 1u) << "the upload never reached the blocking pool";
    }  // the Host's context, and the task's frames with it, are gone
    waiting.front()();
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/remote/hosts/host-1/inventory"}));
    EXPECT_TRUE(outcomes.empty());
}

TEST(InProcessHostInventory, InventoryPath) {
    EXPECT_EQ(inventory_path("host-1"), "/v1/remote/hosts/host-1/inventory");
    // The id stays one segment of the Host's own resource.
    const auto encoded = inventory_path("../x");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->find(".."), std::string::npos);
    EXPECT_EQ(std::count(encoded->begin(), encoded->end(), '/'), 5);
    EXPECT_FALSE(inventory_path(""));
}

}  // namespace
}  // namespace velmora::desktop::runtime
