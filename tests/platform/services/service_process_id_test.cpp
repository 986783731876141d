/*
 * Checks that service_process_id gives a process id only for a running service with a nonzero one,
 * and an error otherwise. A fake service manager returns one chosen status and records which
 * service it was asked about.
 */
#include <gtest/gtest.h>

#include "platform/os/known_folders.hpp"
#include "platform/services/service_manager.hpp"
#include "tests/platform/support/one_status_services.hpp"

namespace velmora::os {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using test::OneStatus;


TEST(ServiceProcessId, OnlyARunningServiceWithAProcessHasOne) {
    struct Case {
        const char* name;
        std::optional<ServiceStatus> status;
        std::optional<std::uint32_t> pid;  // none: not running
    };
    // The pending and paused rows carry a nonzero process id, so the state alone must rule them
    // out; the second row has the right state but no process.
    const std::vector<Case> cases = {
        {"running", ServiceStatus{ServiceState::running, 4242}, 4242u},
        {"running without a process", ServiceStatus{ServiceState::running, 0}, std::nullopt},
        {"starting up", ServiceStatus{ServiceState::start_pending, 4242}, std::nullopt},
        {"stopping", ServiceStatus{ServiceState::stop_pending, 4242}, std::nullopt},
        {"stopped", ServiceStatus{ServiceState::stopped, 0}, std::nullopt},
        {"paused", ServiceStatus{ServiceState::paused, 4242}, std::nullopt},
    };
    for (const Case& c : cases) {
        OneStatus services;
        services.status = c.status;
        auto pid = service_process_id(services);
        EXPECT_EQ(services.asked, install_names().host_service) << c.name;
        if (c.pid) {
            // value_or(0) turns an unexpected error into a mismatch with 4242 instead of reading a
            // value that is not there.
            EXPECT_EQ(pid.value_or(0), *c.pid) << c.name;
        } else {
            ASSERT_FALSE(pid) << c.name;
            EXPECT_EQ(pid.error().message(), "Host service is not running") << c.name;
        }
    }
    // No status is set here, and the lookup must fail with its own code.
    OneStatus none;
    auto missing = service_process_id(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), 1060);
}

}  // namespace
}  // namespace velmora::os
