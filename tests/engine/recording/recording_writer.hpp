#pragma once
// Recordings for the tests: a fixed key pair, files written by the real recorder, and a writer of
// raw headers and version 1 files, which the program itself no longer writes.

#include <fcntl.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/noise/handshake_state.hpp"
#include "engine/recording/recorder.hpp"
#include "support/file_bytes.hpp"

namespace velmora::test {

inline std::array<std::uint8_t, 32> recording_private_bytes(std::uint8_t seed = 7) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 17);
    return k;
}
inline std::string recording_private_key(std::uint8_t seed = 7) { return base64::encode(recording_private_bytes(seed)); }
inline crypto::X25519PublicKey recording_public_key(std::uint8_t seed = 7) {
    const auto priv = recording_private_bytes(seed);
    return *crypto::x25519_public_from_private(std::span<const std::uint8_t, 32>(priv));
}

inline recording::Header test_header(std::string host = "Front Desk PC #2") {
    return recording::Header{"3f2a9c1e-77aa-4bb1-9c1e-000000000001", "Ada Tech", std::move(host), 1767000000,
                             std::string(recording::kMedia)};
}

inline Fd create_new(const std::filesystem::path& path) {
    return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// A version 2 file of `media` handed over in pieces of `piece` bytes, with its trailer.
inline void write_recording(const std::filesystem::path& path, const Bytes& media, std::size_t piece = 150000,
                            bool with_trailer = true) {
    auto recorder = recording::Recorder::create(create_new(path), recording_public_key(), test_header());
    ASSERT_TRUE(recorder) << recorder.error().chain();
    for (std::size_t at = 0; at < media.size(); at += piece) {
        const std::size_t n = std::min(piece, media.size() - at);
        ASSERT_TRUE(recorder->append_media(std::span(media.data() + at, n)));
    }
    if (with_trailer) {
        ASSERT_TRUE(recorder->finish());
    }
}

// The magic, the length and a handshake message carrying `payload` as its header, and the
// writer's transport after it.
struct RawRecording {
    Bytes bytes;
    std::optional<noise::Transport> transport;
};
inline RawRecording raw_header(std::string_view magic, std::string_view payload) {
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::initiator;
    config.remote_static = recording_public_key();
    auto hs = noise::HandshakeState::create(std::move(config));
    auto message = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    RawRecording out;
    out.bytes.assign(magic.begin(), magic.end());
    std::array<std::uint8_t, 4> len{};
    put_le(len.data(), static_cast<std::uint32_t>(message->size()));
    out.bytes.insert(out.bytes.end(), len.begin(), len.end());
    out.bytes.insert(out.bytes.end(), message->begin(), message->end());
    out.transport.emplace(std::move(*hs->split()));
    return out;
}

// A version 1 file: raw media records with counting nonces, then the end record when `closed`.
inline Bytes write_v1(const std::vector<Bytes>& chunks, bool closed) {
    RawRecording r = raw_header(recording::kMagicV1, json::to_text(test_header()));
    const auto add = [&](const Bytes& plain) {
        const Bytes sealed = *r.transport->encrypt(plain);
        std::array<std::uint8_t, 4> len{};
        put_le(len.data(), static_cast<std::uint32_t>(sealed.size()));
        r.bytes.insert(r.bytes.end(), len.begin(), len.end());
        r.bytes.insert(r.bytes.end(), sealed.begin(), sealed.end());
    };
    for (const Bytes& c : chunks) add(c);
    if (closed) add({});
    return r.bytes;
}

}  // namespace velmora::test
