#pragma once
// A software-protected identity with made-up values, for tests of its storage.

#include "host/identity/config.hpp"

namespace velmora::test {

inline identity::Config software_identity() {
    identity::Config c;
    c.server = "https://s.example";
    c.tenant_id = "tenant";
    c.client_id = "client";
    c.host_id = "host-1";
    c.credential = SecretBytes(std::string_view("c0ffee"));
    c.issuer = "issuer";
    c.private_key = SecretBytes(std::string_view("cHJpdmF0ZQ=="));
    c.public_key = "cHVibGlj";
    c.key_created_at = 100;
    return c;
}

}  // namespace velmora::test
