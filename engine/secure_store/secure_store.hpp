#pragma once
// Sealing of local files: every secret or replay-relevant file the programs
// keep is sealed before it is written and unsealed after it is read.
//
// A seal is ChaCha20-Poly1305 under the key of a scope, which the platform
// keeps (platform/secure_store: a 0600 key file in the user's data folder for
// user scope, a root-only key file for machine scope). The sealed bytes are
//
//   "VLS1" | scope (1 byte) | account (4 bytes, little-endian) | nonce (12) | ciphertext | tag (16)
//
// with the first nine bytes and the optional entropy as associated data. A
// user-scope seal names the account that made it (0 in machine scope), so a
// blob of another account, of the other scope, with other entropy or with any
// byte changed fails to open.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/crypto/secret_array.hpp"

namespace velmora::secure_store {

enum class Scope : std::uint8_t { user = 1, machine = 2 };

inline constexpr std::size_t kKeySize = 32;
using Key = crypto::SecretArray<kKeySize>;

// Bytes a seal adds to its plaintext.
inline constexpr std::size_t kSealOverhead = 4 + 1 + 4 + 12 + 16;

// Where the keys of the scopes come from: implemented by the platform and
// handed down by each program; tests pass the store they want.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The key of `scope`, created on first use. Fails with the facility's error
    // (machine scope fails for an account that may not hold the machine key).
    virtual Result<Key> key(Scope scope) = 0;
    // The account user-scope seals are bound to.
    virtual std::uint32_t account() const = 0;
};

// Seals `plaintext`: bound to this account, or with `machine_scope` to this
// computer. Fails with the key store's error; nothing is written anywhere.
Result<std::vector<std::uint8_t>> protect(KeyStore& keys, std::span<const std::uint8_t> plaintext, bool machine_scope,
                                          std::span<const std::uint8_t> entropy = {});

// Opens bytes made by `protect` in either scope. Fails with "The sealed data is
// damaged or was sealed for another account" (code EBADMSG) for anything else;
// no partial plaintext is ever returned.
Result<SecretBytes> unprotect(KeyStore& keys, std::span<const std::uint8_t> sealed,
                              std::span<const std::uint8_t> entropy = {});

}  // namespace velmora::secure_store
