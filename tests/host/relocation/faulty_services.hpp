#pragma once
// The service manager as it is, with a hook before each call that changes a service: the hook
// sees the call, the service and the configuration given, and a failure it answers is the
// call's answer (the service is then left as it was). Queries pass straight through.

#include <functional>
#include <string>
#include <string_view>

#include "platform/services/service_manager.hpp"

namespace velmora::relocation::test {

class FaultyServices final : public platform::ServiceManager {
public:
    explicit FaultyServices(platform::ServiceManager& inner) : inner_(inner) {}

    // call: "create", "change_config", "set_description", "set_failure_actions", "start",
    // "stop" or "remove"; config: the one given to create and change_config, else none.
    std::function<Status(std::string_view call, std::string_view name, const platform::ServiceConfig* config)>
        before;

    // Fails `call` of the service `name` with `message`, every time until `before` is replaced.
    void fail_on(std::string call, std::string name, std::string message) {
        before = [call = std::move(call), name = std::move(name), message = std::move(message)](
                     std::string_view c, std::string_view n, const platform::ServiceConfig*) -> Status {
            if (c == call && n == name) return fail(message);
            return {};
        };
    }

    Result<platform::ServiceConfig> query_config(std::string_view n) override { return inner_.query_config(n); }
    Result<platform::ServiceStatus> query_status(std::string_view n) override { return inner_.query_status(n); }
    bool delete_flag(std::string_view n) override { return inner_.delete_flag(n); }
    Result<std::string> query_description(std::string_view n) override { return inner_.query_description(n); }
    Result<platform::FailureActions> query_failure_actions(std::string_view n) override {
        return inner_.query_failure_actions(n);
    }
    Result<std::vector<platform::ServiceEntry>> list_services() override { return inner_.list_services(); }
    Result<platform::ServiceEntry> query_service(std::string_view n) override { return inner_.query_service(n); }
    bool process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) override {
        return !processes_stay && inner_.process_ended_within(pid, limit);
    }
    // While set, no process ends within its time: a service that reports itself stopped while
    // its process stays on.
    bool processes_stay = false;

    Status create(std::string_view n, const platform::ServiceConfig& c) override {
        if (auto s = ask("create", n, &c); !s) return s;
        return inner_.create(n, c);
    }
    Status change_config(std::string_view n, const platform::ServiceConfig& c) override {
        if (auto s = ask("change_config", n, &c); !s) return s;
        return inner_.change_config(n, c);
    }
    Status set_description(std::string_view n, std::string_view d) override {
        if (auto s = ask("set_description", n, nullptr); !s) return s;
        return inner_.set_description(n, d);
    }
    Status set_failure_actions(std::string_view n, const platform::FailureActions& a) override {
        if (auto s = ask("set_failure_actions", n, nullptr); !s) return s;
        return inner_.set_failure_actions(n, a);
    }
    Status start(std::string_view n) override {
        if (auto s = ask("start", n, nullptr); !s) return s;
        return inner_.start(n);
    }
    Status stop(std::string_view n) override {
        if (auto s = ask("stop", n, nullptr); !s) return s;
        return inner_.stop(n);
    }
    Status remove(std::string_view n) override {
        if (auto s = ask("remove", n, nullptr); !s) return s;
        return inner_.remove(n);
    }

private:
    Status ask(std::string_view call, std::string_view name, const platform::ServiceConfig* config) {
        if (!before) return {};
        return before(call, name, config);
    }

    platform::ServiceManager& inner_;
};

}  // namespace velmora::relocation::test
