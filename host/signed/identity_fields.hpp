#pragma once
// What the verifiers of the server's signed requests read of the Host identity
// record: the Host's ids, its own public key, the issuer key its requests must
// be signed with, the newest policy revision it accepted and whether it still
// waits for enrolment. The daemon fills one from the identity record it holds
// for each check, so the verifiers never see the record's secrets.

#include <cstdint>
#include <string>

namespace velmora::signed_requests {

struct IdentityFields {
    std::string tenant_id;
    std::string client_id;
    std::string host_id;
    std::string public_key;  // the Host's own public key text, as the server knows it
    std::string issuer;      // base64 of the issuer's DER SubjectPublicKeyInfo
    std::uint64_t revision = 0;
    bool pending = false;  // not enrolled yet
};

}  // namespace velmora::signed_requests
