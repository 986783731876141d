// The machine's systemd as the Host's service manager where the machine runs none (a container,
// a machine started with another init): every call says so, in terms of what the Host needs.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/services/systemd_manager.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {
namespace {

TEST(SystemdManager, WithoutSystemdEveryCallSaysTheHostNeedsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /run/systemd takes a mount namespace, which needs root";
    // A /run of its own hides /run/systemd/system, the mark systemd leaves when it is the machine's.
    auto answered = testing::run_with_private_mounts({}, [] {
        SystemdServiceManager manager;
        std::string out = manager.manager_running() ? "running" : "none";
        const auto status = manager.query_status("VelmoraHost");
        out += "\n" + (status ? std::string("ok") : status.error().message());
        const Status started = manager.start("VelmoraHost");
        out += "\n" + (started ? std::string("ok") : started.error().message());
        const auto listed = manager.list_services();
        out += "\n" + (listed ? std::string("ok") : listed.error().message());
        return out;
    });
    ASSERT_TRUE(answered) << answered.error().chain();
    const std::string said(kNoSystemd);
    EXPECT_EQ(*answered, "none\n" + said + "\n" + said + "\n" + said);
    EXPECT_EQ(said, "This machine runs no systemd; the Host installs as a systemd service");
}

}  // namespace
}  // namespace velmora::platform
