#pragma once
// The sealed session recording file. Version 2 ("KZ4WREC2") is written; version 1 ("KZ4WREC1")
// is still read. Both open with the magic, a 32-bit header length and the one message of the
// Noise N handshake whose payload is the header JSON. Version 2 records are
//   u32 sealed length | u64 record number | sealed plaintext (nonce = record number)
// with the plaintext kind (1 media, 2 trailer) | u64 time | 32-byte chain value | data,
// where the chain is SHA-256 over the previous value, the record number and the whole
// plaintext, so a dropped, repeated or reordered record shows. Version 1 records are bare
// transport messages with counting nonces, ended by one with an empty plaintext.
// All integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/json/codec.hpp"
#include "engine/noise/symmetric_state.hpp"

namespace velmora::recording {

inline constexpr std::string_view kMagicV2 = "KZ4WREC2";
inline constexpr std::string_view kMagicV1 = "KZ4WREC1";
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::string_view kExtension = "kz4wrec";
inline constexpr std::string_view kMedia = "video/webm";

// The handshake message adds the ephemeral key and the payload's tag to the header JSON.
inline constexpr std::size_t kHeaderOverhead = 48;
inline constexpr std::size_t kMaxHeaderJson = 4096;
inline constexpr std::size_t kMaxHeaderMessage = 4224;
// No length field of the file may exceed a Noise message.
inline constexpr std::size_t kMaxFrame = 65535;

inline constexpr std::size_t kChainSize = 32;
using Chain = std::array<std::uint8_t, kChainSize>;
// kind, time, chain value.
inline constexpr std::size_t kRecordHead = 1 + 8 + kChainSize;
inline constexpr std::size_t kMaxChunk = 60000;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlain = kRecordHead + kMaxChunk;
inline constexpr std::size_t kMinSealed = kRecordHead + kTagSize;
inline constexpr std::size_t kMaxSealed = kMaxPlain + kTagSize;
inline constexpr std::size_t kTrailerData = 16;
inline constexpr std::size_t kTrailerPlain = kRecordHead + kTrailerData;
// Version 1: a transport message of raw media; the tag alone is the end record.
inline constexpr std::size_t kMaxSealedV1 = kMaxChunk + kTagSize;

enum class RecordKind : std::uint8_t { Media = 1, Trailer = 2 };

// The sealed header.
struct Header {
    std::string sessionId;
    std::string technician;
    std::string host;
    std::uint64_t startedAt = 0;
    std::string media;
    friend bool operator==(const Header&, const Header&) = default;
};

constexpr auto json_schema(std::type_identity<Header>) {
    using json::field;
    return json::record<Header>("struct Header", field("sessionId", &Header::sessionId),
                                field("technician", &Header::technician), field("host", &Header::host),
                                field("startedAt", &Header::startedAt), field("media", &Header::media));
}

// How a reading found the file's end.
enum class Integrity { Closed, NotClosed, Cut };
std::string_view integrity_to_json(Integrity integrity) noexcept;

// A recording key (the organisation's public key) from its base64 text, white space at both ends
// ignored: "The recording key is not base64", "The recording key must be 32 bytes".
Result<crypto::X25519PublicKey> parse_recording_key(std::string_view text);
// The same for a private key: "The private key is not base64" (the decoding error as its cause),
// "The private key must be 32 bytes".
Result<crypto::X25519PrivateKey> parse_private_key(std::string_view text);
Error private_key_not_base64(Error cause);

// Chain value 0, from the handshake hash.
Chain chain_seed(const noise::HandshakeHash& handshake_hash);
// The chain value after record `number` with plaintext `plain`.
Chain chain_step(const Chain& chain, std::uint64_t number, std::span<const std::uint8_t> plain);

// SHA-256 of the key, its first 16 bytes as eight groups of four upper-case hexadecimal digits.
std::string key_fingerprint(const crypto::X25519PublicKey& key);

// Whole seconds since 1970 of the system clock, 0 before 1970.
std::uint64_t now_seconds();

}  // namespace velmora::recording
