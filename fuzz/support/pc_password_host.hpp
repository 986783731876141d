#pragma once
// The fixed identity (tenant "t", Host "h") with a real X25519 key made at
// start-up and a PC password set on it at the fuzz targets' time, so that a
// target can seal that password for this Host as the server's side does.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/base64.hpp"
#include "engine/core/secret.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/pc_password/verifier.hpp"

namespace velmora::fuzzing {

inline constexpr std::string_view kPcPassword = "correct horse";

struct PcPasswordHost {
    crypto::X25519KeyPair keys = *crypto::x25519_generate();
    std::string public_key = base64::encode(keys.public_key);
    pc_password::Verifier verifier;

    explicit PcPasswordHost(std::uint64_t set_at) {
        const std::string salt = "0123456789abcdef";
        auto derived = pc_password::derive_pbkdf2_sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(kPcPassword.data()), kPcPassword.size()),
            std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), 100000);
        if (!derived) std::abort();
        verifier = {base64::encode(salt), base64::encode(derived->span()), 100000, set_at, "admin"};
    }

    SecretBytes private_key() const { return SecretBytes(std::string_view(base64::encode(keys.private_key.span()))); }

    // The password sealed for this Host under `binding`, as typed at `typed_at`.
    std::string seal(std::string_view binding, std::uint64_t typed_at) const {
        std::string typed(kPcPassword);
        auto sealed = pc_password::seal_password(public_key, "t", "h", binding, std::span(typed.data(), typed.size()),
                                                 typed_at);
        if (!sealed) std::abort();
        return *sealed;
    }
};

}  // namespace velmora::fuzzing
