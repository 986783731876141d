#pragma once
// The desktop program's crash reports: the program kind and report folder of
// each launch mode, the front-end's commands that list and dismiss the
// waiting reports, and the upload of the in-process Host. Both bring the
// system's new reports of the program's executables into the store first.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "engine/core/secret.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "platform/crash_signals/crash_reporting.hpp"

namespace velmora::desktop::crash_reports {

// The executables whose system reports are the program's.
inline const std::vector<std::string> kOsReportNames = {"Velmora-Viewer", "Velmora Viewer", "Velmora-Pellwin",
                                                        "Velmora-Host", "tarnis-desktop"};

inline constexpr std::size_t kMaxSentIds = 20;
inline constexpr std::chrono::seconds kUploadTimeout{10};

// "viewer", "pellwin", "host" or "host-status".
std::string_view program_kind(runtime::LaunchMode mode);
// The name the system's reports of this mode are filed under.
std::string_view executable_name(runtime::LaunchMode mode);
// The report folder of the mode's kind; none without a local data folder.
std::optional<std::filesystem::path> report_folder(runtime::LaunchMode mode);
// What main installs first thing for the mode.
platform::CrashReporting crash_reporting(runtime::LaunchMode mode);

// [{"id", "summary"}] of the waiting reports, oldest first, after the scan of
// `roots` (the system's report folders).
json::Value pending(secure_store::KeyStore& keys, std::string_view program,
                    const std::optional<std::filesystem::path>& folder, const std::vector<std::filesystem::path>& roots);
// Removes the reports of the first kMaxSentIds ids.
void sent(const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& ids);

// crash_reports_pending and crash_reports_sent for the mode's folder.
void install_commands(Dispatcher& dispatcher, runtime::LaunchMode mode, secure_store::KeyStore& keys);

struct UploadInputs {
    runtime::ApiTransport transport;  // the in-process Host's client
    std::string origin;
    std::string tenant_id;
    std::string host_id;
    SecretBytes host_secret;
    std::chrono::seconds timeout = kUploadTimeout;
};

// Sends the waiting reports to the server, oldest first, and removes each one
// it took (2xx) or will never take (400, 413, 422); any other answer, or none,
// ends the run and keeps the rest. Nothing without an HTTPS origin or a Host
// id. Reports nothing.
void upload_pending(const UploadInputs& inputs, secure_store::KeyStore& keys, std::string_view program,
                    const std::optional<std::filesystem::path>& folder, const std::vector<std::filesystem::path>& roots);
// The same for the mode's folder and the system's report folders.
void upload_pending(const UploadInputs& inputs, secure_store::KeyStore& keys, runtime::LaunchMode mode);

}  // namespace velmora::desktop::crash_reports
