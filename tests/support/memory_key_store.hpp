#pragma once
// A key store held in memory, for engine tests of sealing: the keys of both
// scopes are drawn when it is made, and any failure can be scripted.

#include <optional>

#include "engine/core/random.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::test {

class MemoryKeyStore final : public secure_store::KeyStore {
public:
    explicit MemoryKeyStore(std::uint32_t account = 1000) : account_(account) {
        (void)random_bytes(user_.span());
        (void)random_bytes(machine_.span());
    }
    Result<secure_store::Key> key(secure_store::Scope scope) override {
        if (failure) return std::unexpected(*failure);
        return scope == secure_store::Scope::user ? user_ : machine_;
    }
    std::uint32_t account() const override { return account_; }

    // Shares this store's machine key, as two accounts on one computer do.
    void share_machine_key_with(MemoryKeyStore& other) const { other.machine_ = machine_; }

    std::optional<Error> failure;

private:
    std::uint32_t account_;
    secure_store::Key user_;
    secure_store::Key machine_;
};

}  // namespace velmora::test
