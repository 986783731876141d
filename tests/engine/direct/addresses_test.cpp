#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/direct/addresses.hpp"

namespace velmora::direct {
namespace {

using Family = SocketAddress::Family;

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddress s;
    s.address = {a, b, c, d};
    s.port = port;
    return s;
}

TEST(DirectAddresses, ReadsEachAddressOnceInOrder) {
    const std::vector<std::string> texts = {"192.168.1.20:50000", "[2001:db8::1]:443", "[fe80::1%7]:443",
                                            "192.168.1.20:50000", "[2001:DB8:0::1]:443", "[fe80::1%8]:443",
                                            "10.0.0.1:0443"};
    auto got = parse_addresses(texts);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[0], v4(192, 168, 1, 20, 50000));
    EXPECT_EQ((*got)[1].family, Family::V6);
    EXPECT_EQ((*got)[1].address[0], 0x20);
    EXPECT_EQ((*got)[1].address[15], 1);
    EXPECT_EQ((*got)[1].port, 443);
    EXPECT_EQ((*got)[2].zone, 7u);
    EXPECT_EQ((*got)[3].zone, 8u);  // another zone is another address
    EXPECT_EQ((*got)[4], v4(10, 0, 0, 1, 443));
}

TEST(DirectAddresses, RefusesListsAndTextsByRule) {
    struct Row {
        std::vector<std::string> texts;
        const char* message;
        bool parse_cause;
    };
    const std::string at64 = "[1111:2222:3333:4444:5555:6666:7777:8888%00000000000000000001]:1";
    const std::string at65 = "[1111:2222:3333:4444:5555:6666:7777:8888%000000000000000000001]:1";
    ASSERT_EQ(at64.size(), 64u);
    ASSERT_TRUE(parse_addresses(std::vector<std::string>{at64}));
    const Row rows[] = {
        {{}, "Invalid direct addresses", false},
        {std::vector<std::string>(9, "1.2.3.4:5"), "Invalid direct addresses", false},
        {{at65}, "Invalid direct address", false},
        {{"1.2.3.4:5", "1.2.3.4:0"}, "Invalid direct address", false},
        {{"0.0.0.0:5"}, "Invalid direct address", false},
        {{"255.255.255.255:5"}, "Invalid direct address", false},
        {{"127.0.0.1:5"}, "Invalid direct address", false},
        {{"127.255.0.9:5"}, "Invalid direct address", false},
        {{"224.0.0.1:5"}, "Invalid direct address", false},
        {{"239.255.255.255:5"}, "Invalid direct address", false},
        {{"[::]:5"}, "Invalid direct address", false},
        {{"[::1]:5"}, "Invalid direct address", false},
        {{"[ff02::1]:5"}, "Invalid direct address", false},
        // IPv4 addresses in IPv6 form follow the IPv4 rules.
        {{"[::ffff:127.0.0.1]:443"}, "Invalid direct address", false},
        {{"[::ffff:7f00:1]:443"}, "Invalid direct address", false},
        {{"[::ffff:0.0.0.0]:443"}, "Invalid direct address", false},
        {{"[::ffff:255.255.255.255]:443"}, "Invalid direct address", false},
        {{"[::ffff:224.0.0.251]:443"}, "Invalid direct address", false},
        {{"[::127.0.0.1]:443"}, "Invalid direct address", false},
        {{"[::239.1.1.1]:443"}, "Invalid direct address", false},
        // Not the text form of a socket address.
        {{"example.com:443"}, "Invalid direct address", true},
        {{"2001:db8::1:443"}, "Invalid direct address", true},
        {{"[2001:db8::1]"}, "Invalid direct address", true},
        {{"[2001:db8::1]:"}, "Invalid direct address", true},
        {{"[fe80::1%eth0]:443"}, "Invalid direct address", true},
        {{"1.2.3.4"}, "Invalid direct address", true},
        {{"1.2.3:4"}, "Invalid direct address", true},
        {{"01.2.3.4:5"}, "Invalid direct address", true},
        {{"1.2.3.4:65536"}, "Invalid direct address", true},
        {{"1.2.3.4:-1"}, "Invalid direct address", true},
        {{" 1.2.3.4:5"}, "Invalid direct address", true},
        {{"1.2.3.4:5 "}, "Invalid direct address", true},
        {{""}, "Invalid direct address", true},
    };
    for (const Row& row : rows) {
        auto got = parse_addresses(row.texts);
        ASSERT_FALSE(got) << (row.texts.empty() ? "" : row.texts.back());
        EXPECT_EQ(got.error().message(), row.message) << (row.texts.empty() ? "" : row.texts.back());
        EXPECT_EQ(got.error().cause() != nullptr, row.parse_cause) << (row.texts.empty() ? "" : row.texts.back());
    }
}

TEST(DirectAddresses, KeepsUsableAddressesThatLookAlike) {
    // Neighbours of the refused ranges, and IPv6 forms that carry no refused IPv4 address.
    for (const char* text : {"126.255.255.255:1", "128.0.0.1:1", "223.255.255.255:1", "240.0.0.1:1", "0.0.0.1:1",
                             "[::2]:1", "[::ffff:8.8.8.8]:1", "[::ffff:1:7f00:1]:1", "[64:ff9b::7f00:1]:1",
                             "[fe80::1]:1", "[feff::1]:1"}) {
        auto got = parse_addresses(std::vector<std::string>{text});
        EXPECT_TRUE(got) << text << ": " << (got ? "" : got.error().message());
    }
}

}  // namespace
}  // namespace velmora::direct
