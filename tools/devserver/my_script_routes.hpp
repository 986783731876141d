#pragma once
// The console's own scripts of each technician: a command kept under a name, in the technician's
// own list on any PC they sign in from. Only the technician who saved a script lists, replaces or
// removes it. The console's rules hold: X-Tarnis: 1 and a sign-in, no query, strict bodies.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

// The longest name of a script, in characters, and its longest text, in bytes: what one
// command may carry.
inline constexpr std::size_t kScriptNameCharacters = 120;
inline constexpr std::size_t kScriptTextBytes = 16384;

class MyScriptRoutes : public std::enable_shared_from_this<MyScriptRoutes> {
public:
    explicit MyScriptRoutes(ConsoleRoutes& console) : console_(console) {}

    //   GET    /v1/remote/my-scripts        [{id, name, shell, text}] the technician's, by name
    //   POST   /v1/remote/my-scripts {id?, name, shell: powerShell|cmd, text}   -> the saved script;
    //                                       with an id it replaces that one of the technician's
    //   DELETE /v1/remote/my-scripts/{id}   {}
    void add_routes(Router& router);

private:
    struct Script {
        std::string name, shell, text;
    };
    // technician -> script id -> script
    using Kept = std::map<std::string, std::map<std::string, Script, std::less<>>, std::less<>>;

    asio::awaitable<Response> list(const Request& request);
    asio::awaitable<Response> save(const Request& request);
    asio::awaitable<Response> remove(const Request& request, const RouteParams& params);

    ConsoleRoutes& console_;
    Guarded<Kept> kept_;
};

}  // namespace velmora::devserver
