#include "host/daemon/policy_clock.hpp"

#include <array>
#include <utility>

#include "engine/session/access.hpp"

namespace velmora::daemon {
namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 7> kPermissionNames = {{
    {0x01, "view screen"},
    {0x02, "control keyboard and mouse"},
    {0x04, "read clipboard"},
    {0x08, "write clipboard"},
    {0x10, "read transfer files"},
    {0x20, "write transfer files"},
    {0x40, "elevated applications, secure desktop and restart"},
}};

std::string counted(std::uint64_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

}  // namespace

std::string clock_skew_amount(std::uint64_t d) {
    if (d < 120) return counted(d, "second");
    if (d < 7200) return counted(d / 60, "minute");
    if (d < 172800) return counted(d / 3600, "hour");
    return counted(d / 86400, "day");
}

Result<security::Policy> check_host_policy(const IdentityFields& identity, const json::Value& answer, std::uint64_t now) {
    auto policy = verify_host_policy(identity, answer);
    if (!policy) return policy;
    const std::uint64_t expires = policy->expires_at;
    if (expires > now && expires - now <= kPolicyWindow) return policy;
    const std::uint64_t server_now = expires < kPolicyLifetime ? 0 : expires - kPolicyLifetime;
    const bool behind = now < server_now;
    const std::uint64_t d = behind ? server_now - now : now - server_now;
    return fail("This PC's clock is about " + clock_skew_amount(d) + " " + (behind ? "behind" : "ahead of") +
                " the support server, so remote access is off until it is right. " +
                std::string(session::kSetClockAutomatically) + ".");
}

std::vector<std::string_view> permission_name_list(std::uint32_t bits) {
    std::vector<std::string_view> names;
    for (const auto& [bit, name] : kPermissionNames)
        if ((bits & bit) != 0) names.push_back(name);
    return names;
}

std::string permission_names(std::uint32_t bits) {
    std::string text;
    for (std::string_view name : permission_name_list(bits)) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

std::vector<std::string> prune_watchers(std::unordered_set<std::string>& watchers, const json::Value& sessions) {
    std::unordered_set<std::string> listed;
    if (const json::Array* list = sessions.as_array()) {
        for (const json::Value& element : *list) {
            const json::Value* id = element.find("id");
            if (id != nullptr && id->is_string()) listed.insert(*id->as_string());
        }
    }
    std::vector<std::string> removed;
    for (auto it = watchers.begin(); it != watchers.end();) {
        if (listed.contains(*it)) {
            ++it;
        } else {
            removed.push_back(*it);
            it = watchers.erase(it);
        }
    }
    return removed;
}

bool is_reported_event(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {
        "file.",           "clipboard.",      "session.recording_", "session.privacy_",
        "session.watcher_", "session.audio_", "session.annotation_", "session.control_",
    };
    static constexpr std::string_view kNames[] = {"tool.run", "host.reboot", "session.safe_mode_restart",
                                                  "session.primary_left"};
    for (std::string_view p : kPrefixes)
        if (name.starts_with(p)) return true;
    for (std::string_view n : kNames)
        if (name == n) return true;
    return name.starts_with("manage.") && name != "manage.view";
}

}  // namespace velmora::daemon
