#pragma once
// The organisation's script library and its runs on many PCs, as the console reads and changes
// them. Each saved text becomes a new revision that the server signs as a ScriptStatement with
// its issuer key; earlier revisions are kept for the history and for restoring. A run names the
// revision and the SHA-256 it was set up with, and is refused 409 when the script changed since.
// Every change and every start, confirmation or cancel takes an administrator with a step-up
// grant (the website's 403 "step_up_required" otherwise).
//
//   GET    /v1/remote/scripts                      [{id, name, description, shell, text, revision,
//                                                    sha256, updated, updatedBy, signed}]
//   POST   /v1/remote/scripts {id?, name, description, shell, text}   a new script or revision
//   DELETE /v1/remote/scripts/{id}
//   GET    /v1/remote/scripts/{id}/versions         {versions: [{revision, text, shell, editorName,
//                                                    at, current}]}, newest first
//   POST   /v1/remote/scripts/{id}/restore {revision} -> {revision}
//   GET    /v1/remote/script-jobs                   {jobs: [run without results, with counts]}
//   GET    /v1/remote/script-jobs/{id}              {run with results}
//   POST   /v1/remote/script-jobs {scriptId, hostIds, runAt, repeat, timeout, revision, sha256,
//                                  acknowledgeRecentEdit?}
//   POST   /v1/remote/script-jobs/{id}/cancel {}
//   POST   /v1/remote/script-jobs/{id}/confirm {revision, sha256, acknowledgeRecentEdit?}
//
// A PC's result of a run is what its Host last reported on the job (start, then result) through
// the Host work routes: its state and reason, and of a run that ran its exit code, output tail
// ("output", with "hasOutput"), "timedOut" and "truncated"; a run its timeout ended is shown as
// failed, "Timed out after N s.".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/request_signer.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {

inline constexpr std::size_t kMaxRunHosts = 200;
inline constexpr std::size_t kMaxScriptBytes = 65536;

class ScriptLibraryRoutes {
public:
    ScriptLibraryRoutes(Accounts& accounts, WebsiteRoutes& website, const RequestSigner& signer,
                        const HostWorkRoutes& work, Actor actor = {})
        : accounts_(accounts), website_(website), signer_(signer), work_(work), actor_(std::move(actor)) {}

    void add_routes(Router& router);

private:
    struct Version {
        std::uint64_t revision = 0;
        std::string text;
        std::string shell;
        std::string editor;
        std::uint64_t at = 0;  // unix ms
    };
    struct Script {
        std::string name;
        std::string description;
        std::vector<Version> versions;  // oldest first; the last is current
        std::string signed_statement;   // of the current revision
    };
    struct Run {
        std::string script_id;
        std::string script_name;
        std::string state;
        std::uint64_t run_at = 0;  // unix ms
        std::string repeat;
        std::uint64_t timeout = 0;
        std::uint64_t revision = 0;
        std::string created_by;
        std::string cancelled_by;
        std::vector<std::string> hosts;
        std::uint64_t created = 0;
    };

    // 403 unless an administrator with a step-up grant asks.
    std::optional<Response> refuse_change(const Request& request);
    asio::awaitable<Response> list(const Request& request);
    asio::awaitable<Response> save(const Request& request);
    asio::awaitable<Response> remove(const Request& request, const RouteParams& params);
    asio::awaitable<Response> versions(const Request& request, const RouteParams& params);
    asio::awaitable<Response> restore(const Request& request, const RouteParams& params);
    asio::awaitable<Response> runs(const Request& request);
    asio::awaitable<Response> run(const Request& request, const RouteParams& params);
    asio::awaitable<Response> start(const Request& request);
    asio::awaitable<Response> cancel(const Request& request, const RouteParams& params);
    asio::awaitable<Response> confirm(const Request& request, const RouteParams& params);

    // A new current revision; repeating runs of the script pause until confirmed again.
    Status add_version(const std::string& id, Script& script, Version version);
    json::Object script_value(const std::string& id, const Script& script) const;
    json::Object run_value(const std::string& id, const Run& run, bool with_results) const;

    struct Kept {
        std::map<std::string, Script, std::less<>> scripts;
        std::map<std::string, Run, std::less<>> runs;
    };
    Accounts& accounts_;
    WebsiteRoutes& website_;
    const RequestSigner& signer_;
    const HostWorkRoutes& work_;
    Actor actor_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
