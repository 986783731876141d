#pragma once
// The figures the console's charts show and the audit ledger's export, made from what the server
// recorded: the sessions it made, the ledger (its "session.started" entries give the time to
// connect) and the connection figures the Viewers saved; and the session report to print. The
// console's rules hold (X-Tarnis: 1, a sign-in, only the named query parameters, each once), but
// for the export and the printed report, which a browser downloads from a link with its sign-in
// cookie.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/devserver/accounts.hpp"
#include "tools/devserver/colleague_routes.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

class RecordRoutes : public std::enable_shared_from_this<RecordRoutes> {
public:
    RecordRoutes(Accounts& accounts, RemoteApi& remote, ConsoleRoutes& console, const ColleagueRoutes& colleagues,
                 Actor actor = {})
        : accounts_(accounts), remote_(remote), console_(console), colleagues_(colleagues), actor_(std::move(actor)) {}

    // Each chart takes `days` (1 to 90) or `weeks` (1 to 52) and optionally `clientId`:
    //   GET /v1/remote/charts/sessions?days=N          {days, series [{date, unattended, attended, pellwin}],
    //                                                   collecting, firstFiguresAfterHours}
    //   GET /v1/remote/charts/technicians?days=N       {days, technicians [{name, sessions}], collecting, ...}
    //   GET /v1/remote/charts/time-to-connect?days=N   {medianSeconds, label, sampleCount, collecting, ...}
    //   GET /v1/remote/charts/fixed?days=N             {percent, fixed, total, pending, collecting, ...}
    //   GET /v1/remote/charts/quality?weeks=N          {weeks, series [{weekStart, medianFps, medianRttMs,
    //                                                   sessions}], truncated, collecting}
    // A PC of the organisation, its load over the last day, week or month in 5-minute buckets
    // (vitals_history.hpp):
    //   GET /v1/remote/hosts/{id}/vitals-history?days=1|7|30
    // One of the technician's sessions as a PDF to keep, from the same report as the console's
    // details (offset: the reader's minutes east of UTC, -840 to 840, for the times shown):
    //   GET /v1/remote/sessions/{session}/report.pdf[?offset=MINUTES]
    // Administrators only, JSON lines oldest first (or CSV), each entry with its hash:
    //   GET /v1/remote/audit/export[?from=ISO&to=ISO]   the ledger, or its entries in that span
    //   GET /v1/remote/audit/export?client=ID[&format=csv]   the entries about that client's PCs
    void add_routes(Router& router);

private:
    struct Counted {
        SessionSummary session;
        std::string client;
    };
    // The organisation's sessions made in the last `days`, of the client when one is named.
    std::vector<Counted> recent(std::uint64_t days, const std::string& client) const;

    asio::awaitable<Response> chart(const Request& request, std::string_view which);
    asio::awaitable<Response> audit_export(const Request& request);
    asio::awaitable<Response> report_pdf(const Request& request, const RouteParams& params);
    asio::awaitable<Response> vitals_history(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    ConsoleRoutes& console_;
    const ColleagueRoutes& colleagues_;
    Actor actor_;
};

}  // namespace velmora::devserver
