#include "host/daemon/crash_upload.hpp"

#include "engine/core/version.hpp"
#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/service_events.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/crash_report/upload.hpp"

namespace velmora::daemon {

void record_service_stops(secure_store::KeyStore& keys, const std::filesystem::path& folder) {
    const auto query = []() -> Result<std::string> {
        auto lines = crash_report::run_event_query(crash_report::journal_event_query(kServiceUnit));
        if (!lines) return lines;
        return crash_report::journal_stop_events_xml(*lines, kServiceDisplayNames.front());
    };
    (void)crash_report::service_crash_events(keys, folder, kCrashProgram, kProductVersion, kServiceDisplayNames,
                                             query);
}

boost::asio::awaitable<void> upload_crash_reports(CrashUploadIdentity identity, HttpClient client, CrashUploadSetup setup) {
    // The secret's copy is SecretBytes, zeroed when the task's frame goes, whichever way it ends.
    if (!setup.folder || setup.keys == nullptr) co_return;
    const std::filesystem::path folder = *setup.folder;

    if (setup.service_events && !setup.pool) {
        setup.service_events(folder);
    } else if (setup.service_events) {
        auto events = async::spawn_blocking(setup.pool, [step = setup.service_events, folder] { step(folder); });
        (void)co_await events.join();
    }
    if (!crash_report::is_https_url(identity.server)) co_return;
    (void)crash_report::collect_os_reports(*setup.keys, folder, kCrashProgram, kServiceExecutables, setup.wer_roots);
    if (identity.host_id.empty()) co_return;
    const auto url = crash_report::upload_url(identity.server, identity.host_id);
    if (!url) co_return;

    for (const crash_report::StoredReport& report : crash_report::load_pending_reports(*setup.keys, folder)) {
        ApiRequest request;
        request.method = http::verb::post;
        request.url = *url;
        request.headers.emplace_back("X-Tenant-Id", SecretBytes(identity.tenant_id));
        request.headers.emplace_back("X-Host-Secret", identity.secret);
        request.body = crash_report::write_summary(report.summary);
        // The answer's body is not read: its status says all.
        auto answer = co_await send_request(client, std::move(request));
        if (!answer || !crash_report::upload_removes_report(answer->status)) co_return;
        crash_report::remove_report(folder, report.id);
    }
}

}  // namespace velmora::daemon
