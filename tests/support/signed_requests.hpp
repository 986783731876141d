#pragma once
// Signed request fixtures: payloads built as JSON objects from a valid
// baseline, signed by the development server's issuer (a key made per run),
// and mutation tables run against a verifier, each row changing one thing and
// naming the exact refusal it must meet.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/value.hpp"
#include "engine/security/policy.hpp"
#include "host/signed/identity_fields.hpp"
#include "tools/devserver/request_signer.hpp"

namespace velmora::test {

inline constexpr std::uint64_t kNow = 1'700'000'000;

// The issuer every fixture signs with, and another organisation's key.
inline const devserver::RequestSigner& issuer() {
    static const devserver::RequestSigner signer = *devserver::RequestSigner::generate();
    return signer;
}
inline const devserver::RequestSigner& other_issuer() {
    static const devserver::RequestSigner signer = *devserver::RequestSigner::generate();
    return signer;
}

// The Host every fixture is for: "tenant-1", "client-1", "host-1", its key
// "host-key", policy revision 7.
inline security::Policy host_policy(std::string mode = "Unattended", std::uint32_t permissions = 0x1FF) {
    security::Policy p;
    p.version = 1;
    p.tenant_id = "tenant-1";
    p.client_id = "client-1";
    p.host_id = "host-1";
    p.mode = std::move(mode);
    p.permissions = permissions;
    p.revision = 7;
    p.expires_at = kNow + 60;
    return p;
}

inline signed_requests::IdentityFields host_identity(bool pending = false) {
    signed_requests::IdentityFields id;
    id.tenant_id = "tenant-1";
    id.client_id = "client-1";
    id.host_id = "host-1";
    id.public_key = "host-key";
    id.issuer = issuer().issuer_key();
    id.revision = 7;
    id.pending = pending;
    return id;
}

inline std::string sign_with(const devserver::RequestSigner& signer, const json::Value& payload) {
    return *signer.envelope(json::to_text(payload));
}
inline std::string sign(const json::Value& payload) { return sign_with(issuer(), payload); }
inline std::string sha256_hex(std::string_view text) { return hex::encode(crypto::sha256(text)); }

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

// A row of a mutation table: the change to the baseline payload and the
// refusal it must meet ("ok" for a change that must pass). `starts_with`
// rows hold only the start of a message (the JSON reader's, whose place varies).
struct Mutation {
    std::string name;
    std::function<void(json::Object&)> change;
    std::string expected;
    bool starts_with = false;
};

inline void set(json::Object& o, std::string_view key, json::Value v) { o[std::string(key)] = std::move(v); }

// Runs every row against `verify`, which takes the signed envelope text.
template <class Verify>
void run_mutations(const json::Object& baseline, const std::vector<Mutation>& rows, Verify verify) {
    {
        SCOPED_TRACE("baseline");
        EXPECT_EQ(outcome(verify(sign(json::Value(baseline)))), "ok");
    }
    for (const Mutation& row : rows) {
        SCOPED_TRACE(row.name);
        json::Object payload = baseline;
        row.change(payload);
        const std::string got = outcome(verify(sign(json::Value(payload))));
        if (row.starts_with) {
            EXPECT_TRUE(got.starts_with(row.expected)) << got;
        } else {
            EXPECT_EQ(got, row.expected);
        }
    }
}

// The refusals every verifier shares before its own checks: a text over the
// limit, an envelope signed by another key, a signature over other bytes, and
// a payload that is not JSON.
template <class Verify>
void run_frame_refusals(const json::Object& baseline, std::size_t limit, Verify verify) {
    const std::string good = sign(json::Value(baseline));
    const std::string padded = good + std::string(limit - good.size(), ' ');
    EXPECT_EQ(outcome(verify(padded)), "ok") << "an envelope of exactly the limit is read";
    EXPECT_EQ(outcome(verify(padded + " ")), "Signed envelope too large");
    EXPECT_EQ(outcome(verify(std::string(limit + 1, 'x'))), "Signed envelope too large");
    EXPECT_EQ(outcome(verify(sign_with(other_issuer(), json::Value(baseline)))), "signature error");
    // The signature of one payload beside another payload.
    json::Object other = baseline;
    set(other, "extra", "x");
    const std::string forged_payload = sign(json::Value(other));
    const std::string spliced =
        good.substr(0, good.find("\",\"signature\"")) + forged_payload.substr(forged_payload.find("\",\"signature\""));
    EXPECT_EQ(outcome(verify(spliced)), "signature error");
    EXPECT_TRUE(outcome(verify(*issuer().envelope("{\"version\":1,"))).starts_with("EOF while parsing"));
    EXPECT_TRUE(outcome(verify("{\"payload\":\"e30=\"}")).starts_with("missing field `signature`"));
}

}  // namespace velmora::test
