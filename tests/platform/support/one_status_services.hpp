/*
 * Answers a status query from a value the test sets and remembers the name that was asked for. The
 * other queries and all changes to services return an error, except two calls with fixed answers:
 * no service is flagged for deletion, and every process counts as ended. Nothing is locked, so a
 * test that shares the object between threads must do its own synchronising.
 */
#pragma once
// A service manager that knows one service's status and nothing else, for the tests of the
// checks that look for the installed Host's process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services/service_manager.hpp"

namespace velmora::test {

class OneStatus final : public platform::ServiceManager {
public:
    OneStatus() = default;
    explicit OneStatus(platform::ServiceStatus known) : status(known) {}

    // May be changed between queries, as each query reads it afresh; the default constructor
    // leaves it empty.
    std::optional<platform::ServiceStatus> status;  // none: no such service
    std::string asked;                              // the name last asked for

    Result<platform::ServiceStatus> query_status(std::string_view name) override {
        // Recorded before the status is checked, so the name is kept even when the query fails. It
        // is copied, since the view may not outlive the call.
        asked = name;
        if (!status)
            return fail(platform::service_error("The specified service does not exist as an installed service", 1060));
        // The same status is returned whatever name was asked for, so a test that cares about the
        // name must compare the recorded one.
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
    Result<std::vector<platform::ServiceEntry>> list_services() override { return fail("unused"); }
    Result<platform::ServiceEntry> query_service(std::string_view) override { return fail("unused"); }
    // Returns at once, without looking at the process id or waiting out the time given.
    bool process_ended_within(std::uint32_t, std::chrono::milliseconds) override { return true; }
};

}  // namespace velmora::test
