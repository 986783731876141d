/*
 * Runs the N and XX handshakes by walking small token tables, one table per message, so writing
 * and reading interpret the same description from opposite ends. Setup checks the keys against
 * pattern and role, then hashes in what both sides already know. Each message works on copies of
 * the symmetric state and keys, and stores them back together with the message counter only at the
 * end. That counter alone decides whose turn it is and when the handshake is over. Once it is
 * over, the symmetric state can be split, one time, into the two transport ciphers.
 */
#include "engine/noise/handshake_state.hpp"

#include <algorithm>

namespace velmora::noise {
namespace {

enum class Token : std::uint8_t { e, s, ee, es, se };

constexpr Token kN1[] = {Token::e, Token::es};
constexpr Token kXX1[] = {Token::e};
// Order matters: ee comes before s so that a key exists by then and the static key travels
// encrypted. Both sides must mix in the same order or their hashes and keys diverge.
constexpr Token kXX2[] = {Token::e, Token::ee, Token::s, Token::es};
constexpr Token kXX3[] = {Token::s, Token::se};

constexpr std::span<const Token> kNMessages[] = {kN1};
constexpr std::span<const Token> kXXMessages[] = {kXX1, kXX2, kXX3};

struct PatternDef {
    std::string_view name;
    bool responder_static_known;  // the "<- s" pre-message
    // Makes split() hand out only the initiator-to-responder cipher.
    bool one_way;
    std::span<const std::span<const Token>> messages;
};

constexpr PatternDef kN{"Noise_N_25519_ChaChaPoly_BLAKE2s", true, true, kNMessages};
constexpr PatternDef kXX{"Noise_XX_25519_ChaChaPoly_BLAKE2s", false, false, kXXMessages};

const PatternDef& definition(Pattern p) noexcept { return p == Pattern::N ? kN : kXX; }

constexpr std::size_t kDhSize = crypto::kX25519KeySize;

// The size of the message a pattern line produces, given whether the cipher
// is keyed when it starts.
std::size_t message_size(std::span<const Token> tokens, bool keyed, std::size_t payload) {
    std::size_t size = 0;
    for (Token t : tokens) {
        switch (t) {
            case Token::e: size += kDhSize; break;
            case Token::s: size += kDhSize + (keyed ? kTagSize : 0); break;
            // Every Diffie-Hellman token keys the cipher, so whatever follows it in the message
            // gains a tag. With an empty payload, XX's second message is 32 for e, 48 for s after
            // ee, and 16 for the payload tag: 96 bytes.
            default: keyed = true; break;
        }
    }
    return size + payload + (keyed ? kTagSize : 0);
}

Status mix_dh(SymmetricState& symmetric, const std::optional<KeyPair>& local, const std::optional<PublicKey>& remote) {
    // A key the pattern needs but that was never set becomes an error here instead of a read of an
    // empty optional.
    if (!local || !remote) return fail("Noise handshake state is inconsistent");
    auto shared = crypto::x25519_shared_secret(local->private_key.span(), *remote);
    if (!shared) return fail("Noise key agreement failed", std::move(shared.error()));
    symmetric.mix_key(shared->span());
    return {};
}

}  // namespace

std::string_view protocol_name(Pattern pattern) noexcept { return definition(pattern).name; }

Result<HandshakeState> HandshakeState::create(HandshakeConfig config) {
    const PatternDef& def = definition(config.pattern);
    const bool initiator = config.role == Role::initiator;
    if (config.pattern == Pattern::N) {
        // The checks for N and XX guarantee that the optionals read below are set, so the
        // pre-message hash can dereference them unchecked.
        if (initiator && !config.remote_static) return fail("Noise pattern N needs the responder's static key");
        if (initiator && config.local_static) return fail("Noise pattern N takes no initiator static key");
        if (!initiator && !config.local_static) return fail("Noise pattern N needs the responder's static key pair");
        if (!initiator && config.remote_static) {
            return fail("Noise pattern N takes no remote static key for the responder");
        }
    } else {
        if (!config.local_static) return fail("Noise pattern XX needs a local static key pair");
        if (config.remote_static) return fail("Noise pattern XX learns the remote static key in the handshake");
    }

    SymmetricState symmetric(def.name);
    // Mixed in even when empty, so both sides must pass identical bytes. In XX a mismatch goes
    // unnoticed in the first message, which has no tag, and shows as a failed decryption of the
    // second.
    symmetric.mix_hash(config.prologue);
    if (def.responder_static_known) {
        // Both sides hash the same public key: the initiator from what it was given, the responder
        // from its own pair.
        symmetric.mix_hash(initiator ? *config.remote_static : config.local_static->public_key);
    }

    HandshakeState state(config.pattern, config.role, std::move(symmetric));
    // Moved only now, because the hash above still reads the pair.
    state.s_ = std::move(config.local_static);
    state.rs_ = config.remote_static;
    state.fixed_ephemeral_ = std::move(config.fixed_ephemeral);
    return state;
}

std::size_t HandshakeState::message_count() const noexcept { return definition(pattern_).messages.size(); }

bool HandshakeState::is_finished() const noexcept { return next_message_ >= message_count(); }

bool HandshakeState::is_write_turn() const noexcept {
    if (is_finished()) return false;
    // Even-numbered messages are the initiator's. In XX it writes 0 and 2 and the responder writes
    // 1.
    return (next_message_ % 2 == 0) == (role_ == Role::initiator);
}

Result<std::vector<std::uint8_t>> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
    if (is_finished()) return fail("Noise handshake already finished");
    if (!is_write_turn()) return fail("Noise handshake message out of turn");
    const auto tokens = definition(pattern_).messages[next_message_];
    // Bounding the payload first keeps the sum in message_size() from wrapping around. The second
    // check then counts keys and tags: XX's third message adds 64 bytes, so its payload can be at
    // most 65471.
    if (payload.size() > kMaxMessageSize) return fail("Noise message too large");
    const std::size_t size = message_size(tokens, symmetric_.has_key(), payload.size());
    if (size > kMaxMessageSize) return fail("Noise message too large");

    // Work on copies and keep them only when the whole message succeeds.
    SymmetricState symmetric = symmetric_;
    std::optional<KeyPair> e = e_;
    const bool initiator = role_ == Role::initiator;
    std::vector<std::uint8_t> message(size);
    const auto rest = [&](std::size_t at) { return std::span<std::uint8_t>(message).subspan(at); };
    std::size_t at = 0;

    for (Token t : tokens) {
        Status step;
        switch (t) {
            case Token::e: {
                if (fixed_ephemeral_) {
                    // Copied, not moved, so a failed write can be repeated with the same key. A
                    // random key, by contrast, is generated anew on each attempt.
                    e = *fixed_ephemeral_;
                } else {
                    auto generated = crypto::x25519_generate();
                    if (!generated) return fail("Noise key generation failed", std::move(generated.error()));
                    e = std::move(*generated);
                }
                std::copy(e->public_key.begin(), e->public_key.end(), rest(at).begin());
                at += kDhSize;
                // The ephemeral key is sent in clear; hashing it ties later encrypted parts to it,
                // since the hash is their associated data.
                symmetric.mix_hash(e->public_key);
                break;
            }
            case Token::s: {
                if (!s_) return fail("Noise handshake state is inconsistent");
                auto n = symmetric.encrypt_and_hash(s_->public_key, rest(at));
                if (!n) return fail(std::move(n.error()));
                at += *n;
                break;
            }
            case Token::ee: step = mix_dh(symmetric, e, re_); break;
            // es joins the initiator's ephemeral key with the responder's static key, and se the
            // reverse. Each side brings the private half it owns, so the arguments differ by role
            // while the shared secret is the same.
            case Token::es: step = initiator ? mix_dh(symmetric, e, rs_) : mix_dh(symmetric, s_, re_); break;
            case Token::se: step = initiator ? mix_dh(symmetric, s_, re_) : mix_dh(symmetric, e, rs_); break;
        }
        if (!step) return fail(std::move(step.error()));
    }
    auto n = symmetric.encrypt_and_hash(payload, rest(at));
    if (!n) return fail(std::move(n.error()));
    at += *n;
    // Catches any disagreement between message_size() and the bytes really written before a partly
    // filled buffer is returned.
    if (at != size) return fail("Noise handshake state is inconsistent");

    // From here nothing can fail, so the new state is stored as a whole. Any earlier return leaves
    // the members and the turn untouched.
    symmetric_ = std::move(symmetric);
    e_ = std::move(e);
    ++next_message_;
    return message;
}

Result<std::vector<std::uint8_t>> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    // Must come before the turn check: is_write_turn() is also false once finished, and the table
    // lookup below would then run past the last message.
    if (is_finished()) return fail("Noise handshake already finished");
    if (is_write_turn()) return fail("Noise handshake message out of turn");
    if (message.size() > kMaxMessageSize) return fail("Noise message too large");
    const auto tokens = definition(pattern_).messages[next_message_];

    SymmetricState symmetric = symmetric_;
    std::optional<PublicKey> re = re_;
    std::optional<PublicKey> rs = rs_;
    const bool initiator = role_ == Role::initiator;
    std::size_t at = 0;

    for (Token t : tokens) {
        Status step;
        switch (t) {
            case Token::e: {
                // `at` advances only after a length check, so it never exceeds the message size
                // and this subtraction cannot wrap.
                if (message.size() - at < kDhSize) return fail("Noise message too short");
                PublicKey key;
                std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), kDhSize, key.begin());
                at += kDhSize;
                symmetric.mix_hash(key);
                re = key;
                break;
            }
            case Token::s: {
                // Asks the working copy, not the member, because ee earlier in the same message
                // may just have keyed it.
                const std::size_t len = kDhSize + (symmetric.has_key() ? kTagSize : 0);
                if (message.size() - at < len) return fail("Noise message too short");
                PublicKey key;
                auto n = symmetric.decrypt_and_hash(message.subspan(at, len), key);
                if (!n) return fail(std::move(n.error()));
                at += len;
                // The es token that follows in XX needs this key at once, but remote_static()
                // shows it only after the whole message has been accepted.
                rs = key;
                break;
            }
            case Token::ee: step = mix_dh(symmetric, e_, re); break;
            case Token::es: step = initiator ? mix_dh(symmetric, e_, rs) : mix_dh(symmetric, s_, re); break;
            case Token::se: step = initiator ? mix_dh(symmetric, s_, re) : mix_dh(symmetric, e_, rs); break;
        }
        if (!step) return fail(std::move(step.error()));
    }
    // There is no length field: what the tokens leave over is the payload and its tag. A 100-byte
    // second XX message leaves 100 - 80 = 20 bytes, hence a 4-byte payload.
    const auto rest = message.subspan(at);
    const std::size_t tag = symmetric.has_key() ? kTagSize : 0;
    if (rest.size() < tag) return fail("Noise message too short");
    std::vector<std::uint8_t> payload(rest.size() - tag);
    auto n = symmetric.decrypt_and_hash(rest, payload);
    if (!n) return fail(std::move(n.error()));

    symmetric_ = std::move(symmetric);
    re_ = re;
    rs_ = rs;
    ++next_message_;
    return payload;
}

Result<Transport> HandshakeState::split() {
    if (!is_finished()) return fail("Noise handshake not finished");
    // The first split wipes the chaining key, so a second one could not derive the same ciphers.
    if (split_done_) return fail("Noise handshake already split");
    auto [c1, c2] = symmetric_.split();
    split_done_ = true;
    e_.reset();
    s_.reset();
    fixed_ephemeral_.reset();
    const bool two_way = !definition(pattern_).one_way;
    if (role_ == Role::initiator) {
        // For N the unused direction gets an empty cipher together with a false flag, and it is
        // the flag that makes Transport refuse to use it.
        return Transport(std::move(c1), two_way ? std::move(c2) : CipherState{}, true, two_way, handshake_hash());
    }
    // The responder swaps the pair: it receives with the cipher the initiator sends with.
    return Transport(two_way ? std::move(c2) : CipherState{}, std::move(c1), two_way, true, handshake_hash());
}

}  // namespace velmora::noise
