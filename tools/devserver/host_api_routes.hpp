#pragma once
// More of the development server's Host API, on the one Host account record:
// a support code for a Windows sign-in (POST .../hosts/{host}/code) and the
// key query (GET .../hosts/{host}/key). With test hooks, the next answers of
// any route can be scripted (status, headers, a body of an exact size, an
// answer held back), and the raw request targets are kept, so tests see a
// path exactly as it reached the server.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// One scripted answer.
struct ScriptedAnswer {
    unsigned status = 200;
    std::string body;
    // When set, the body is a JSON string of exactly this many bytes (at least 2) instead.
    std::optional<std::size_t> body_bytes;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // held this long before it is sent
};

// A request as it arrived: method, raw target (query included) and its Host headers.
struct SeenRequest {
    std::string method;
    std::string target;
    std::string tenant_id;
};

class HostApiRoutes {
public:
    explicit HostApiRoutes(Accounts& accounts) : accounts_(accounts) {}

    void add_routes(Router& router);
    // The test hooks over HTTP:
    //   POST /v1/test/answers {"method","path","answers":[{"status","body","bodyBytes","headers","delayMs"}]}
    //       the next answers to METHOD path (the target without its query), in order
    //   GET /v1/test/requests     {"requests":[{"method","target"}]}
    void add_test_routes(Router& router);

    // From any thread.
    void script(std::string method, std::string path, std::vector<ScriptedAnswer> answers);
    std::vector<SeenRequest> seen() const;

    // On every request before it is routed: keeps it, and gives the scripted answer it takes.
    std::optional<Response> take(const Request& request, std::chrono::milliseconds& delay);

private:
    struct Kept {
        std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> scripts;
        std::vector<SeenRequest> seen;
    };
    asio::awaitable<Response> code(const Request& request, const RouteParams& params);
    asio::awaitable<Response> key(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    mutable Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
