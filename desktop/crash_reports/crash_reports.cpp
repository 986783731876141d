#include "desktop/crash_reports/crash_reports.hpp"

#include "desktop/app/app_context.hpp"
#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/crash_report/upload.hpp"
#include "engine/json/json.hpp"
#include "platform/crash_signals/fatal_signals.hpp"

namespace velmora::desktop::crash_reports {
namespace {

namespace fs = std::filesystem;
using runtime::LaunchMode;

}  // namespace

std::string_view program_kind(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::host: return "host";
        case LaunchMode::installed_host: return "host-status";
        case LaunchMode::pellwin: return "pellwin";
        case LaunchMode::viewer: break;
    }
    return "viewer";
}

std::string_view executable_name(LaunchMode mode) {
    switch (mode) {
        case LaunchMode::host:
        case LaunchMode::installed_host: return "Velmora-Host";
        case LaunchMode::pellwin: return "Velmora-Pellwin";
        case LaunchMode::viewer: break;
    }
    return "Velmora-Viewer";
}

std::optional<fs::path> report_folder(LaunchMode mode) { return crash_report::report_dir(program_kind(mode)); }

platform::CrashReporting crash_reporting(LaunchMode mode) {
    return {program_kind(mode), executable_name(mode), kVersion, report_folder(mode), platform::user_report_queue()};
}

json::Value pending(secure_store::KeyStore& keys, std::string_view program, const std::optional<fs::path>& folder,
                    const std::vector<fs::path>& roots) {
    json::Array out;
    if (!folder) return out;
    (void)crash_report::collect_os_reports(keys, *folder, program, kOsReportNames, roots);
    for (const crash_report::StoredReport& report : crash_report::load_pending_reports(keys, *folder)) {
        auto summary = json::from_text<json::Value>(crash_report::write_summary(report.summary));
        if (!summary) continue;
        out.push_back(json::Object{{"id", report.id}, {"summary", std::move(*summary)}});
    }
    return out;
}

void sent(const std::optional<fs::path>& folder, const std::vector<std::string>& ids) {
    if (!folder) return;
    for (std::size_t i = 0; i < ids.size() && i < kMaxSentIds; ++i) crash_report::remove_report(*folder, ids[i]);
}

void install_commands(Dispatcher& dispatcher, LaunchMode mode, secure_store::KeyStore& keys) {
    dispatcher.set_handler(Command::crash_reports_pending, [mode, &keys](Args&, const std::string&) {
        return Reply::ok(pending(keys, program_kind(mode), report_folder(mode), crash_report::wer_report_dirs()));
    });
    dispatcher.set_handler(Command::crash_reports_sent, [mode](Args& args, const std::string&) {
        sent(report_folder(mode), args.text_list("ids"));
        return Reply::ok();
    });
}

void upload_pending(const UploadInputs& inputs, secure_store::KeyStore& keys, std::string_view program,
                    const std::optional<fs::path>& folder, const std::vector<fs::path>& roots) {
    if (!folder || !crash_report::is_https_url(inputs.origin)) return;
    (void)crash_report::collect_os_reports(keys, *folder, program, kOsReportNames, roots);
    const auto target = crash_report::upload_path(inputs.host_id);
    const auto url = crash_report::upload_url(inputs.origin, inputs.host_id);
    if (!target || !url) return;
    for (const crash_report::StoredReport& report : crash_report::load_pending_reports(keys, *folder)) {
        runtime::ApiRequest request;
        request.method = "POST";
        request.url = *url;
        request.target = *target;
        request.headers = {{"X-Tenant-Id", inputs.tenant_id},
                           {"X-Host-Secret", std::string(inputs.host_secret.view())},
                           {"Content-Type", "application/json"}};
        request.body = crash_report::write_summary(report.summary);
        request.timeout = inputs.timeout;
        const auto reply = inputs.transport(request);
        if (!reply) return;
        if (!crash_report::upload_removes_report(reply->status)) return;
        crash_report::remove_report(*folder, report.id);
    }
}

void upload_pending(const UploadInputs& inputs, secure_store::KeyStore& keys, LaunchMode mode) {
    upload_pending(inputs, keys, program_kind(mode), report_folder(mode), crash_report::wer_report_dirs());
}

}  // namespace velmora::desktop::crash_reports
