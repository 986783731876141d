#include "engine/crash_report/upload.hpp"

#include "engine/transport/path_segment.hpp"

namespace velmora::crash_report {

Result<std::string> upload_path(std::string_view host_id) {
    // The Host id is the server's: it reaches the path only as one segment.
    auto host = transport::path_segment(host_id);
    if (!host) return std::unexpected(std::move(host.error()));
    return "/v1/remote/hosts/" + *host + "/crash-reports";
}

Result<std::string> upload_url(std::string_view origin, std::string_view host_id) {
    auto path = upload_path(host_id);
    if (!path) return path;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    return std::string(origin) + *path;
}

bool upload_removes_report(unsigned status) {
    return (status >= 200 && status <= 299) || status == 400 || status == 413 || status == 422;
}

}  // namespace velmora::crash_report
