#pragma once
// A staged Host key rotation (identity-next.dpapi): the new key pair and
// credential, kept from before the server is told about them until the daemon
// settles or gives up the rotation. Sealed under the identity's TPM key when
// the identity is TPM-sealed.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/identity/key_protector.hpp"
#include "engine/identity/sealed.hpp"
#include "host/identity/config.hpp"

namespace velmora::identity {

struct Pending {
    std::string public_key;
    SecretBytes private_key;
    SecretBytes credential;
    std::optional<Sealed> sealed;  // left out when none
    std::string previous_key;
    std::uint64_t settle_after = 0;
    friend bool operator==(const Pending&, const Pending&) = default;
};

constexpr auto json_schema(std::type_identity<Pending>) {
    using json::field;
    using security::SecretTextCodec;
    return json::record<Pending>("struct Pending", field("publicKey", &Pending::public_key),
                                 field<SecretTextCodec>("privateKey", &Pending::private_key),
                                 field<SecretTextCodec>("credential", &Pending::credential),
                                 field("sealed", &Pending::sealed, json::kOmitEmpty),
                                 field("previousKey", &Pending::previous_key),
                                 field("settleAfter", &Pending::settle_after));
}

void replace_host_keys(Pending& pending, const Secrets& secrets);
Secrets copy_host_keys(const Pending& pending);

Result<Pending> stage_key_rotation(const HostStorage& storage, const Config& identity, Pending pending,
                                   ProtectorStore& store);
Result<std::optional<Pending>> load_next_identity(const HostStorage& storage, ProtectorStore& store);

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Pending> deserialize_pending(std::string_view text);
Result<std::optional<identity::Pending>> read_pending_rotation(const HostStorage& storage);

}  // namespace velmora::state
