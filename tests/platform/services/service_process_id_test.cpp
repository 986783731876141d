#include <gtest/gtest.h>

#include "platform/os/known_folders.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::os {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// A service manager that knows one service's status and nothing else.
class OneStatus final : public platform::ServiceManager {
public:
    std::optional<ServiceStatus> status;  // none: no such service
    std::string asked;

    Result<ServiceStatus> query_status(std::string_view name) override {
        asked = name;
        if (!status) return fail(platform::service_error("The specified service does not exist as an installed service", 1060));
        return *status;
    }
    Result<platform::ServiceConfig> query_config(std::string_view) override { return fail("unused"); }
    bool delete_flag(std::string_view) override { return false; }
    Result<std::string> query_description(std::string_view) override { return fail("unused"); }
    Result<platform::FailureActions> query_failure_actions(std::string_view) override { return fail("unused"); }
    Status create(std::string_view, const platform::ServiceConfig&) override { return fail("unused"); }
    Status change_config(std::string_view, const platform::ServiceConfig&) override { return fail("unused"); }
    Status set_description(std::string_view, std::string_view) override { return fail("unused"); }
    Status set_failure_actions(std::string_view, const platform::FailureActions&) override { return fail("unused"); }
    Status start(std::string_view) override { return fail("unused"); }
    Status stop(std::string_view) override { return fail("unused"); }
    Status remove(std::string_view) override { return fail("unused"); }
    bool process_ended_within(std::uint32_t, std::chrono::milliseconds) override { return true; }
};

TEST(ServiceProcessId, OnlyARunningServiceWithAProcessHasOne) {
    struct Case {
        const char* name;
        std::optional<ServiceStatus> status;
        std::optional<std::uint32_t> pid;  // none: not running
    };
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
            EXPECT_EQ(pid.value_or(0), *c.pid) << c.name;
        } else {
            ASSERT_FALSE(pid) << c.name;
            EXPECT_EQ(pid.error().message(), "Host service is not running") << c.name;
        }
    }
    OneStatus none;
    auto missing = service_process_id(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), 1060);
}

}  // namespace
}  // namespace velmora::os
