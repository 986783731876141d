/*
 * Builds one side's Noise state, exchanges the three messages over the packet stream and turns the
 * finished state into a NoiseChannel. noise_handshake makes the state in its own frame and awaits
 * run under the time limit; run alternates send_next and receive_next in the order its role
 * requires. The peer's static key is compared with the expected one before split, so no channel
 * comes from a handshake with another key. Each failed step returns its error at once, and no
 * message is retried.
 */
#include "engine/transport/handshake.hpp"

#include "engine/core/base64.hpp"
#include "engine/noise/handshake_state.hpp"

namespace velmora::transport {
namespace {

Result<noise::HandshakeState> start(bool initiator, const StaticKeyPair& own, std::vector<std::uint8_t> prologue) {
    // The size check must come first: a fixed-extent span over a buffer of another length is
    // undefined behaviour.
    if (own.private_key.size() != crypto::kX25519KeySize) return fail(std::string(kInvalidStaticKey));
    auto pair = crypto::x25519_from_private(std::span<const std::uint8_t, crypto::kX25519KeySize>(
        own.private_key.data(), crypto::kX25519KeySize));
    if (!pair) return fail(std::string(kInvalidStaticKey), std::move(pair.error()));
    return noise::HandshakeState::create({.pattern = noise::Pattern::XX,
                                          .role = initiator ? noise::Role::initiator : noise::Role::responder,
                                          .prologue = std::move(prologue),
                                          .local_static = std::move(*pair),
                                          .remote_static = std::nullopt,
                                          .fixed_ephemeral = std::nullopt});
}

// The next message with an empty payload, sent as one binary message.
asio::awaitable<Status> send_next(PacketStream& connection, noise::HandshakeState& state) {
    // Writing advances the handshake state, so each call yields the next message of the pattern,
    // and a call out of turn would break the exchange.
    auto message = state.write_message({});
    if (!message) co_return fail(std::move(message.error()));
    co_return co_await write_packet(connection, *message);
}

// The next message read and processed; its payload is not used.
asio::awaitable<Status> receive_next(PacketStream& connection, noise::HandshakeState& state) {
    auto message = co_await read_packet(connection);
    if (!message) co_return fail(std::move(message.error()));
    auto payload = state.read_message(*message);
    if (!payload) co_return fail(std::move(payload.error()));
    co_return Status{};
}

bool is_expected(const noise::HandshakeState& state, std::span<const std::uint8_t> expected) {
    // The peer's static key is absent until the message that carries it has been read, and an
    // absent key counts as a mismatch.
    const auto& seen = state.remote_static();
    return seen && constant_time_equal(*seen, expected);
}

// The state and the key belong to the caller's frame, which awaits this one.
// (References only: with by-value arguments g++ 12 warns of a mismatched
// delete in this coroutine's inlined start.)
asio::awaitable<Result<NoiseChannel>> run(PacketStream& connection, bool initiator, noise::HandshakeState& state,
                                          std::string_view expected_key) {
    // Before anything is sent: a handshake that cannot be checked is not started.
    auto expected = base64::decode(expected_key);
    if (!expected) co_return fail(std::move(expected.error()));
    if (initiator) {
        if (auto s = co_await send_next(connection, state); !s) co_return fail(std::move(s.error()));
        // Message 2 brings the Host's static key, so the check below cannot come earlier.
        if (auto s = co_await receive_next(connection, state); !s) co_return fail(std::move(s.error()));
        // Before message 3, which carries our own static key.
        if (!is_expected(state, *expected)) co_return fail(std::string(kHostKeyMismatch));
        if (auto s = co_await send_next(connection, state); !s) co_return fail(std::move(s.error()));
    } else {
        if (auto s = co_await receive_next(connection, state); !s) co_return fail(std::move(s.error()));
        if (auto s = co_await send_next(connection, state); !s) co_return fail(std::move(s.error()));
        // The Viewer's static key arrives only in message 3, so the responder has already sent its
        // own by the time it can check.
        if (auto s = co_await receive_next(connection, state); !s) co_return fail(std::move(s.error()));
        if (!is_expected(state, *expected)) co_return fail(std::string(kViewerKeyMismatch));
    }
    // Reached only with all three messages exchanged and the peer's key matched; split then
    // derives the keys for the two directions.
    auto transport = state.split();
    if (!transport) co_return fail(std::move(transport.error()));
    co_return NoiseChannel(std::move(*transport));
}

}  // namespace

asio::awaitable<Result<NoiseChannel>> noise_handshake(PacketStream& connection, bool initiator,
                                                      const StaticKeyPair& own, std::string expected_key,
                                                      std::vector<std::uint8_t> prologue, Environment env) {
    // Made before the time limit starts; a bad private key fails here with nothing sent.
    auto state = start(initiator, own, std::move(prologue));
    if (!state) co_return fail(std::move(state.error()));
    // The inner coroutine refers to state, expected_key and connection. That holds on time-out
    // too, because with_timeout returns only after the cancelled coroutine has ended.
    auto done = co_await with_timeout(run(connection, initiator, *state, expected_key), env.timeouts.noise_handshake);
    // An empty optional means the limit passed; an error of the handshake itself is inside the
    // Result returned below.
    if (!done) co_return fail(std::string(kDeadlineElapsed));
    co_return std::move(*done);
}

}  // namespace velmora::transport
