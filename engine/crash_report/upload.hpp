#pragma once
// What both uploads of pending crash reports (the desktop program's in-process
// Host and the Host service) share: where a report goes and which answers let
// it go from the folder.

#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::crash_report {

// The origin without its trailing slashes, "/v1/remote/hosts/", the Host id as one path segment
// and "/crash-reports"; the path segment's error for an empty Host id.
Result<std::string> upload_url(std::string_view origin, std::string_view host_id);
// The path alone ("/v1/remote/hosts/{host}/crash-reports").
Result<std::string> upload_path(std::string_view host_id);
// 2xx (taken), or 400, 413 and 422 (never taken): the report is removed. Any other status ends
// the run and keeps the rest.
bool upload_removes_report(unsigned status);

}  // namespace velmora::crash_report
