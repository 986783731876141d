/*
 * Supplies the path from fresh keys to working transports: a config builder fills in a
 * HandshakeConfig, make() turns it into a HandshakeState, run_handshake() drives two of them
 * against each other, and split() gives each side its Transport. Helpers that return a value throw
 * std::runtime_error on failure, because ASSERT macros work only in void functions; googletest
 * reports the exception as a failed test.
 */
#pragma once
// Small helpers shared by the Noise tests: fresh key pairs and handshakes run
// to completion in memory.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/noise/handshake_state.hpp"

namespace velmora::noise::test {

inline KeyPair new_key_pair() {
    auto k = crypto::x25519_generate();
    if (!k) throw std::runtime_error("key generation failed");
    return std::move(*k);
}

// The text's terminating null is not included, so "after" gives 5 bytes.
inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// No remote key is set, since XX delivers it during the handshake. Both sides must pass the same
// prologue: it is mixed into the hash, and a mismatch makes the first encrypted message fail.
inline HandshakeConfig xx_config(Role role, const KeyPair& local, std::string_view prologue = "velmora test") {
    HandshakeConfig c;
    c.pattern = Pattern::XX;
    c.role = role;
    c.prologue = bytes(prologue);
    c.local_static = local;
    return c;
}

// Sets only the responder's public key; an N initiator stays anonymous and has no static key.
inline HandshakeConfig n_initiator_config(const PublicKey& responder, std::string_view prologue = "velmora test") {
    HandshakeConfig c;
    c.pattern = Pattern::N;
    c.role = Role::initiator;
    c.prologue = bytes(prologue);
    c.remote_static = responder;
    return c;
}

inline HandshakeConfig n_responder_config(const KeyPair& local, std::string_view prologue = "velmora test") {
    HandshakeConfig c;
    c.pattern = Pattern::N;
    c.role = Role::responder;
    c.prologue = bytes(prologue);
    c.local_static = local;
    return c;
}

inline HandshakeState make(HandshakeConfig c) {
    auto h = HandshakeState::create(std::move(c));
    if (!h) throw std::runtime_error(h.error().chain());
    return std::move(*h);
}

// Passes messages between the two until both are finished; payloads are
// "message <i>". Returns false (with a test failure) when a step fails.
inline ::testing::AssertionResult run_handshake(HandshakeState& initiator, HandshakeState& responder) {
    // XX takes three passes: the initiator writes messages 0 and 2, the responder message 1. Both
    // roles are chosen before the write, because writing changes whose turn it is.
    for (int i = 0; !initiator.is_finished() || !responder.is_finished(); ++i) {
        HandshakeState& sender = initiator.is_write_turn() ? initiator : responder;
        HandshakeState& receiver = initiator.is_write_turn() ? responder : initiator;
        const auto payload = bytes("message " + std::to_string(i));
        auto m = sender.write_message(payload);
        if (!m) return ::testing::AssertionFailure() << "write " << i << ": " << m.error().chain();
        auto p = receiver.read_message(*m);
        if (!p) return ::testing::AssertionFailure() << "read " << i << ": " << p.error().chain();
        if (*p != payload) return ::testing::AssertionFailure() << "payload " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Members are named after the side that holds them, so what initiator encrypts, responder
// decrypts, and the reverse.
struct Session {
    Transport initiator;
    Transport responder;
};

// Keys are new on each call, so two sessions cannot read each other's messages.
inline Session xx_session() {
    const KeyPair a = new_key_pair();
    const KeyPair b = new_key_pair();
    HandshakeState i = make(xx_config(Role::initiator, a));
    HandshakeState r = make(xx_config(Role::responder, b));
    if (!run_handshake(i, r)) throw std::runtime_error("handshake failed");
    auto ti = i.split();
    auto tr = r.split();
    if (!ti || !tr) throw std::runtime_error("split failed");
    return Session{std::move(*ti), std::move(*tr)};
}

}  // namespace velmora::noise::test
