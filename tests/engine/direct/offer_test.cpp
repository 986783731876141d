#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/direct/offer.hpp"
#include "engine/json/json.hpp"

namespace velmora::direct {
namespace {

SocketAddress parsed(const std::string& text) {
    const std::vector<std::string> one = {text};
    auto got = parse_addresses(one);
    EXPECT_TRUE(got) << text;
    return got ? got->front() : SocketAddress{};
}

json::Value reply_text(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

const std::string kKey(base64::encode(std::string(32, 'k')));

TEST(DirectOffer, AddressTextRoundTripsThroughTheListRules) {
    for (const std::string text : {"192.168.1.20:50000", "[2001:db8::1]:443", "[fe80::1%7]:9"}) {
        EXPECT_EQ(address_text(parsed(text)), text);
    }
    EXPECT_EQ(address_text(parsed("[2001:DB8:0::1]:0443")), "[2001:db8::1]:443");
}

TEST(DirectOffer, ListRulesOfTheEdgeTable) {
    std::vector<std::string> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back("10.0.0." + std::to_string(i) + ":5000");
    EXPECT_TRUE(parse_addresses(eight));
    auto nine = eight;
    nine.push_back("10.0.0.1:5000");
    EXPECT_EQ(parse_addresses(nine).error().message(), "Invalid direct addresses");
    for (const char* refused : {"127.0.0.1:5000", "[::1]:5000", "0.0.0.0:5000", "224.1.2.3:5000",
                                "255.255.255.255:5000", "[ff02::1]:5000", "10.0.0.1:0"}) {
        const std::vector<std::string> one = {refused};
        EXPECT_EQ(parse_addresses(one).error().message(), "Invalid direct address") << refused;
    }
    const std::vector<std::string> allowed = {"10.0.0.1:5000", "169.254.1.1:5000", "[fd00::1]:5000"};
    EXPECT_EQ(parse_addresses(allowed)->size(), 3u);
}

TEST(DirectOffer, ReplyWrittenIsReadBack) {
    const std::vector<SocketAddress> candidates = {parsed("10.0.0.2:4000"), parsed("203.0.113.9:4001")};
    Fingerprint certificate{};
    certificate.fill(7);
    std::array<std::uint8_t, 32> raw{};
    raw.fill(9);
    const DirectToken token{std::span<const std::uint8_t, 32>(raw)};
    const json::Value written = write_reply(candidates, certificate, token);
    EXPECT_EQ(json::to_text(written).substr(0, 45), R"({"candidates":["10.0.0.2:4000","203.0.113.9:4)");
    auto got = read_reply(written);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->candidates, candidates);
    EXPECT_EQ(got->certificate, certificate);
    EXPECT_TRUE(got->token == token);
    EXPECT_EQ(json::to_text(refusal_reply()), R"({"refused":true,"type":"direct"})");
}

TEST(DirectOffer, ReplyReadingTable) {
    const std::string good_keys = R"("certificate":")" + kKey + R"(","token":")" + kKey + R"(")";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"type":"direct","refused":true,"candidates":["10.0.0.1:1"],)" + good_keys + "}",
         std::string(kRefusedByPolicy)},
        {R"({"refused":false,"candidates":["10.0.0.1:1"],)" + good_keys + "}", ""},
        {R"({"refused":"yes","candidates":["10.0.0.1:1"],)" + good_keys + "}", ""},
        {R"({"candidates":[1,"10.0.0.1:1",true],)" + good_keys + "}", ""},
        {R"({"candidates":[1,2],)" + good_keys + "}", "Invalid direct addresses"},
        {R"({"candidates":["127.0.0.1:1"],)" + good_keys + "}", "Invalid direct address"},
        {R"([])", std::string(kInvalidOffer)},
        {R"({)" + good_keys + "}", std::string(kInvalidOffer)},
        {R"({"candidates":"10.0.0.1:1",)" + good_keys + "}", std::string(kInvalidOffer)},
        {R"({"candidates":["10.0.0.1:1"],"token":")" + kKey + R"("})", std::string(kInvalidOffer)},
        {R"({"candidates":["10.0.0.1:1"],"certificate":7,"token":")" + kKey + R"("})", std::string(kInvalidOffer)},
        {R"({"candidates":["10.0.0.1:1"],"certificate":")" + base64::encode(std::string(31, 'k')) +
             R"(","token":")" + kKey + R"("})",
         std::string(kInvalidOffer)},
        {R"({"candidates":["10.0.0.1:1"],"certificate":")" + base64::encode(std::string(33, 'k')) +
             R"(","token":")" + kKey + R"("})",
         std::string(kInvalidOffer)},
        {R"({"candidates":["10.0.0.1:1"],"certificate":")" + kKey + R"(","token":")" + kKey.substr(0, 43) + R"("})",
         "?"},
    };
    for (const Case& c : cases) {
        auto got = read_reply(reply_text(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.text << ": " << got.error().chain();
        } else if (c.error == "?") {
            EXPECT_FALSE(got) << c.text;  // the base64 decoder's own refusal
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message(), c.error) << c.text;
        }
    }
}

TEST(DirectOffer, PathLabelFollowsTheSameNetworkRule) {
    EXPECT_EQ(path_label(parsed("192.168.1.20:1")), kSameNetworkLabel);
    EXPECT_EQ(path_label(parsed("172.31.0.1:1")), kSameNetworkLabel);
    EXPECT_EQ(path_label(parsed("[fd00::1]:1")), kSameNetworkLabel);
    EXPECT_EQ(path_label(parsed("192.169.0.1:1")), kInternetLabel);
    EXPECT_EQ(path_label(parsed("172.32.0.1:1")), kInternetLabel);
    EXPECT_EQ(path_label(parsed("[2001:db8::1]:1")), kInternetLabel);
}

TEST(DirectOffer, ProbesAreOneZeroByteToEachAddressInOrder) {
    asio::io_context io;
    udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Loopback is refused by the list rules, but probes go wherever they are told.
    std::vector<SocketAddress> to = {to_socket_address(a.local_endpoint()), to_socket_address(b.local_endpoint())};
    send_probes(sender.native_handle(), to);
    for (udp::socket* s : {&a, &b}) {
        std::array<std::uint8_t, 8> buffer{};
        udp::endpoint from;
        const std::size_t n = s->receive_from(asio::buffer(buffer), from);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(from, sender.local_endpoint());
    }
}

}  // namespace
}  // namespace velmora::direct
