// Velmora-Service itself as the Host unit of a real systemd in namespaces of the test's own,
// installed at the machine's own places (private copies of /etc, /var/lib and /opt in the
// namespaces' mounts): its Host daemon registers at the development server, which it trusts
// through the development override file, heartbeats, and stops cleanly on systemctl stop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/json/json.hpp"
#include "tests/host/main/installed_host_fixture.hpp"

namespace velmora::main {
namespace {

using namespace std::chrono_literals;
using test::NamespacedSystemd;

using InstalledHostService = test_support::InstalledHost;

TEST_F(InstalledHostService, RegistersHeartbeatsAndStopsCleanlyOnSystemctlStop) {
    ASSERT_TRUE(installer::start_service_if_stopped(*control_, host_definition()));

    const bool heartbeat = NamespacedSystemd::eventually(60s, [&] { return heartbeats() >= 1; });
    EXPECT_TRUE(heartbeat) << unit_state();
    ASSERT_TRUE(heartbeat);
    // Its daemon goes on: once the server holds its long poll, a wake brings the next pass.
    const std::string host = host_id();
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        auto held = server_->held_waits("development", host);
        return held && *held > 0;
    }));
    const std::size_t before = heartbeats();
    ASSERT_TRUE(server_->wake_host("development", host));
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return heartbeats() > before; }));
    // Each heartbeat reports the PC's load; the processor's use from the second on, as it is
    // measured between two.
    if (auto records = server_->host_records("development", host); records && records->heartbeats.size() >= 2) {
        const json::Value* vitals = records->heartbeats.back().find("vitals");
        ASSERT_NE(vitals, nullptr);
        const json::Value* total = vitals->find("memoryTotalBytes");
        const json::Value* used = vitals->find("memoryUsedBytes");
        ASSERT_TRUE(total != nullptr && used != nullptr) << json::to_text(*vitals);
        EXPECT_GT(total->as_u64().value_or(0), 0u);
        EXPECT_LE(used->as_u64().value_or(~0ull), total->as_u64().value_or(0));
        EXPECT_NE(vitals->find("cpuPercent"), nullptr) << json::to_text(*vitals);
    } else {
        ADD_FAILURE() << "fewer than two heartbeats recorded";
    }
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
    // Its identity went to the machine's own state folder.
    EXPECT_TRUE(std::filesystem::exists(systemd_->inside("/var/lib/velmora")));

    EXPECT_EQ(systemd_->systemctl({"stop", "VelmoraHost.service"}).exit_code, 0);
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "inactive");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "Result"), "success");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ExecMainStatus"), "0");
}

}  // namespace
}  // namespace velmora::main
