#pragma once
// The service's crash-report upload, started once per service start beside the
// main loop: the service's unexpected ends are turned into reports (on the
// blocking pool), then, for an HTTPS server, the fatal-signal handler's
// "Report.wer" files of the service program, and every pending report is
// sent, oldest first, until one is not taken. Nothing of it is reported.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/blocking.hpp"
#include "engine/core/secret.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "host/daemon/api_client.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kCrashProgram = "host";
inline const std::vector<std::string> kServiceDisplayNames = {"Velmora Host", "Olvenar Host"};
inline const std::vector<std::string> kServiceExecutables = {"Velmora-Service", "Olvenar-Service"};

// Copies of the identity's four texts, taken when the task starts.
struct CrashUploadIdentity {
    std::string server;
    std::string tenant_id;
    std::string host_id;
    SecretBytes secret;
};

// What the task works with besides the identity.
struct CrashUploadSetup {
    std::optional<std::filesystem::path> folder;  // the state's crash-reports folder
    secure_store::KeyStore* keys = nullptr;       // seals the stored reports
    async::BlockingPool pool;
    // Records the service's unexpected ends as reports (a blocking call; its outcome is dropped).
    std::function<void(const std::filesystem::path&)> service_events;
    std::vector<std::filesystem::path> wer_roots;  // where the fatal-signal handler writes
};

inline constexpr std::string_view kServiceUnit = "VelmoraHost.service";
// The service's stop notices from the service manager's journal, as reports of `folder`.
void record_service_stops(secure_store::KeyStore& keys, const std::filesystem::path& folder);

boost::asio::awaitable<void> upload_crash_reports(CrashUploadIdentity identity, HttpClient client,
                                                  CrashUploadSetup setup);

}  // namespace velmora::daemon
