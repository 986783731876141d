#include "host/daemon/heartbeat.hpp"

#include "engine/config/update_ring.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::daemon {

std::vector<std::string> host_capabilities(bool embedded) {
    if (embedded) return {"power"};
    return {"scriptJobs", "power"};
}

std::vector<std::string> heartbeat_capabilities(const HeartbeatFacts& facts) {
    std::vector<std::string> list = host_capabilities(facts.embedded);
    if (!facts.pending) {
        list.emplace_back("powerJobs");
        list.emplace_back("updates");
        list.insert(list.end(), facts.host_actions.begin(), facts.host_actions.end());
        // A missing or unreadable policy value leaves the sign-in screen allowed.
        list.emplace_back(facts.sign_in_screen_access == 0u ? "signinScreenOff" : "signinScreen");
    }
    if (!facts.embedded) {
        list.emplace_back("commands");
        list.emplace_back("tools");
        list.emplace_back("shellHistory");
        if (facts.pending && facts.pc_password_set) {
            list.emplace_back("pcPassword");
            list.emplace_back("powerPassword");
        }
    }
    list.emplace_back("resume");
    return list;
}

json::Value heartbeat_report(const HeartbeatFacts& facts, const SessionListing& sessions) {
    json::Object report;
    report["screens"] = json::Array{json::Value("Windows desktop")};
    report["encoder"] = "DXGI / JPEG; installed service";
    if (facts.pending) {
        report["windowsSessions"] = nullptr;
    } else {
        json::Array list;
        if (auto listed = sessions(); listed) {
            for (const os::WindowsSession& s : *listed) {
                json::Object entry;
                entry["id"] = s.session_id;
                entry["epoch"] = s.epoch;
                entry["name"] = s.label;
                entry["screen"] = s.is_console;
                list.push_back(std::move(entry));
            }
        }
        report["windowsSessions"] = std::move(list);
    }
    report["hostVersion"] = kHostVersion;
    report["hostLayout"] = facts.embedded ? "embedded" : facts.legacy_layout ? "old" : "new";
    report["updateRing"] = facts.update_ring ? json::Value(*facts.update_ring) : json::Value(nullptr);
    json::Array capabilities;
    for (std::string& c : heartbeat_capabilities(facts)) capabilities.emplace_back(std::move(c));
    report["capabilities"] = std::move(capabilities);
    json::Object vitals;
    if (facts.vitals.cpu_percent) vitals["cpuPercent"] = unsigned{*facts.vitals.cpu_percent};
    if (facts.vitals.memory_used_bytes) vitals["memoryUsedBytes"] = *facts.vitals.memory_used_bytes;
    if (facts.vitals.memory_total_bytes) vitals["memoryTotalBytes"] = *facts.vitals.memory_total_bytes;
    report["vitals"] = std::move(vitals);
    return report;
}

HeartbeatFacts heartbeat_facts(const identity::Config& config, bool embedded, const config::MachineSettings& settings,
                               bool legacy_layout, SystemLoad vitals) {
    HeartbeatFacts facts;
    facts.embedded = embedded;
    facts.pending = config.pending;
    facts.pc_password_set = config.pc_password.has_value();
    facts.sign_in_screen_access = settings.read_dword(kSignInPolicyKey, kSignInScreenAccess);
    facts.legacy_layout = legacy_layout;
    facts.update_ring = config::update_ring(settings);
    facts.vitals = vitals;
    return facts;
}

boost::asio::awaitable<ApiResult<json::Value>> send_heartbeat(const identity::Config& config, const HttpClient& client,
                                                              const HeartbeatFacts& facts,
                                                              const SessionListing& sessions) {
    auto host = signed_requests::path_segment(config.host_id);
    if (!host) co_return std::unexpected(ApiError(host.error()));
    json::Value report = heartbeat_report(facts, sessions);
    std::string path = "/v1/remote/hosts/" + *host + "/heartbeat";
    co_return co_await HostApi::post(config, client, std::move(path), std::move(report));
}

}  // namespace velmora::daemon
