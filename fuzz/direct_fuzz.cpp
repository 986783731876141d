// What the direct path reads from the network: reflector answers, the Host's
// direct reply, the direct stream's length framing and token, and relay
// messages that reach a path whose link never came. No input may crash,
// allocate without bound, or leave the path half-switched.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/direct/link.hpp"
#include "engine/direct/offer.hpp"
#include "engine/direct/path.hpp"
#include "engine/json/json.hpp"

namespace {

using namespace velmora;
using namespace velmora::direct;

// A relay whose messages come from the input; what the path sends is dropped.
class InputRelay final : public RelayPort {
public:
    explicit InputRelay(std::span<const std::uint8_t> in) : in_(in) {}
    asio::awaitable<Status> send(const RelayMessage&) override { co_return Status{}; }
    asio::awaitable<std::optional<Result<RelayMessage>>> receive() override {
        if (in_.size() < 2) co_return std::nullopt;
        const std::uint8_t kind = in_[0] % 6;
        const std::size_t n = std::min<std::size_t>(in_[1], in_.size() - 2);
        Packet payload(in_.begin() + 2, in_.begin() + 2 + static_cast<std::ptrdiff_t>(n));
        in_ = in_.subspan(2 + n);
        if (kind == 5) co_return Result<RelayMessage>(fail("relay error"));
        co_return Result<RelayMessage>(RelayMessage{static_cast<RelayMessage::Kind>(kind), std::move(payload), kind == 4});
    }

private:
    std::span<const std::uint8_t> in_;
};

asio::awaitable<void> drive_path(std::span<const std::uint8_t> in) {
    auto ex = co_await asio::this_coro::executor;
    auto relay = std::make_shared<InputRelay>(in);
    SwitchablePath path = switchable_path(relay, PathSide::Host, ex, {.link_wait = std::chrono::milliseconds(0)});
    { PathSwitch dropped = std::move(path.path_switch); }
    for (int i = 0; i < 1000; ++i) {
        auto item = co_await path.stream->next();
        if (!item) break;
        // Without a link a marker is refused; the path never switches.
        if (path.stream->switched() || path.sink->switched()) std::abort();
    }
}

void frames(std::span<const std::uint8_t> in) {
    // The reader's framing: each length is checked before a buffer is made.
    while (in.size() >= 4) {
        auto n = read_frame_length(in.first<4>());
        if (!n) return;
        in = in.subspan(4);
        if (*n > in.size()) return;
        Packet payload(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*n));
        in = in.subspan(*n);
        if (direct_frame(payload).size() != payload.size() + 4) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            const udp::endpoint reflector(asio::ip::make_address("198.51.100.1"), 3478);
            ReflectorNonce nonce{};
            if (in.size() >= nonce.size()) std::copy_n(in.begin(), nonce.size(), nonce.begin());
            (void)read_reflector_answer(in, reflector, reflector, nonce);
            break;
        }
        case 1: {
            auto value = json::from_text<json::Value>(
                std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
            if (value) (void)read_reply(*value);
            break;
        }
        case 2:
            frames(in);
            break;
        case 3: {
            // The 32 token bytes as the Host reads them, against a fixed token.
            if (in.size() < kKeySize) break;
            const DirectToken expected;
            const DirectToken got{std::span<const std::uint8_t, kKeySize>(in.first<kKeySize>())};
            const bool all_zero = std::all_of(in.begin(), in.begin() + kKeySize, [](std::uint8_t b) { return b == 0; });
            if ((got == expected) != all_zero) std::abort();
            break;
        }
        default: {
            asio::io_context io;
            asio::co_spawn(io, drive_path(in), asio::detached);
            io.run();
            break;
        }
    }
    return 0;
}
