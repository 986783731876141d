#include "host/manage/services.hpp"

#include <thread>

#include "host/embedded/config.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::manage {
namespace {

constexpr auto kStateWait = std::chrono::seconds(30);
constexpr auto kStatePoll = std::chrono::milliseconds(250);

std::uint32_t code_of(const platform::ServiceEntry& entry) {
    return entry.state ? static_cast<std::uint32_t>(*entry.state) : 0;
}

std::string_view start_type_name(const std::optional<platform::StartType>& type) {
    if (!type) return "unknown";
    switch (*type) {
        case platform::StartType::automatic: return "automatic";
        case platform::StartType::manual: return "manual";
        case platform::StartType::disabled: return "disabled";
    }
    return "unknown";
}

ServiceClock clock_or_steady(const ServiceClock& clock) {
    return clock ? clock : ServiceClock([] { return std::chrono::steady_clock::now(); });
}

Status protected_refusal(std::string_view name) {
    for (const os::InstallNames& names : os::kAllNames) {
        if (os::equal_ascii_case(name, names.host_service) || os::equal_ascii_case(name, names.maintenance_service)) {
            return fail("Stopping Velmora would end this session");
        }
    }
    if (embedded::is_embedded() && os::equal_ascii_case(name, "quessard")) {
        return fail("Stopping the Quessar agent would end this session");
    }
    return {};
}

Result<std::uint32_t> current_state(const ServiceHandle& service) {
    auto entry = service.services->query_service(service.name);
    if (!entry) return fail(std::move(entry.error()));
    return code_of(*entry);
}

}  // namespace

std::string_view service_state_name(std::uint32_t code) {
    switch (code) {
        case 1: return "stopped";
        case 2: return "starting";
        case 3: return "stopping";
        case 4: return "running";
        case 5: return "resuming";
        case 6: return "pausing";
        case 7: return "paused";
        default: return "unknown";
    }
}

Result<std::vector<json::Value>> collect_services(platform::ServiceManager& services) {
    auto entries = services.list_services();
    if (!entries) return fail(std::move(entries.error()));
    std::vector<std::pair<std::string, json::Value>> rows;
    rows.reserve(entries->size());
    for (const platform::ServiceEntry& e : *entries) {
        const std::string display = display_text(e.display_name, 256);
        json::Value row = json::object({{"displayName", display},
                                        {"name", display_text(e.name, 256)},
                                        {"pid", e.process_id == 0 ? json::Value() : json::Value(e.process_id)},
                                        {"startType", start_type_name(e.start_type)},
                                        {"state", service_state_name(code_of(e))}});
        rows.emplace_back(display, std::move(row));
    }
    sort_by_name(rows);
    std::vector<json::Value> out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) out.push_back(std::move(row));
    return out;
}

Result<json::Value> service_list(platform::ServiceManager& services, ManageState& state, std::string_view key,
                                 std::uint32_t offset) {
    return cached_page(state, key, offset, [&] { return collect_services(services); });
}

Result<ServiceHandle> open_service(platform::ServiceManager& services, std::string_view name) {
    auto entry = services.query_service(name);
    if (!entry) return fail("No service with that name", std::move(entry.error()));
    return ServiceHandle{&services, std::string(name)};
}

Result<std::uint32_t> wait_for_service_state(const ServiceHandle& service, std::uint32_t wanted,
                                             const ServiceClock& clock) {
    const ServiceClock now = clock_or_steady(clock);
    const auto deadline = now() + kStateWait;
    while (true) {
        auto state = current_state(service);
        if (!state) return fail(std::move(state.error()));
        if (*state == wanted || now() >= deadline) return *state;
        std::this_thread::sleep_for(kStatePoll);
    }
}

Status stop_service(const ServiceHandle& service, const ServiceClock& clock) {
    auto state = current_state(service);
    if (!state) return fail(std::move(state.error()));
    if (*state == kServiceStopped) return {};
    if (Status s = service.services->stop(service.name);
        !s && s.error().code() != platform::kErrorServiceNotActive) {
        return fail("Windows refused to stop the service: " + s.error().message());
    }
    auto last = wait_for_service_state(service, kServiceStopped, clock);
    if (!last) return fail(std::move(last.error()));
    if (*last != kServiceStopped) return fail("The service did not stop within 30 seconds");
    return {};
}

Status start_service(const ServiceHandle& service, const ServiceClock& clock) {
    if (Status s = platform::start_unless_running(*service.services, service.name); !s) {
        return fail("Windows refused to start the service: " + s.error().message());
    }
    auto last = wait_for_service_state(service, kServiceRunning, clock);
    if (!last) return fail(std::move(last.error()));
    if (*last != kServiceRunning) return fail("The service did not start within 30 seconds");
    return {};
}

Result<json::Value> control_service(platform::ServiceManager& services, std::string_view name, ServiceAction action,
                                    const GoAheadCheck& go_ahead, const ServiceClock& clock) {
    if (Status s = protected_refusal(name); !s) return fail(std::move(s.error()));
    auto service = open_service(services, name);
    if (!service) return fail(std::move(service.error()));
    if (go_ahead) {
        if (Status s = go_ahead(); !s) return fail(std::move(s.error()));
    }
    Status acted;
    switch (action) {
        case ServiceAction::start: acted = start_service(*service, clock); break;
        case ServiceAction::stop: acted = stop_service(*service, clock); break;
        case ServiceAction::restart:
            acted = stop_service(*service, clock);
            if (acted) acted = start_service(*service, clock);
            break;
    }
    if (!acted) return fail(std::move(acted.error()));
    auto state = current_state(*service);
    if (!state) return fail(std::move(state.error()));
    return json::object({{"state", service_state_name(*state)}});
}

}  // namespace velmora::manage
