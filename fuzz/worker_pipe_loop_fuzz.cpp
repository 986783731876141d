// The worker's pipe loops on a scripted byte stream from the service's side:
// the first byte picks the loop (capture pipe, input pipe, operations pipe),
// the rest arrives on that pipe, then the pipe's end. A recording desktop
// answers every request at once. No crash, no leak, the loop ends, every
// packet it writes is well framed, and on the capture pipe every reply
// carries the id of a request that was sent and not yet answered.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>

#include "host/ipc/framing.hpp"
#include "host/worker/worker_main.hpp"
#include "tests/support/async.hpp"
#include "tests/host/worker/recording_desktop.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

// The ids of the well-formed requests in `stream` as the capture loop reads them, up to the first fault.
std::map<std::uint32_t, int> sent_ids(std::span<const std::uint8_t> stream) {
    std::map<std::uint32_t, int> ids;
    while (stream.size() >= 4) {
        const std::uint32_t n = get_le<std::uint32_t>(stream.data());
        if (n == 0 || n > ipc::kCaptureRequestLimit || n > stream.size() - 4) break;
        if (auto opened = ipc::open_envelope(stream.subspan(4, n))) ++ids[opened->id];
        stream = stream.subspan(4 + n);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace asio::experimental::awaitable_operators;
    if (size < 1 || data[0] > 2) return 0;
    const auto channel = static_cast<ipc::Channel>(data[0]);
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    velmora::testing::Runtime rt;
    worker::PipeSocket worker_end(rt.io()), service_end(rt.io());
    asio::local::connect_pair(worker_end, service_end);
    auto desktop = std::make_shared<worker::testing::RecordingDesktop>();
    Bytes written;
    Status ended;
    rt.run([&]() -> asio::awaitable<int> {
        auto loop = [&]() -> asio::awaitable<void> {
            ended = channel == ipc::Channel::Capture ? co_await worker::capture_loop(worker_end, desktop)
                                                     : co_await worker::serve_channel(worker_end, desktop, channel);
            worker_end.close();
        };
        auto service = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(service_end, asio::buffer(stream.data(), stream.size()),
                                                      transport::use_tuple);
            (void)n;
            if (!ec) service_end.shutdown(worker::PipeSocket::shutdown_send, ec);
            std::array<std::uint8_t, 65536> buffer{};
            for (;;) {
                auto [read_ec, got] = co_await service_end.async_read_some(asio::buffer(buffer), transport::use_tuple);
                written.insert(written.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
                if (read_ec) break;
            }
        };
        co_await (loop() && service());
        co_return 0;
    }());
    // The loops end only with an error: at the latest the end of the pipe.
    if (ended || ended.error().message().empty()) std::abort();

    auto ids = sent_ids(stream);
    std::span<const std::uint8_t> out(written);
    const std::size_t limit = channel == ipc::Channel::Capture ? ipc::kCaptureReplyLimit : ipc::kChannelLimit;
    while (!out.empty()) {
        if (out.size() < 4) std::abort();
        const std::uint32_t n = get_le<std::uint32_t>(out.data());
        if (n == 0 || n > limit || n > out.size() - 4) std::abort();
        const auto body = out.subspan(4, n);
        if (channel == ipc::Channel::Capture) {
            auto opened = ipc::open_envelope(body);
            if (!opened) std::abort();
            auto at = ids.find(opened->id);
            if (at == ids.end() || at->second == 0) std::abort();
            --at->second;
        }
        out = out.subspan(4 + n);
    }
    return 0;
}
