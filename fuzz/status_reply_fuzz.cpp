// The status pipe client's reply reading on arbitrary bytes from a server:
// the packet framing and the JSON value. No crash, no hang, nothing held
// beyond a small multiple of the input, and a refusal always says why.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstdint>
#include <cstdlib>

#include "fuzz/held_memory.hpp"
#include "host/status/pipe/client.hpp"

namespace {

namespace asio = boost::asio;
using Stream = boost::beast::test::stream;
using namespace velmora;

asio::awaitable<void> client(Stream& stream, std::size_t size) {
    std::optional<Result<json::Value>> read;
    {
        fuzzing::HeldMemory held;
        read = co_await status::read_status_reply(stream);
        fuzzing::check_held(held, size, 48);
    }
    if (!*read && read->error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    Stream server(io), client_end(io);
    server.connect(client_end);
    boost::system::error_code ignored;
    asio::write(server, asio::buffer(data, size), ignored);
    server.close();
    asio::co_spawn(io, client(client_end, size), asio::detached);
    io.run();
    return 0;
}
