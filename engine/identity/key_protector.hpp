#pragma once
// Key protectors: objects that wrap the data key of a sealed identity for
// storage and unwrap it again. The only real one is a persisted TPM key
// (platform/tpm); the identity code reaches protectors by key name through a
// ProtectorStore, so tests can pass a store of their own.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"

namespace velmora::identity {

class KeyProtector {
public:
    virtual ~KeyProtector() = default;
    // Written into each sealed part and matched when it is opened ("tpm").
    virtual std::string_view name() const = 0;
    virtual Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> data_key) = 0;
    virtual Result<SecretBytes> unwrap(std::span<const std::uint8_t> wrapped) = 0;
};

class ProtectorStore {
public:
    virtual ~ProtectorStore() = default;
    // The protector of the named key, creating the key when it does not exist.
    virtual Result<std::unique_ptr<KeyProtector>> create(std::string_view key_name) = 0;
    // The protector of an existing named key; never creates one.
    virtual Result<std::unique_ptr<KeyProtector>> open(std::string_view key_name) = 0;
    // Removes the named key, also when it can no longer be opened.
    virtual Status remove(std::string_view key_name) = 0;
};

}  // namespace velmora::identity
