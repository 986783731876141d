#pragma once
// The session's Noise handshake, Noise_XX_25519_ChaChaPoly_BLAKE2s, on a new
// relay connection: the Viewer initiates, the Host responds, and each side
// pins the static key that the grant names for the other. Both give the same
// prologue (the grant's session id), so two different sessions never agree.
//
//   Viewer -> Host   e                   (32 bytes)
//   Host -> Viewer   e, ee, s, es        (96 bytes)
//   Viewer -> Host   s, se               (64 bytes)
//
// The Viewer checks the Host's key before it sends the third message, so its
// own static key never reaches a peer that is not the expected Host. Payloads
// are empty when written; received payloads are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/environment.hpp"
#include "engine/transport/keys.hpp"
#include "engine/transport/noise_channel.hpp"

namespace velmora::transport {

inline constexpr std::string_view kHostKeyMismatch = "Host key mismatch";
inline constexpr std::string_view kViewerKeyMismatch = "Viewer key mismatch";
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";
inline constexpr std::string_view kInvalidStaticKey = "Invalid static key";

// The whole handshake runs under `env.timeouts.noise_handshake` (150 s), then
// "deadline has elapsed". An expected key that is not canonical base64 fails
// with the decoder's error before anything is sent. Errors of the connection
// and of the Noise messages end the handshake as they are; the connection is
// of no further use after a failure.
asio::awaitable<Result<NoiseChannel>> noise_handshake(PacketStream& connection, bool initiator,
                                                      const StaticKeyPair& own, std::string expected_key,
                                                      std::vector<std::uint8_t> prologue, Environment env = {});

// The prologue both sides give: the grant's session id as text.
inline std::vector<std::uint8_t> session_prologue(std::string_view session_id) {
    return {session_id.begin(), session_id.end()};
}

}  // namespace velmora::transport
