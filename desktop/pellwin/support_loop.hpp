#pragma once
// The in-process Host's loop against the support server: a heartbeat every 5 seconds (at once
// when the server watcher wakes it), the signed policy and the session list of each reply
// checked, the running session ended when the policy or the list no longer carries it, and the
// back-off after failed heartbeats. It is sequential: while a round handles a reply, no
// heartbeat goes out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/pellwin/host_run.hpp"
#include "desktop/pellwin/watcher.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/security/policy.hpp"
#include "platform/os/system_load.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr std::string_view kEncoderName = "DXGI or GDI / JPEG (software)";
inline constexpr std::string_view kCodeExpired = "Your support code expired. Get a new code to continue.";

struct SupportLoopServices {
    HostServices* host = nullptr;
    // The screens as the heartbeat names them: "Screen 1 · 1920 × 1080".
    std::function<std::vector<std::string>()> screens;
    // The PC's load since the previous sample (platform/os/system_load).
    std::function<os::SystemLoad(std::optional<os::LoadSample>& previous)> vitals;
    // Waits this long; the loop races it with the Host's stop and the wake signal.
    std::function<boost::asio::awaitable<void>(retry::Duration wait)> sleep;
    // The random part of a back-off: at most the given duration (retry::jitter).
    std::function<retry::Duration(retry::Duration max)> jitter;
    // Admission of a pending session request of the reply (admit_session); a result ends the
    // loop. Empty: the requests are left alone.
    std::function<boost::asio::awaitable<std::optional<Status>>(HostRun& run, const json::Value& entry,
                                                                const security::Policy& policy)>
        admit;
    // Starts a watcher task on its own (run_watcher). Empty: watcher requests are left alone.
    std::function<void(WatcherRequest request)> start_watcher;
};

// The wait after `failures` failed heartbeats in a row: half of the base and a random part of
// at most the other half, the base being 5 s * 2^(n-1) for n = min(failures, 20), at most 300 s.
retry::Duration heartbeat_backoff(std::uint32_t failures, const std::function<retry::Duration(retry::Duration)>& jitter);

// The heartbeat's body: screens, encoder, capabilities ["resume"] and the vitals there are.
json::Value heartbeat_body(const std::vector<std::string>& screens, const os::SystemLoad& load);

// The reply's signed policy, checked against the Host: "Missing policy", the envelope's own
// errors, then "Invalid heartbeat policy".
Result<security::Policy> heartbeat_policy(const json::Value& reply, const security::HostConfig& config,
                                          std::uint64_t accepted_revision, std::uint64_t now);

// The support loop, as HostRunServices::support_loop.
boost::asio::awaitable<Status> run_support_loop(SupportLoopServices& services, HostRun& run);

// The screens of this display in the heartbeat's form.
std::vector<std::string> display_screens();

}  // namespace velmora::desktop::pellwin
