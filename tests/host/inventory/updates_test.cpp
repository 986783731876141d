#include <gtest/gtest.h>

#include <filesystem>

#include "host/inventory/updates.hpp"
#include "platform/support/daemons.hpp"
#include "platform/support/packagekit.hpp"

namespace velmora::inventory {
namespace {

TEST(InventoryUpdates, AnswerReader) {
    UpdatesAnswer answer;
    answer.succeeded = true;
    for (int i = 0; i < 40; ++i) answer.packages.push_back({2, "pkg" + std::to_string(i) + ";1." + std::to_string(i) + ";amd64;repo", ""});
    answer.packages[3].package_id = " \x01 ";  // no title: left out, but counted
    const UpdateStatus ok = read_updates_answer(answer, 1234);
    EXPECT_EQ(ok.status, kStatusOk);
    EXPECT_EQ(ok.checked_at, 1234u);
    EXPECT_EQ(ok.missing, 40u);
    ASSERT_EQ(ok.titles.size(), 24u);
    EXPECT_EQ(ok.titles[0], "pkg0 1.0");
    EXPECT_EQ(ok.titles[3], "pkg4 1.4");
    EXPECT_EQ(update_title(std::string(400, 'x')), std::string(300, 'x'));
    answer.succeeded = false;
    EXPECT_EQ(read_updates_answer(answer, 99), (UpdateStatus{kStatusUnavailable, 99, std::nullopt, {}}));
}

TEST(InventoryUpdates, NoPackageKitOnTheBusIsUnavailableWithItsTime) {
    char pattern[] = "/tmp/velmora-updates-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto socket = dir / "system.sock";
    auto bus = testing::start_dbus(dir, "system", socket);
    ASSERT_TRUE(bus) << bus.error().chain();
    ManualClock clock;
    clock.set_unix_seconds(1'700'000'123);
    const UpdateStatus status = windows_updates("unix:path=" + socket.string(), clock);
    EXPECT_EQ(status, (UpdateStatus{kStatusUnavailable, 1'700'000'123u, std::nullopt, {}}));
    std::filesystem::remove_all(dir);
}

// packagekitd with its dummy backend on a private bus, its state folder the test's own.
TEST(InventoryUpdates, PackageKitsDummyBackendGivesTheCountAndTheFirstTitles) {
    if (!std::filesystem::exists(testing::kPackageKit)) GTEST_SKIP() << "needs packagekitd (the Debian package packagekit)";
    char pattern[] = "/tmp/velmora-packagekit-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto socket = dir / "system.sock";
    const std::string address = "unix:path=" + socket.string();
    {
        auto bus = testing::start_dbus(dir, "system", socket);
        ASSERT_TRUE(bus) << bus.error().chain();
        auto daemon = testing::start_packagekit(dir, address);
        ASSERT_TRUE(daemon) << daemon.error().chain();

        ManualClock clock;
        clock.set_unix_seconds(1'700'000'456);
        const UpdateStatus status = windows_updates(address, clock, std::chrono::seconds(60));
        EXPECT_EQ(status.status, kStatusOk);
        EXPECT_EQ(status.checked_at, 1'700'000'456u);
        ASSERT_TRUE(status.missing);
        EXPECT_EQ(*status.missing, status.titles.size());
        // In the order PackageKit sent them.
        EXPECT_EQ(status.titles, (std::vector<std::string>{"powertop 1.8-1.fc8", "kernel 2.6.23-0.115.rc3.git1.fc8",
                                                            "gtkhtml2 2.19.1-4.fc8"}));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::inventory
