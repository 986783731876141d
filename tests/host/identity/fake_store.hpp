/*
 * Hands out protectors over a shared map of named pads and counts the calls it receives. A
 * protector copies its pad when made but refers back to the store for the unwrap count and
 * failure, so the store must outlive it. Erasing a key therefore stops later opens, not protectors
 * already handed out.
 */
#pragma once
// A protector store in memory: each named key is a random 32-byte key that
// "wraps" by XOR with a counter-derived pad (not secret, only distinct per
// key), so tests can lose a key, fail any operation and count TPM calls.

#include <map>
#include <optional>
#include <string>

#include "engine/core/random.hpp"
#include "engine/identity/key_protector.hpp"

namespace velmora::test {

class FakeStore final : public identity::ProtectorStore {
public:
    struct Key {
        std::array<std::uint8_t, 32> pad{};
    };
    // Open to tests, which clear it to play a lost key. The transparent comparison lets
    // string_view names be looked up without a copy.
    std::map<std::string, Key, std::less<>> keys;
    int creates = 0, opens = 0, removes = 0, unwraps = 0;
    // A failure stays in force until the test resets it. Calls are counted before it is consulted,
    // so failed calls count too.
    std::optional<Error> create_failure, open_failure, unwrap_failure, remove_failure;

    class Protector final : public identity::KeyProtector {
    public:
        Protector(FakeStore& store, Key key) : store_(store), key_(key) {}
        std::string_view name() const override { return "tpm"; }
        Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> data) override {
            std::vector<std::uint8_t> out(data.begin(), data.end());
            // XOR with the same pad undoes itself, so unwrap repeats this step. The pad restarts
            // every 32 bytes: byte 33 uses pad[1].
            for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key_.pad[i % 32];
            return out;
        }
        Result<SecretBytes> unwrap(std::span<const std::uint8_t> wrapped) override {
            ++store_.unwraps;
            if (store_.unwrap_failure) return std::unexpected(*store_.unwrap_failure);
            SecretBytes out(wrapped);
            for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] ^= key_.pad[i % 32];
            return out;
        }

    private:
        FakeStore& store_;
        Key key_;
    };

    // An existing key under the name is reused, so a retry after a failed switch gets the same
    // pad.
    Result<std::unique_ptr<identity::KeyProtector>> create(std::string_view name) override {
        ++creates;
        if (create_failure) return std::unexpected(*create_failure);
        auto it = keys.find(name);
        if (it == keys.end()) {
            Key k;
            (void)random_bytes(k.pad);
            it = keys.emplace(std::string(name), k).first;
        }
        return std::unique_ptr<identity::KeyProtector>(std::make_unique<Protector>(*this, it->second));
    }
    Result<std::unique_ptr<identity::KeyProtector>> open(std::string_view name) override {
        ++opens;
        if (open_failure) return std::unexpected(*open_failure);
        auto it = keys.find(name);
        // Carries the code that is_tpm_key_lost reads as a lost key, so an erased entry looks lost
        // and not merely out of reach.
        if (it == keys.end())
            return std::unexpected(Error("The TPM key " + std::string(name) + " could not be opened",
                                         Error::platform("no key", static_cast<int>(0x80090016u))));
        return std::unique_ptr<identity::KeyProtector>(std::make_unique<Protector>(*this, it->second));
    }
    Status remove(std::string_view name) override {
        ++removes;
        if (remove_failure) return std::unexpected(*remove_failure);
        // Removing an unknown name succeeds as well.
        if (auto it = keys.find(name); it != keys.end()) keys.erase(it);
        return {};
    }
};

}  // namespace velmora::test
