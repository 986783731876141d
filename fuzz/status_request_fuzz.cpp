// The status pipe server's request reading on arbitrary bytes from a client:
// the packet framing and the request reader. No crash, no hang, nothing held
// beyond a small multiple of the input, a refusal always says why, and every
// request it accepts is written by the client's form to one that reads back
// the same.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/held_memory.hpp"
#include "host/status/requests.hpp"

namespace {

namespace asio = boost::asio;
using Stream = boost::beast::test::stream;
using namespace velmora;

asio::awaitable<void> server(Stream& stream, std::size_t size) {
    std::optional<Result<status::Action>> read;
    {
        fuzzing::HeldMemory held;
        read = co_await status::read_request(stream);
        fuzzing::check_held(held, size, 16);
    }
    if (!*read) {
        if (read->error().message().empty()) std::abort();
        co_return;
    }
    const std::string text = status::write_action(**read);
    auto back = status::read_action(text);
    if (!back || status::write_action(*back) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    Stream client(io), server_end(io);
    client.connect(server_end);
    boost::system::error_code ignored;
    asio::write(client, asio::buffer(data, size), ignored);
    client.close();
    asio::co_spawn(io, server(server_end, size), asio::detached);
    io.run();
    return 0;
}
