#pragma once
// The direct-path exchange inside the session channel: the Host's reply to a
// Viewer's `direct` command, the one-byte probes that open NAT bindings toward
// the Viewer, and the label of a finished direct path.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/secret_array.hpp"
#include "engine/direct/addresses.hpp"
#include "engine/direct/probe.hpp"
#include "engine/json/value.hpp"

namespace velmora::direct {

inline constexpr std::size_t kKeySize = 32;
using Fingerprint = std::array<std::uint8_t, kKeySize>;
using DirectToken = crypto::SecretArray<kKeySize>;

inline constexpr std::string_view kRefusedByPolicy = "The PC's policy keeps this session on the relay";
inline constexpr std::string_view kInvalidOffer = "Invalid direct offer";
inline constexpr std::string_view kSameNetworkLabel = "Direct (same network) + Noise";
inline constexpr std::string_view kInternetLabel = "Direct (internet) + Noise";

// What the Viewer keeps of an acceptance.
struct DirectReply {
    std::vector<SocketAddress> candidates;
    Fingerprint certificate{};
    DirectToken token;
};

// "a.b.c.d:port", or "[v6]:port" with "%zone" inside the brackets when the zone is not 0.
std::string address_text(const SocketAddress& address);
std::vector<std::string> address_texts(std::span<const SocketAddress> addresses);

// Private, link-local, unique-local and loopback addresses.
bool is_same_network(const SocketAddress& address);

// {"type":"direct","candidates":[...],"certificate":base64,"token":base64}
json::Value write_reply(std::span<const SocketAddress> candidates, const Fingerprint& certificate,
                        const DirectToken& token);
// {"type":"direct","refused":true}
json::Value refusal_reply();

// The Host's message of type "direct", as a whole object. A refusal wins over
// everything else in it.
Result<DirectReply> read_reply(const json::Value& value);
// One of the 32-byte members, canonical base64.
Result<std::array<std::uint8_t, kKeySize>> reply_key(const json::Value& value, std::string_view key);

// One datagram of the byte 0 from `socket` to each address; failures are passed over.
void send_probes(int socket, std::span<const SocketAddress> addresses);

// The label by which a session shows its direct transport, from the peer's address.
std::string_view path_label(const SocketAddress& remote);

}  // namespace velmora::direct
