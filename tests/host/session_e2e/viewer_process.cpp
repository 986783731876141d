// The test Viewer as a process of its own, for the session tests that kill it:
// joins the session, waits for "ready", holds the A key down, says "pressed"
// on its standard output and then waits to be killed.
//
// Its standard input carries, one a line: the relay origin, the session id,
// the Viewer's bearer token, the Viewer's private and public keys and the Host's
// public key (all base64), so that no secret shows on its command line. It stays
// open while the Viewer waits.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "engine/core/base64.hpp"
#include "support/async.hpp"
#include "support/test_viewer.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmora;

asio::awaitable<Status> hold_a_key(std::string origin, std::string session, std::string token,
                                   transport::StaticKeyPair keys, std::string host_key) {
    transport::Headers headers;
    headers.push_back({"authorization", SecretBytes("Bearer " + token)});
    transport::Environment env;
    auto joining = testing::TestViewer::join(origin, session, std::move(headers), std::move(keys), host_key, env);
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(joined.error());
    auto ready = co_await (*joined)->message("ready");
    if (!ready) co_return std::unexpected(ready.error());
    const session::Command press = session::Command::Key{0x41, true, 0x1E, false};
    auto pressing = (*joined)->send(press);
    auto pressed = co_await std::move(pressing);
    if (!pressed) co_return pressed;
    std::cout << "pressed" << std::endl;
    // Held until the process is killed: the connection stays open, the key down. A test
    // that died first closes our standard input, and we go too.
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    co_return fail(std::string("the test went away"));
}

}  // namespace

int main() {
    // Read a byte at a time: a buffered reader would take what is not its own.
    auto line = [](std::string& out) {
        char c;
        while (::read(STDIN_FILENO, &c, 1) == 1) {
            if (c == '\n') return true;
            out.push_back(c);
        }
        return false;
    };
    std::string origin, session, token, private_key, public_key, host_key;
    if (!line(origin) || !line(session) || !line(token) || !line(private_key) || !line(public_key) || !line(host_key)) {
        std::cerr << "expected six lines on standard input\n";
        return 2;
    }
    auto secret = base64::decode(private_key);
    if (!secret) {
        std::cerr << "the private key is not base64\n";
        return 2;
    }
    transport::StaticKeyPair keys{SecretBytes(std::span<const std::uint8_t>(*secret)), public_key};
    testing::Runtime runtime;
    const Status held = runtime.run(hold_a_key(origin, session, token, std::move(keys), host_key));
    std::cerr << "the Viewer could not hold a key down: " << held.error().chain() << "\n";
    return 1;
}
