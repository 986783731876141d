#include "host/inventory/network.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

namespace velmora::inventory {
namespace {

constexpr std::size_t kMaxPrivateIps = 16;
constexpr std::size_t kMaxWakeTargets = 8;

bool usable_ipv4(const AdapterAddress& a) {
    const auto& b = a.bytes;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

bool usable_ipv6(const AdapterAddress& a) {
    const auto& b = a.bytes;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    const bool leading_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    return !(leading_zero && (b[15] == 0 || b[15] == 1));  // :: and ::1
}

std::uint8_t netmask_bits(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    unsigned bits = 0;
    if (mask->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
        bits = static_cast<unsigned>(std::popcount(in->sin_addr.s_addr));
    } else if (mask->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
        for (std::uint8_t byte : in6->sin6_addr.s6_addr) bits += static_cast<unsigned>(std::popcount(byte));
    }
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

std::string ipv4_text(const std::array<std::uint8_t, 16>& b) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    if (mapped) return "::ffff:" + ipv4_text({b[12], b[13], b[14], b[15]});
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    std::size_t best_at = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_at = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_at = 8;
    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < 8;) {
        if (i == best_at) {
            out += "::";
            i += best_len;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
        ++i;
    }
    return out;
}

std::vector<std::string> private_ips(const AdapterTable& table) {
    std::vector<const AdapterAddress*> v4, v6;
    for (const Adapter& a : table) {
        if (!a.up || a.type == kIfLoopback) continue;
        for (const AdapterAddress& addr : a.unicast) {
            if (addr.ipv6) {
                if (usable_ipv6(addr)) v6.push_back(&addr);
            } else if (usable_ipv4(addr)) {
                v4.push_back(&addr);
            }
        }
    }
    std::vector<std::string> out;
    const AdapterAddress* before = nullptr;
    for (const auto* list : {&v4, &v6}) {
        for (const AdapterAddress* addr : *list) {
            const bool repeat = before != nullptr && before->ipv6 == addr->ipv6 &&
                                (addr->ipv6 ? before->bytes == addr->bytes
                                            : std::equal(addr->bytes.begin(), addr->bytes.begin() + 4,
                                                         before->bytes.begin()));
            before = addr;
            if (repeat) continue;
            if (out.size() == kMaxPrivateIps) return out;
            out.push_back(addr->ipv6 ? ipv6_text(addr->bytes) : ipv4_text(addr->bytes));
        }
    }
    return out;
}

std::vector<WakeTarget> network_adapters(const AdapterTable& table) {
    std::vector<WakeTarget> out;
    for (const Adapter& a : table) {
        if (!a.up || a.hardware.size() != 6 || (a.type != kIfEthernet && a.type != kIfWireless)) continue;
        if ((a.hardware[0] & 1) != 0) continue;
        if (std::all_of(a.hardware.begin(), a.hardware.end(), [](std::uint8_t x) { return x == 0; })) continue;
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", a.hardware[0], a.hardware[1], a.hardware[2],
                      a.hardware[3], a.hardware[4], a.hardware[5]);
        for (const AdapterAddress& addr : a.unicast) {
            if (addr.ipv6 || addr.bytes[0] == 127 || (addr.bytes[0] == 169 && addr.bytes[1] == 254)) continue;
            if (addr.prefix < 8 || addr.prefix > 32) continue;
            out.push_back(WakeTarget{mac, ipv4_text(addr.bytes), addr.prefix});
        }
    }
    if (out.size() > kMaxWakeTargets) out.resize(kMaxWakeTargets);
    return out;
}

std::optional<AdapterTable> adapter_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    AdapterTable table;
    std::map<std::string, std::size_t> index;
    const auto adapter = [&](const ifaddrs* entry) -> Adapter& {
        auto [it, added] = index.emplace(entry->ifa_name, table.size());
        if (added) {
            Adapter a;
            a.name = entry->ifa_name;
            // Up and running is the kernel's operational state "up" (or "unknown" for a device
            // that reports no carrier state, as Windows reports such adapters up).
            a.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            if ((entry->ifa_flags & IFF_LOOPBACK) != 0) a.type = kIfLoopback;
            table.push_back(std::move(a));
        }
        return table[it->second];
    };
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr) continue;
        const int family = e->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
            const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
            Adapter& a = adapter(e);
            a.hardware.assign(ll->sll_addr, ll->sll_addr + n);
            if (a.type != kIfLoopback && ll->sll_hatype == ARPHRD_ETHER) {
                // Wireless devices are Ethernet-framed too; sysfs tells them apart.
                const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / a.name;
                std::error_code ec;
                const bool wireless =
                    std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec);
                a.type = wireless ? kIfWireless : kIfEthernet;
            }
        } else if (family == AF_INET || family == AF_INET6) {
            AdapterAddress addr;
            addr.ipv6 = family == AF_INET6;
            if (addr.ipv6)
                std::memcpy(addr.bytes.data(), reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr.s6_addr, 16);
            else
                std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
            addr.prefix = netmask_bits(e->ifa_netmask);
            adapter(e).unicast.push_back(addr);
        }
    }
    ::freeifaddrs(list);
    return table;
}

std::vector<std::string> private_ips() {
    auto table = adapter_addresses();
    return table ? private_ips(*table) : std::vector<std::string>{};
}

std::vector<WakeTarget> network_adapters() {
    auto table = adapter_addresses();
    return table ? network_adapters(*table) : std::vector<WakeTarget>{};
}

}  // namespace velmora::inventory
