// The Viewer's connection attempts against Host candidates that never answer:
// the order and spacing in which they start, the limit that ends hanging
// handshakes, and an offer cancelled while its attempts run. In a private
// network, as the address rules refuse loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/core/random.hpp"
#include "engine/direct/offer.hpp"
#include "engine/direct/path.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/transport/relay_origin.hpp"
#include "idle_relay.hpp"
#include "support/async.hpp"
#include "support/netns.hpp"

namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::IdleRelay;

const std::string kServer = "https://velmora.test";

// A Host candidate that takes datagrams and never answers; the kernel stamps
// each with its arrival time.
class SilentPeer {
public:
    explicit SilentPeer(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot bind a silent peer";
        address_ = std::string(address) + ":" + std::to_string(ntohs(a.sin_port));
        // One datagram of our own first, taken off again: the first datagram
        // into a fresh network namespace is at times lost, and the test must
        // see every attempt's first one.
        const int warm = ::socket(AF_INET, SOCK_DGRAM, 0);
        const std::uint8_t byte = 0;
        for (int i = 0; i < 100 && take().empty(); ++i) {
            ::sendto(warm, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), len);
            ::usleep(1000);
        }
        ::close(warm);
    }
    ~SilentPeer() { ::close(fd_); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    const std::string& address() const { return address_; }

    struct Arrival {
        std::chrono::system_clock::time_point at;
        std::uint16_t from_port;
    };
    // The datagrams that came since the last call.
    std::vector<Arrival> take() {
        std::vector<Arrival> out;
        for (;;) {
            std::array<std::uint8_t, 2048> data{};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
            sockaddr_in from{};
            iovec iov{data.data(), data.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            if (::recvmsg(fd_, &msg, 0) < 0) break;
            Arrival arrival{std::chrono::system_clock::now(), ntohs(from.sin_port)};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    arrival.at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
                }
            out.push_back(arrival);
        }
        return out;
    }

private:
    int fd_;
    std::string address_;
};

// The Host's acceptance naming `peers` in this order, with a certificate and
// token nobody holds.
json::Value reply_naming(const std::vector<const SilentPeer*>& peers) {
    std::vector<std::string> texts;
    for (const SilentPeer* p : peers) texts.push_back(p->address());
    auto candidates = direct::parse_addresses(texts);
    direct::Fingerprint certificate{};
    std::array<std::uint8_t, direct::kKeySize> secret{};
    if (!candidates || !random_bytes(std::span(certificate)) || !random_bytes(std::span(secret)))
        ADD_FAILURE() << "no reply";
    return direct::write_reply(*candidates, certificate, direct::DirectToken{std::span<const std::uint8_t, direct::kKeySize>(secret)});
}

OfferOptions options_with(std::chrono::milliseconds stagger, std::chrono::milliseconds limit) {
    // A relay-origin entry for the (non-loopback) server: no relay, no reflector.
    static transport::RelayOriginCache cache;
    cache.store(kServer, {std::chrono::steady_clock::now() + 1h, std::nullopt, std::nullopt});
    OfferOptions options;
    options.env.relay_cache = &cache;
    options.stagger = stagger;
    options.attempts_limit = limit;
    return options;
}

asio::awaitable<Result<std::string>> offer_to(json::Value reply, OfferOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto path = direct::switchable_path(std::make_shared<IdleRelay>(), direct::PathSide::Viewer, ex);
    auto [commands, commands_rx] = async::channel<Command>(4);
    auto [slot, slot_rx] = direct::one_shot<json::Value>(ex);
    slot.send(std::move(reply));
    auto result = co_await offer_direct_path(std::move(path.path_switch), kServer, commands, std::move(slot_rx), options);
    co_return result;
}

// Whether UDP `port` is free again on every address (the offer's socket is gone).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// (The cases are functions of their own: the private-network macro takes one argument.)
void attempts_in_order_until_the_limit() {
    SilentPeer first(testing::kNetA), second(testing::kNetB), third(testing::kNetA);
    const OfferOptions defaults;
    EXPECT_EQ(defaults.stagger, 60ms);
    EXPECT_EQ(no_direct_path_within(defaults.attempts_limit), "No direct path within 7 s");

    // The same attempts under a limit of one second instead of seven.
    const auto started = std::chrono::system_clock::now();
    testing::Runtime rt;
    auto got = rt.run(offer_to(reply_naming({&first, &second, &third}), options_with(defaults.stagger, 1s)));
    const auto ended = std::chrono::system_clock::now();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No direct path within 1 s");
    EXPECT_GE(ended - started, 1s);

    std::vector<SilentPeer::Arrival> firsts;
    for (SilentPeer* peer : {&first, &second, &third}) {
        auto arrivals = peer->take();
        ASSERT_FALSE(arrivals.empty()) << peer->address() << " was never tried";

        firsts.push_back(arrivals.front());
    }
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        // Attempt i starts no sooner than i staggers after the offer began, after attempt i - 1.
        EXPECT_GE(firsts[i].at - started, defaults.stagger * static_cast<int>(i)) << "attempt " << i;
        if (i > 0) {
            EXPECT_GT(firsts[i].at, firsts[i - 1].at) << "attempt " << i;
        }
        EXPECT_EQ(firsts[i].from_port, firsts[0].from_port) << "every attempt leaves from the one socket";
    }
    // The limit ended the attempts with the offer: its socket is released.
    EXPECT_TRUE(port_is_free(firsts[0].from_port));
}

void offer_cancelled_midway() {
    SilentPeer first(testing::kNetA), second(testing::kNetB);
    std::optional<std::uint16_t> from_port;
    testing::Runtime rt;
    // The second attempt is due long after the first: the offer is
    // cancelled between the two, once the first attempt's datagram came.
    auto cancelled = rt.run([&]() -> asio::awaitable<bool> {
        auto offering = offer_to(reply_naming({&first, &second}), options_with(30s, 60s));
        // Named: the coroutine refers to the lambda's captures while it runs.
        auto watch = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (!from_port) {
                if (auto arrivals = first.take(); !arrivals.empty()) from_port = arrivals.front().from_port;
                tick.expires_after(5ms);
                co_await tick.async_wait(transport::use_tuple);
            }
        };
        auto watching = watch();
        auto winner = co_await (std::move(offering) || std::move(watching));
        co_return winner.index() == 1;
    }(), 20s);
    EXPECT_TRUE(cancelled) << "the offer ended by itself";
    ASSERT_TRUE(from_port);
    EXPECT_TRUE(second.take().empty()) << "the attempt due after the cancel still started";
    EXPECT_TRUE(port_is_free(*from_port)) << "the cancelled offer kept its socket";
}

TEST(DirectAttempts, StartSixtyMillisecondsApartInTheHostsOrderAndEndAtTheLimit) {
    VELMORA_IN_PRIVATE_NETWORK(attempts_in_order_until_the_limit);
}

TEST(DirectAttempts, CancellingTheOfferMidwayEndsItsAttemptsAndReleasesItsSocket) {
    VELMORA_IN_PRIVATE_NETWORK(offer_cancelled_midway);
}

}  // namespace
}  // namespace velmora::session
