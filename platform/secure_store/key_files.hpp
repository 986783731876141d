#pragma once
// The keys of sealed local files, in key files: user scope in the account's
// data folder (owned by the account, mode 0600), machine scope in the
// machine's data folder (owned by root, mode 0600, so only root can seal or
// open machine-scope data). A missing key file is created on first use: the
// key is written to a temporary file and linked to its name, which fails when
// another process got there first, whose key is then used. A key file that is
// a link, not a regular file, owned by another account, open to group or
// others, or not exactly 32 bytes is refused, never repaired or replaced.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/secure_store/secure_store.hpp"

namespace velmora::platform {

inline constexpr std::string_view kUserKeyFileName = "secure-store-user.key";
inline constexpr std::string_view kMachineKeyFileName = "secure-store-machine.key";

struct KeyFileLocations {
    std::filesystem::path machine_key;
    std::filesystem::path user_key;
};

class FileKeyStore final : public secure_store::KeyStore {
public:
    // Key files in the folders of engine/paths (resolved at each use):
    // <program data>/secure-store-machine.key and <local app data>/secure-store-user.key.
    FileKeyStore() = default;
    explicit FileKeyStore(KeyFileLocations locations) : locations_(std::move(locations)) {}

    // Fails with the errno of the failed call, or EACCES for machine scope
    // when this process is not root, or EPERM for a key file that is not private.
    Result<secure_store::Key> key(secure_store::Scope scope) override;
    // The effective user id.
    std::uint32_t account() const override;

private:
    std::optional<KeyFileLocations> locations_;
};

}  // namespace velmora::platform
