/*
 * Turns direct-path offers into JSON and back, and handles the addresses in them. The Host's reply
 * is written from its candidates, fingerprint and token; the Viewer's side reads it in a fixed
 * order, refusal first, then candidates, certificate and token, and stops at the first part that
 * doesn't hold. The probes and the path label work on the same address type.
 */
#include "engine/direct/offer.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "engine/core/base64.hpp"

namespace velmora::direct {

std::string address_text(const SocketAddress& a) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (a.family == SocketAddress::Family::V4) {
        inet_ntop(AF_INET, a.address.data(), buffer, sizeof buffer);
        return std::string(buffer) + ":" + std::to_string(a.port);
    }
    // Port 5000 on fe80::1 with zone 3 gives "[fe80::1%3]:5000". The brackets keep the port apart
    // from the colons of the address.
    inet_ntop(AF_INET6, a.address.data(), buffer, sizeof buffer);
    std::string out = "[" + std::string(buffer);
    if (a.zone != 0) out += "%" + std::to_string(a.zone);
    return out + "]:" + std::to_string(a.port);
}

std::vector<std::string> address_texts(std::span<const SocketAddress> addresses) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const SocketAddress& a : addresses) out.push_back(address_text(a));
    return out;
}

bool is_same_network(const SocketAddress& s) {
    const auto& a = s.address;
    // The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and doesn't.
    if (s.family == SocketAddress::Family::V4)
        return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
               (a[0] == 169 && a[1] == 254);
    // The lowest bit of the first byte is ignored, so both 0xFC and 0xFD match.
    if ((a[0] & 0xFE) == 0xFC) return true;
    // What is left to accept is ::1 alone: fifteen zero bytes, then a 1.
    for (std::size_t i = 0; i < 15; ++i)
        if (a[i] != 0) return false;
    return a[15] == 1;
}

json::Value write_reply(std::span<const SocketAddress> candidates, const Fingerprint& certificate,
                        const DirectToken& token) {
    json::Array texts;
    for (const SocketAddress& a : candidates) texts.emplace_back(address_text(a));
    json::Object out;
    out["type"] = "direct";
    out["candidates"] = std::move(texts);
    out["certificate"] = base64::encode(certificate);
    out["token"] = base64::encode(token.span());
    return out;
}

json::Value refusal_reply() { return json::object({{"type", "direct"}, {"refused", true}}); }

Result<std::array<std::uint8_t, kKeySize>> reply_key(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    if (member == nullptr || !member->is_string()) return fail(std::string(kInvalidOffer));
    auto bytes = base64::decode(*member->as_string());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Checked before the copy, since `out` has room for exactly 32 bytes.
    if (bytes->size() != kKeySize) return fail(std::string(kInvalidOffer));
    std::array<std::uint8_t, kKeySize> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    // The token passes through here as well as the certificate, so the decoded bytes don't stay
    // behind in freed memory.
    secure_wipe(bytes->data(), bytes->size());
    return out;
}

Result<DirectReply> read_reply(const json::Value& value) {
    // Only a boolean true refuses. With "refused" false, or of another type, reading goes on as
    // for an acceptance.
    if (const json::Value* refused = value.find("refused"); value.is_object() && refused != nullptr &&
                                                             refused->as_bool() != nullptr && *refused->as_bool())
        return fail(std::string(kRefusedByPolicy));
    const json::Value* candidates = value.is_object() ? value.find("candidates") : nullptr;
    if (candidates == nullptr || !candidates->is_array()) return fail(std::string(kInvalidOffer));
    std::vector<std::string> texts;
    // Entries that aren't strings are skipped rather than failing the reply; parse_addresses
    // judges the rest.
    for (const json::Value& c : *candidates->as_array())
        if (c.is_string()) texts.push_back(*c.as_string());
    auto addresses = parse_addresses(texts);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    auto certificate = reply_key(value, "certificate");
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto token = reply_key(value, "token");
    if (!token) return std::unexpected(std::move(token.error()));
    DirectReply out{std::move(*addresses), *certificate, DirectToken(std::span<const std::uint8_t, kKeySize>(*token))};
    // Wiped only after the DirectToken has been built from these bytes.
    secure_wipe(token->data(), token->size());
    return out;
}

// MSG_DONTWAIT keeps a full send buffer from blocking the calling thread.
void send_probes(int socket, std::span<const SocketAddress> addresses) {
    const std::uint8_t probe = 0;
    for (const SocketAddress& a : addresses) {
        const udp::endpoint to = to_endpoint(a);
        // A probe only opens a binding on the way; one that cannot be sent is no loss.
        ::sendto(socket, &probe, 1, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    }
}

std::string_view path_label(const SocketAddress& remote) {
    return is_same_network(remote) ? kSameNetworkLabel : kInternetLabel;
}

}  // namespace velmora::direct
