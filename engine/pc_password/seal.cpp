/*
 * Turns a typed password into a one-message Noise N handshake that the holder of the Host's
 * private key can open, and makes the keys and labels that tie a seal to one power request.
 * seal_password checks the text and the Host key, writes the payload JSON, binds it to the
 * prologue and encodes the message as base64. The prologue is built by the same function when
 * sealing and opening, so both sides must pass equal values. Wiping rests on destructors, which
 * makes it hold on the early returns too.
 */
#include "engine/pc_password/seal.hpp"

#include <array>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/core/secret.hpp"
#include "engine/core/utf8.hpp"
#include "engine/json/writer.hpp"
#include "engine/noise/handshake_state.hpp"

namespace velmora::pc_password {
namespace {

constexpr std::size_t kNonceSize = 16;
// Larger than the longest payload (128 characters escaped as \u00XX, the
// members and a 20-digit time), so the writer's buffer never grows and leaves
// no copy of the password behind.
constexpr std::size_t kPayloadCapacity = 2048;

// Overwrites the caller's password when the seal is done, whatever its outcome.
struct WipeOnExit {
    std::span<char> bytes;
    ~WipeOnExit() { secure_wipe(bytes.data(), bytes.size()); }
};

// The payload JSON in a buffer that is wiped when it goes out of scope.
class PayloadText {
public:
    PayloadText(std::string_view password, std::uint64_t issued_at, std::string_view nonce)
        : writer_(kPayloadCapacity) {
        writer_.begin_object();
        writer_.key("password");
        writer_.string(password);
        writer_.key("issuedAt");
        writer_.unsigned_integer(issued_at);
        writer_.key("nonce");
        writer_.string(nonce);
        writer_.end_object();
    }
    ~PayloadText() {
        const std::string& s = writer_.str();
        // Wipes the capacity rather than the size, so bytes beyond the end of the text are covered
        // as well.
        secure_wipe(const_cast<char*>(s.data()), s.capacity());
    }
    std::span<const std::uint8_t> bytes() const {
        const std::string& s = writer_.str();
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

private:
    json::Writer writer_;
};

}  // namespace

// Tenant "t1", Host "h1" and binding "b" give the protocol name, then t1, h1 and b on lines of
// their own, with no newline after the last. Changing the order or a separator makes existing
// seals unreadable.
std::string prologue(std::string_view tenant_id, std::string_view host_id, std::string_view binding) {
    std::string text(kProtocol);
    text += '\n';
    text += tenant_id;
    text += '\n';
    text += host_id;
    text += '\n';
    text += binding;
    return text;
}

Result<std::string> seal_password(std::string_view host_key, std::string_view tenant_id, std::string_view host_id,
                                  std::string_view binding, std::span<char> password, std::uint64_t issued_at) {
    // Declared before the first check, so a rejected password is overwritten too. `typed` views
    // the same bytes and is of no use after the return.
    const WipeOnExit wipe_password{password};
    const std::string_view typed(password.data(), password.size());

    std::size_t chars = 0;
    if (!utf8::count(typed, chars) || chars == 0 || chars > kMaxPasswordChars) {
        return fail("Enter the PC's password");
    }
    auto key = base64::decode(host_key);
    if (!key) return fail("Invalid Host key", std::move(key.error()));
    // The copy below writes into a fixed-size array, so a longer key must be turned away first.
    if (key->size() != noise::PublicKey{}.size()) return fail("Invalid Host key");
    noise::PublicKey remote{};
    std::copy(key->begin(), key->end(), remote.begin());

    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!random_bytes(nonce)) return fail("No random numbers");

    PayloadText payload(typed, issued_at, base64::encode(nonce));
    const std::string prologue_text = prologue(tenant_id, host_id, binding);
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::initiator;
    config.prologue.assign(prologue_text.begin(), prologue_text.end());
    config.remote_static = remote;
    auto handshake = noise::HandshakeState::create(std::move(config));
    if (!handshake) return fail(std::move(handshake.error()));
    auto message = handshake->write_message(payload.bytes());
    if (!message) return fail(std::move(message.error()));

    std::string seal = base64::encode(*message);
    // The character limit alone does not guarantee this: 128 control characters escaped to six
    // bytes each are 768 bytes, and with the 32-byte key and 16-byte tag already encode to 1088
    // characters.
    if (seal.size() > kMaxSealChars) return fail("The password is too long");
    return seal;
}

Result<std::string> new_power_request_key() {
    std::array<std::uint8_t, 16> bytes{};
    if (!random_bytes(bytes)) return fail("No random numbers");
    return hex::encode(bytes);
}

bool is_power_request_key(std::string_view key) noexcept { return hex::is_lower_hex(key, 32); }

Result<std::string> power_request_label(std::string_view key) {
    // The fixed form also keeps newlines out of the label, which becomes the prologue's last line.
    if (!is_power_request_key(key)) return fail("Invalid power request key");
    return "power:" + std::string(key);
}

}  // namespace velmora::pc_password
