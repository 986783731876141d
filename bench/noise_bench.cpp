// Noise transport encryption and decryption of 60000-byte messages against a
// bare EVP ChaCha20-Poly1305 call on the same buffers. The bare side is given
// every advantage: one pre-keyed context, only a nonce change per message.

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bench/support/ratios.hpp"
#include "engine/noise/handshake_state.hpp"

namespace {

using namespace velmora;

// Plaintext bytes per message. The 16-byte tag comes on top, so a buffer for a sealed message
// needs 60016 bytes.
constexpr std::size_t kMessage = 60000;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "noise_bench: %s\n", what);
    std::exit(1);
}

noise::KeyPair key_pair() {
    auto k = crypto::x25519_generate();
    if (!k) die("key generation failed");
    return std::move(*k);
}

// A finished XX handshake between two in-memory peers.
std::pair<noise::Transport, noise::Transport> session() {
    noise::HandshakeConfig ci;
    ci.role = noise::Role::initiator;
    ci.local_static = key_pair();
    noise::HandshakeConfig cr;
    cr.role = noise::Role::responder;
    cr.local_static = key_pair();
    auto i = noise::HandshakeState::create(std::move(ci));
    auto r = noise::HandshakeState::create(std::move(cr));
    if (!i || !r) die("handshake setup failed");
    // The peers take turns. Both references are bound before write_message, because writing passes
    // the turn on. XX has three messages, the first and last from the initiator, so once the
    // initiator is finished the responder has read the last one in the same pass and both can
    // split.
    while (!i->is_finished()) {
        auto& sender = i->is_write_turn() ? *i : *r;
        auto& receiver = i->is_write_turn() ? *r : *i;
        auto m = sender.write_message({});
        if (!m || !receiver.read_message(*m)) die("handshake failed");
    }
    auto a = i->split();
    auto b = r->split();
    if (!a || !b) die("split failed");
    // The initiator's transport comes first. Callers encrypt with the first and decrypt with the
    // second, whose receiving key matches.
    return {std::move(*a), std::move(*b)};
}

// Byte i is i * 31 modulo 256: byte 9 is 279 - 256 = 23. As 31 is odd, 256 different values pass
// before the pattern repeats.
std::vector<std::uint8_t> message() {
    std::vector<std::uint8_t> v(kMessage);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31);
    return v;
}

// Owns one context with cipher, key and direction (1 seals, 0 opens) set, but no nonce yet. Later
// init calls pass null for cipher and key, which keeps both and sets just the nonce, so the key
// setup stays out of the timed loops.
struct Evp {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    explicit Evp(int enc) {
        const std::array<std::uint8_t, 32> key{1, 2, 3};
        if (ctx == nullptr || EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nullptr, enc, nullptr) != 1)
            die("EVP setup failed");
    }
    ~Evp() { EVP_CIPHER_CTX_free(ctx); }
};

// One bare seal of kMessage bytes: ciphertext, then the tag, into `out`.
void evp_seal(EVP_CIPHER_CTX* ctx, const crypto::ChaChaPolyNonce& nonce, const std::uint8_t* plain, std::uint8_t* out) {
    // The tag can be fetched only after the final call, so the order matters. Final adds no bytes
    // for this cipher: tail merely gives it somewhere to point. The caller's `out` must have room
    // for kMessage + 16 bytes.
    int len = 0;
    std::uint8_t tail[16];
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, out, &len, plain, static_cast<int>(kMessage)) != 1 ||
        EVP_CipherFinal_ex(ctx, tail, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + kMessage) != 1)
        die("EVP encrypt failed");
}

void noise_encrypt(benchmark::State& state) {
    auto [sender, receiver] = session();
    const auto plain = message();
    std::vector<std::uint8_t> out(kMessage + noise::kTagSize);
    for (auto _ : state) {
        auto n = sender.encrypt(plain, out);
        if (!n) die("encrypt failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts plaintext without the tag, as the bare side does, so that the rates compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void noise_encrypt_in_place(benchmark::State& state) {
    auto [sender, receiver] = session();
    std::vector<std::uint8_t> buffer = message();
    // Makes room for the tag behind the message. The next pass takes just the first kMessage bytes
    // as input, so the old tag is overwritten and never encrypted.
    buffer.resize(kMessage + noise::kTagSize);
    for (auto _ : state) {
        // Encrypting the previous ciphertext again is as good as fresh plaintext here.
        auto n = sender.encrypt(std::span(buffer).first(kMessage), buffer);
        if (!n) die("encrypt failed");
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void evp_encrypt(benchmark::State& state) {
    Evp evp(1);
    const auto plain = message();
    std::vector<std::uint8_t> out(kMessage + 16);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        evp_seal(evp.ctx, crypto::noise_nonce(counter++), plain.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void noise_decrypt(benchmark::State& state) {
    auto [sender, receiver] = session();
    // The first message of a fresh session, hence sealed under nonce 0. Each pass has to return to
    // that value: with the counter moved on to 1, a second decrypt of the same bytes would fail
    // its tag check and end the program.
    auto sealed = sender.encrypt(message());
    if (!sealed) die("encrypt failed");
    std::vector<std::uint8_t> out(kMessage);
    for (auto _ : state) {
        // The same message each time: rewind the receiving counter (a field write).
        receiver.receive_cipher().set_nonce(0);
        auto n = receiver.decrypt(*sealed, out);
        if (!n) die("decrypt failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void evp_decrypt(benchmark::State& state) {
    const auto plain = message();
    std::vector<std::uint8_t> sealed(kMessage + 16);
    const auto nonce = crypto::noise_nonce(0);
    // The temporary Evp lives until the end of this statement, so its context is still valid while
    // evp_seal uses it.
    evp_seal(Evp(1).ctx, nonce, plain.data(), sealed.data());
    Evp evp(0);
    std::vector<std::uint8_t> out(kMessage);
    for (auto _ : state) {
        int len = 0;
        std::uint8_t tail[16];
        // Giving the nonce again restarts the context after the previous pass. The expected tag,
        // the 16 bytes behind the ciphertext, is set before the final call, which compares it and
        // fails on a mismatch.
        if (EVP_CipherInit_ex2(evp.ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kMessage) != 1 ||
            EVP_CipherUpdate(evp.ctx, out.data(), &len, sealed.data(), static_cast<int>(kMessage)) != 1 ||
            EVP_CipherFinal_ex(evp.ctx, tail, &len) != 1)
            die("EVP decrypt failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

BENCHMARK(noise_encrypt);
BENCHMARK(noise_encrypt_in_place);
BENCHMARK(evp_encrypt);
BENCHMARK(noise_decrypt);
BENCHMARK(evp_decrypt);

}  // namespace

// The table refers to benchmarks by their registered function names, so renaming one means
// changing its string too. Both ways of encrypting are held against the same evp_encrypt.
int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"Noise transport encrypt / bare EVP, 60000 bytes", "noise_encrypt", "evp_encrypt", 1.10},
         {"Noise transport encrypt in place / bare EVP, 60000 bytes", "noise_encrypt_in_place", "evp_encrypt", 1.10},
         {"Noise transport decrypt / bare EVP, 60000 bytes", "noise_decrypt", "evp_decrypt", 1.10}});
}
