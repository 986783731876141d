#pragma once
// The supervising test backend of the service manager: a root-only supervisor in the test's
// own process that starts the registered command lines as real child processes, takes their
// status reports and delivers their controls over a socket pair, reaps them and applies the
// three failure delays in full. It does on demand what systemd cannot be made to do: refuse a
// start with a given error, carry a deletion flag, show "stopped" while the process still runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/service_manager.hpp"

namespace velmora::platform {

class SupervisedServiceManager final : public ServiceManager {
public:
    SupervisedServiceManager() = default;
    SupervisedServiceManager(const SupervisedServiceManager&) = delete;
    SupervisedServiceManager& operator=(const SupervisedServiceManager&) = delete;
    // Kills what still runs and waits for it.
    ~SupervisedServiceManager() override;

    Result<ServiceConfig> query_config(std::string_view name) override;
    Result<ServiceStatus> query_status(std::string_view name) override;
    bool delete_flag(std::string_view name) override;
    Result<std::string> query_description(std::string_view name) override;
    Result<FailureActions> query_failure_actions(std::string_view name) override;
    Status create(std::string_view name, const ServiceConfig& config) override;
    Status change_config(std::string_view name, const ServiceConfig& config) override;
    Status set_description(std::string_view name, std::string_view description) override;
    Status set_failure_actions(std::string_view name, const FailureActions& actions) override;
    Status start(std::string_view name) override;
    Status stop(std::string_view name) override;
    Status remove(std::string_view name) override;
    Result<std::vector<ServiceEntry>> list_services() override;
    Result<ServiceEntry> query_service(std::string_view name) override;
    bool process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) override;

    // Sends any control and answers the handler's result code.
    Result<std::uint32_t> control(std::string_view name, std::uint32_t code);
    // The reports of the service's processes so far: "REGISTER <name>", "RUNNING",
    // "STOP_PENDING <n>", "STOPPED <code>", and "EXIT <status>" when a process ended.
    std::vector<std::string> reports(std::string_view name);
    // How often the failure actions restarted the service.
    int restarts(std::string_view name);
    // The next starts fail with `code` (0: start normally).
    void refuse_start(std::string_view name, int code);
    void set_delete_flag(std::string_view name, bool flag);
    // Whether `condition` came to hold within `limit`, asked at each change.
    template <class Condition>
    bool wait_until(std::chrono::milliseconds limit, Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(*this); });
    }
    // For wait_until's conditions, which run under the lock.
    std::vector<std::string> reports_locked(std::string_view name);

private:
    struct Service {
        ServiceConfig config;
        std::string description;
        FailureActions actions;
        bool flagged = false;
        bool removed = false;  // deleted while running: gone once it stops
        int refusal = 0;
        ServiceState state = ServiceState::stopped;
        int pid = 0;          // the running process, 0 when none
        int socket = -1;
        int failures = 0;
        int restarts = 0;
        std::vector<std::string> reports;
    };

    Service* find(std::string_view name);
    Status start_locked(const std::string& name, Service& service);
    // Whether the process `pid` of a service has not been reaped yet.
    bool running_locked(int pid) const;
    void watch(std::string name, int pid, int socket);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Service, std::less<>> services_;
    std::vector<std::thread> watchers_;
    std::vector<int> running_pids_;
    // A control's answer by the process that gave it: kept past the process's end, which may
    // follow the answer at once (a stop) and take the service with it when it was deleted.
    std::map<int, std::uint32_t> answers_;
    bool closing_ = false;
};

}  // namespace velmora::platform
