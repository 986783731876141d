#pragma once
// The development server's crash report upload: POST
// /v1/remote/hosts/{host}/crash-reports with the Host's credentials and one
// crash summary as its JSON object body. What it takes is kept for tests,
// which can also script its answers (statuses, or none at all).

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/crash_report/summary.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// One scripted answer: a status, or a stall (no answer until the server stops).
struct CrashUploadAnswer {
    unsigned status = 200;
    bool stall = false;
};

class CrashReportRoutes {
public:
    explicit CrashReportRoutes(Accounts& accounts) : accounts_(accounts) {}

    void add_routes(Router& router);
    // The test hooks over HTTP (only for a server with test hooks):
    //   POST /v1/test/crash-reports/answers {"answers":[{"status"},{"stall":true}]}   scripts the answers: {}
    //   POST /v1/test/hosts/crash-reports {"tenantId","hostId"}                       {"reports":[summary]}
    void add_test_routes(Router& router);

    // From any thread. The next uploads that pass the checks get these answers, in order
    // (afterwards 200); a report answered 2xx is kept.
    void script(std::vector<CrashUploadAnswer> answers);
    std::vector<crash_report::CrashSummary> kept(const HostKey& host) const;

private:
    asio::awaitable<Response> upload(const Request& request, const RouteParams& params);

    struct State {
        std::deque<CrashUploadAnswer> script;
        std::map<HostKey, std::vector<crash_report::CrashSummary>> kept;
    };
    Accounts& accounts_;
    mutable Guarded<State> state_;
};

}  // namespace velmora::devserver
