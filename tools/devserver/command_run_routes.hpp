#pragma once
// Commands on installed PCs without a session, as the console starts and follows them. A run
// is one shell, run-as and text on one or more of the organisation's PCs; each PC's result is
// what its Host last reported through the Host work routes (start, output chunks, result), and
// a stop is the cancel those routes' control resource then tells the Host. Each PC of a run is
// offered its command, signed by the server's issuer for that Host, in every heartbeat answer
// until the Host reports on it, the run is stopped or its start-by time passes.
//
//   POST /v1/remote/commands {runs: [{shell, runAs, text, hostIds, accounts?}], timeout,
//                             confirmCount?} -> {runs: [{id}]}
//   GET  /v1/remote/commands?hostId=ID               the PC's runs, newest first
//   GET  /v1/remote/commands/{id}[?host=ID&from=N]   {run, output {from, next, data, readableBytes}}
//                                                    (the output only with a PC)
//   POST /v1/remote/commands/{id}/cancel {}
//   GET  /v1/remote/commands/{id}/hosts/{host}/output  the PC's whole output as text
//   POST /v1/remote/hosts/{host}/tools {tool, ...}    -> {id}, a tool run on one PC
//
// A tool run's arguments are the tool's own (a process's pid, startTime and name; a
// service's name), checked by the Host's rules; ending a process and stopping a service
// also carry `confirm`, the typed name. The read of a tool run carries the Host's
// `toolResult`. Lists take no step-up; every other tool, like starting and stopping a
// run, takes a step-up grant, and the shell history is an administrator's only. A run on more than 10 PCs needs
// confirmCount equal to their number. A run or a tool on a PC whose client's policy turns commands
// off is refused with 409, as a tool the PC lacks is. The text is at most 16384
// bytes; Command Prompt takes one line of at most 8000 characters.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/host_work_routes.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {

inline constexpr std::size_t kMaxCommandTextBytes = 16384;
inline constexpr std::size_t kMaxCmdCharacters = 8000;
inline constexpr std::size_t kMaxOutputAnswer = 65536;
// How long one offer of a command counts, and how long after the run's start a Host may still take it.
inline constexpr std::uint64_t kCommandOfferSeconds = 120;
inline constexpr std::uint64_t kCommandStartBySeconds = 600;

class CommandRunRoutes {
public:
    // Adds the heartbeat answer's "commands" to `remote`.
    CommandRunRoutes(Accounts& accounts, RemoteApi& remote, WebsiteRoutes& website, HostWorkRoutes& work, Actor actor = {});

    void add_routes(Router& router);

    // The name of the client when its policy turns commands off, nothing when it allows them;
    // without it every client allows them.
    using CommandsOff = std::function<std::optional<std::string>(const std::string& client_id)>;
    void set_commands_off(CommandsOff commands_off) { commands_off_ = std::move(commands_off); }

private:
    struct Run {
        std::string kind = "command";  // or "tool", whose text is the tool's arguments
        std::string tool;
        std::string shell;
        std::string run_as;
        std::string text;
        std::uint64_t timeout = 0;
        std::vector<std::string> hosts;
        std::map<std::string, std::string> accounts;  // host -> "<session>:<epoch>" of a run as a user
        std::uint64_t created = 0;                    // unix ms
        bool cancel_requested = false;
        std::string grant_id;  // the step-up grant that started it
    };

    asio::awaitable<Response> create(const Request& request);
    asio::awaitable<Response> list(const Request& request);
    asio::awaitable<Response> read(const Request& request, const RouteParams& params);
    asio::awaitable<Response> cancel(const Request& request, const RouteParams& params);
    asio::awaitable<Response> whole_output(const Request& request, const RouteParams& params);
    asio::awaitable<Response> tool(const Request& request, const RouteParams& params);

    json::Object result_value(const std::string& id, const Run& run, const std::string& host) const;
    json::Object run_value(const std::string& id, const Run& run) const;
    // What the Host's result report on the tool run said, null before it did.
    json::Value tool_result(const std::string& id, const std::string& host) const;
    // The signed command offers due for the Host, as its heartbeat answer carries them.
    json::Object offers(const HostKey& host);
    // The refusal of a run or tool on a PC of a client whose policy turns commands off.
    std::optional<Response> commands_refusal(const Request& request, const std::string& client_id) const;

    Accounts& accounts_;
    RemoteApi& remote_;
    WebsiteRoutes& website_;
    HostWorkRoutes& work_;
    Actor actor_;
    CommandsOff commands_off_;
    Guarded<std::map<std::string, Run, std::less<>>> runs_;
};

}  // namespace velmora::devserver
