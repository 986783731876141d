#pragma once
// The heartbeat every pass of the main loop posts: which Windows sessions the
// Host could serve, its version and layout, its update ring, what it can do
// (in a fixed order) and how loaded the PC is. The server's answer carries
// all of its work for the Host.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/machine_settings.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/api_client.hpp"
#include "host/daemon/host_status.hpp"
#include "host/identity/config.hpp"
#include "host/os/windows_target.hpp"
#include "platform/os/system_load.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kSignInPolicyKey = "SOFTWARE\\Policies\\Velmora";
inline constexpr std::string_view kSignInScreenAccess = "SignInScreenAccess";

// A load sample; a member that could not be read is left out of the report.
using SystemLoad = os::SystemLoad;

// The Windows sessions the Host could serve (os::list_windows_sessions over the service's
// session provider).
using SessionListing = std::function<Result<std::vector<os::WindowsSession>>()>;

// What one heartbeat reports.
struct HeartbeatFacts {
    bool embedded = false;
    bool pending = false;                // registered, not enrolled
    bool pc_password_set = false;        // the identity holds a PC password
    std::optional<std::uint32_t> sign_in_screen_access;  // the machine policy value, when readable
    bool legacy_layout = false;          // installed under the former product's names
    std::optional<std::string> update_ring;
    SystemLoad vitals;
    std::vector<std::string> host_actions;  // manage::host_actions, reported for an enrolled Host
};

// The base list: "scriptJobs" and "power" for the installed Host, "power" for an embedded one.
std::vector<std::string> host_capabilities(bool embedded);
// The whole capability list, in its order.
std::vector<std::string> heartbeat_capabilities(const HeartbeatFacts& facts);
// The report; the listing is asked only for an enrolled identity, and a failed one sends [].
json::Value heartbeat_report(const HeartbeatFacts& facts, const SessionListing& sessions);

// The facts of the identity and the machine settings; the layout and the load are the caller's.
HeartbeatFacts heartbeat_facts(const identity::Config& config, bool embedded, const config::MachineSettings& settings,
                               bool legacy_layout, SystemLoad vitals);

// Posts the report to the Host's "/heartbeat"; the server's answer, or the client's error.
boost::asio::awaitable<ApiResult<json::Value>> send_heartbeat(const identity::Config& config, const HttpClient& client,
                                                              const HeartbeatFacts& facts,
                                                              const SessionListing& sessions);

}  // namespace velmora::daemon
