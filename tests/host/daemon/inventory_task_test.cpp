// The service's inventory task against the development server over real
// HTTPS on loopback: the Host's headers and the sorted upload form are what
// the server accepts, the credentials are re-read for every upload, a refusal
// counts as an attempt, and the Host secret's copy leaves nothing in freed
// memory.

#include "host/daemon/inventory_task.hpp"

#include <gtest/gtest.h>


#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/inventory_passes.hpp"
#include "support/freed_memory.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

class InventoryTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = testing::start_devserver(testing::with_hooks());
        server->accounts().add_host(std::string(kTenantId), "host-2", SecretBytes("host-2-secret-0123456789"));
        auto built = build_api_client(5s);
        ASSERT_TRUE(built) << built.error().chain();
        client = std::move(*built);
        record.os = inventory::OsInfo{};
        record.machine_name = "pc-1";
    }

    IdentitySnapshot credentials(std::string host = std::string(kHostId), std::string secret = std::string(kHostSecret)) {
        return IdentitySnapshot{server->origin(), std::string(kTenantId), std::move(host), SecretBytes(secret)};
    }

    // Runs the task for `passes` passes, each pause `pause` long on the manual clock.
    void run(async::WatchSender<IdentitySnapshot>& cell, std::size_t passes, std::chrono::seconds pause,
             std::function<void(std::size_t)> after = {}) {
        async::CancellationToken stop;
        inventory::ReportParts parts = testing::manual_passes({clock, record, outcomes, passes, pause, std::move(after)}, stop);
        auto status = std::make_shared<SharedProtectorKind>();
        {
            auto kind = status->lock();
            kind->kind = "tpm";
            kind->key_rotated_at = 1'690'000'000;
        }
        auto task = [&]() -> asio::awaitable<bool> {
            co_await run_inventory_task(stop, status, cell.subscribe(), client, std::move(parts));
            co_return true;
        };
        EXPECT_TRUE(rt.run(task()));
    }

    std::size_t kept(const std::string& host = std::string(kHostId)) {
        auto records = server->host_records(std::string(kTenantId), host);
        return records ? records->inventories.size() : 0;
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime rt;
    HttpClient client;
    ManualClock clock;
    inventory::InventoryReport record;
    std::vector<Status> outcomes;
};

TEST_F(InventoryTaskTest, TheServerKeepsTheRecordAndItsIdentityFieldsOnceUntil900Seconds) {
    async::WatchSender<IdentitySnapshot> cell(credentials());
    run(cell, 10, 120s);
    for (const Status& s : outcomes) EXPECT_TRUE(s) << s.error().chain();
    // Sent at 0 s and at 960 s, the first pass 900 s or more after the first attempt.
    ASSERT_EQ(kept(), 2u);
    auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
    EXPECT_EQ(*records->inventories[0].find("identityProtection"), json::Value("tpm"));
    EXPECT_EQ(*records->inventories[0].find("keyRotatedAt"), json::Value(1'690'000'000));
}

TEST_F(InventoryTaskTest, NewCredentialsAloneSendNothingAndTheNextRecordGoesToTheNewHost) {
    async::WatchSender<IdentitySnapshot> cell(credentials());
    run(cell, 3, 120s, [&](std::size_t n) {
        if (n == 1) cell.send(credentials("host-2", "host-2-secret-0123456789"));
        if (n == 2) record.machine_name = "pc-renamed";
    });
    EXPECT_EQ(kept(), 1u);
    ASSERT_EQ(kept("host-2"), 1u);
    auto records = server->host_records(std::string(kTenantId), "host-2");
    EXPECT_EQ(*records->inventories[0].find("machineName"), json::Value("pc-renamed"));
}

TEST_F(InventoryTaskTest, ARefusedUploadCountsAsAnAttempt) {
    async::WatchSender<IdentitySnapshot> cell(credentials(std::string(kHostId), "wrong-secret-0123456789"));
    run(cell, 3, 120s);
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_FALSE(outcomes[0]);
    EXPECT_EQ(outcomes[0].error().message(), inventory::kNotAccepted);
    EXPECT_NE(outcomes[0].error().chain().find("401"), std::string::npos) << outcomes[0].error().chain();
    EXPECT_TRUE(outcomes[1]);  // not tried again before 900 s
    EXPECT_TRUE(outcomes[2]);
    EXPECT_EQ(kept(), 0u);
}

TEST_F(InventoryTaskTest, AServerErrorAnAnswerThatIsNotJsonAndNoServerAreNotAccepted) {
    devserver::ScriptedAnswer error;
    error.status = 500;
    devserver::ScriptedAnswer not_json;
    not_json.body = "<html>";
    const std::string path = "/v1/remote/hosts/" + std::string(kHostId) + "/inventory";
    ASSERT_TRUE(server->script_answers("POST", path, {error, not_json}));
    async::WatchSender<IdentitySnapshot> cell(credentials());
    run(cell, 3, 120s, [&](std::size_t n) {
        record.machine_name = "pc-after-" + std::to_string(n);  // a change: each pass uploads
        if (n == 2) {
            IdentitySnapshot gone = credentials();
            gone.server = "https://127.0.0.1:1";
            cell.send(std::move(gone));
        }
    });
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_FALSE(outcomes[i]) << "pass " << i + 1;
        EXPECT_EQ(outcomes[i].error().message(), inventory::kNotAccepted);
    }
    EXPECT_NE(outcomes[0].error().chain().find("HTTP 500"), std::string::npos) << outcomes[0].error().chain();
    EXPECT_EQ(kept(), 0u);
}

TEST_F(InventoryTaskTest, TheSecretsCopyLeavesNothingInFreedMemory) {
    const IdentitySnapshot now = credentials();
    testing::FreedMemoryWatch watch(kHostSecret);
    {
        auto posted = rt.run(post_inventory(client, now, json::to_text(inventory::upload_object(record))));
        EXPECT_TRUE(posted) << posted.error().chain();
    }
    EXPECT_EQ(watch.leaks(), 0u);
    EXPECT_GT(watch.freed(), 0u);
    EXPECT_EQ(kept(), 1u);
}

}  // namespace
}  // namespace velmora::daemon
