#pragma once
// Setting aside an identity whose TPM key is gone: the Host it replaces is
// recorded in identity-replaced.dpapi, the identity files are moved to
// "identity-lost-<time>[-next|-legacy].dpapi" (identity.dpapi last), where
// they stay, and the TPM key they were sealed to is removed.

#include <cstdint>
#include <string>

#include "engine/identity/key_protector.hpp"
#include "host/state/state_files.hpp"

namespace velmora::identity {

using state::HostStorage;

struct Replaced {
    std::string replaces;
    std::string reason;
    std::uint64_t at = 0;
    friend bool operator==(const Replaced&, const Replaced&) = default;
};

constexpr auto json_schema(std::type_identity<Replaced>) {
    return json::record<Replaced>("struct Replaced", json::field("replaces", &Replaced::replaces),
                                  json::field("reason", &Replaced::reason), json::field("at", &Replaced::at));
}

Result<Replaced> set_aside_identity(const HostStorage& storage, ProtectorStore& store);

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Replaced> deserialize_replaced(std::string_view text);
Result<std::optional<identity::Replaced>> read_replaced_identity(const HostStorage& storage);

}  // namespace velmora::state
