// The update download's reader against a hostile release server: the input's first byte picks
// the size limit and whether the server stalls after its bytes instead of closing, the rest is
// what the server sends (a Content-Length that lies, chunked bodies past the limit, garbage).
// No crash, no allocation past the limit, and a body handed back is never over it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/transport/async.hpp"
#include "host/update/release_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace asio = boost::asio;
    using namespace velmora;
    if (size == 0) return 0;
    const std::size_t limit = std::size_t{1} << (data[0] & 0x0F);  // 1 byte to 32 KiB
    const bool stall = (data[0] & 0x10) != 0;
    const std::vector<std::uint8_t> sent(data + 1, data + size);

    asio::io_context io;
    asio::local::stream_protocol::socket server(io), client(io);
    asio::local::connect_pair(server, client);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        (void)co_await asio::async_write(server, asio::buffer(sent), transport::use_tuple);
        if (!stall) server.close();
    }, asio::detached);

    std::uint64_t last = 0;
    updates::FetchRule rule;
    rule.max_bytes = limit;
    rule.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
        if (received > limit || received < last) std::abort();
        last = received;
    };
    std::optional<Result<std::vector<std::uint8_t>>> answer;
    // A cancellation that comes while a composed read is between two reads of its own can miss
    // them when both are ready at once, which a 2 ms limit on a loaded machine makes common:
    // closing the sockets ends the read whatever it is doing.
    asio::steady_timer backstop(io, std::chrono::milliseconds(200));
    backstop.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        server.close();
        client.close();
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto reading = transport::with_timeout(updates::read_release_answer(client, rule), std::chrono::milliseconds(2));
        auto done = co_await std::move(reading);
        if (done) answer = std::move(*done);
        backstop.cancel();
        server.close();
        client.close();
    }, asio::detached);
    io.run();
    if (answer && *answer && (*answer)->size() > limit) std::abort();
    return 0;
}
