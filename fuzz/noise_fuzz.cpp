// Arbitrary bytes against the Noise readers: a responder's handshake reads
// (XX message 1 and 3, N) and the initiator's read of XX message 2, plus
// transport decryption. Besides "no crash, no out-of-bounds access, bounded
// memory", a damaged copy of an authenticated message must never be accepted,
// and a refused message must leave the state able to take the genuine one.
//
// Input: one selector byte, then the bytes to feed. For the authenticated
// messages the bytes are an edit of the genuine message (XORed over it, extra
// bytes appended, the first byte also choosing how much to cut off) so the
// fuzzer reaches deep into them without a seed corpus.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/noise/handshake_state.hpp"
#include "fuzz/support/fixed_keys.hpp"

namespace {

using namespace velmora;
using namespace velmora::noise;

KeyPair fixed_key(std::uint8_t seed) { return fuzzing::fixed_x25519(seed, 13); }

// Deterministic, so every input meets the same genuine messages.
HandshakeState xx(Role role) {
    HandshakeConfig c;
    c.role = role;
    c.prologue = {'f', 'u', 'z', 'z'};
    c.local_static = fixed_key(role == Role::initiator ? 1 : 2);
    c.fixed_ephemeral = fixed_key(role == Role::initiator ? 3 : 4);
    auto h = HandshakeState::create(std::move(c));
    if (!h) std::abort();
    return std::move(*h);
}

HandshakeState n(Role role) {
    HandshakeConfig c;
    c.pattern = Pattern::N;
    c.role = role;
    c.prologue = {'f', 'u', 'z', 'z'};
    if (role == Role::initiator) {
        c.remote_static = fixed_key(2).public_key;
        c.fixed_ephemeral = fixed_key(3);
    } else {
        c.local_static = fixed_key(2);
    }
    auto h = HandshakeState::create(std::move(c));
    if (!h) std::abort();
    return std::move(*h);
}

std::vector<std::uint8_t> must(Result<std::vector<std::uint8_t>> r) {
    if (!r) std::abort();
    return std::move(*r);
}

std::vector<std::uint8_t> edited(const std::vector<std::uint8_t>& genuine, std::span<const std::uint8_t> edit) {
    std::vector<std::uint8_t> m = genuine;
    if (edit.empty()) return m;
    const std::size_t cut = edit[0] % 24;
    edit = edit.subspan(1);
    for (std::size_t i = 0; i < edit.size(); ++i) {
        if (i < m.size()) {
            m[i] ^= edit[i];
        } else {
            m.push_back(edit[i]);
        }
    }
    m.resize(m.size() > cut ? m.size() - cut : 0);
    return m;
}

// An authenticated message: only the genuine bytes may be accepted (short of
// the fuzzer computing X25519 and ChaCha20-Poly1305 for a message of its own),
// and after a refusal the genuine message must still be.
void check_authenticated(HandshakeState& receiver, const std::vector<std::uint8_t>& genuine,
                         std::span<const std::uint8_t> edit) {
    const auto message = edited(genuine, edit);
    auto r = receiver.read_message(message);
    if (r) {
        if (message != genuine) std::abort();  // a forgery was accepted
        return;
    }
    if (!receiver.read_message(genuine)) std::abort();  // the refusal changed the state
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);

    switch (selector % 6) {
        case 0: {  // XX responder, message 1 as given, then its reply (a key agreement with that e)
            HandshakeState r = xx(Role::responder);
            if (r.read_message(rest)) (void)r.write_message(rest.first(std::min<std::size_t>(rest.size(), 64)));
            break;
        }
        case 1: {  // XX initiator, message 2 as given
            HandshakeState i = xx(Role::initiator);
            (void)must(i.write_message({}));
            (void)i.read_message(rest);
            break;
        }
        case 2: {  // XX initiator, message 2 edited
            HandshakeState i = xx(Role::initiator);
            HandshakeState r = xx(Role::responder);
            (void)must(r.read_message(must(i.write_message({}))));
            const auto m2 = must(r.write_message(std::vector<std::uint8_t>{'p', '2'}));
            check_authenticated(i, m2, rest);
            break;
        }
        case 3: {  // XX responder, message 3 edited
            HandshakeState i = xx(Role::initiator);
            HandshakeState r = xx(Role::responder);
            (void)must(r.read_message(must(i.write_message({}))));
            (void)must(i.read_message(must(r.write_message({}))));
            const auto m3 = must(i.write_message(std::vector<std::uint8_t>{'p', '3'}));
            check_authenticated(r, m3, rest);
            break;
        }
        case 4: {  // N responder: as given, then an edit of a genuine message
            HandshakeState r = n(Role::responder);
            (void)r.read_message(rest);
            HandshakeState r2 = n(Role::responder);
            HandshakeState i = n(Role::initiator);
            const auto m = must(i.write_message(std::vector<std::uint8_t>{'p', 'w'}));
            check_authenticated(r2, m, rest);
            break;
        }
        case 5: {  // transport decryption, copying and in place
            HandshakeState i = xx(Role::initiator);
            HandshakeState r = xx(Role::responder);
            (void)must(r.read_message(must(i.write_message({}))));
            (void)must(i.read_message(must(r.write_message({}))));
            (void)must(r.read_message(must(i.write_message({}))));
            auto a = i.split();
            auto b = r.split();
            if (!a || !b) std::abort();
            const auto genuine = must(a->encrypt(std::vector<std::uint8_t>{'t'}));
            const auto message = edited(genuine, rest);
            auto copied = b->decrypt(message);
            if (copied && message != genuine) std::abort();
            if (!copied) {
                std::vector<std::uint8_t> buffer = message;
                if (b->decrypt(buffer, buffer)) std::abort();
                if (!b->decrypt(genuine)) std::abort();
            }
            (void)b->decrypt(rest);  // raw bytes too: sizes beyond the limit, below the tag
            break;
        }
    }
    return 0;
}
