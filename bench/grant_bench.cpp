// Opening a signed grant against a bare ECDSA P-256 verification of the same
// payload (OpenSSL, key and DER signature prepared outside the loop): what the
// envelope's size check, JSON, base64, key reading and the grant reader add to
// the signature check. Reading the key (OpenSSL's import of the point, which
// sets up the curve each time) costs about half a verification, hence a target
// of 2x. Also grant verification against a replay guard that
// holds 9,000 live grants (admission and the replay refusal).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/bare_ecdsa.hpp"
#include "bench/support/ratios.hpp"
#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/security/envelope.hpp"
#include "engine/security/verify.hpp"

namespace {

using namespace velmora;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "grant_bench: %s\n", what);
    std::exit(1);
}

const std::string kPayload =
    R"({"version":1,"tenantId":"tenant-0001","clientId":"client-0001","hostId":"host-0001","sessionId":"session-0001",)"
    R"("technicianId":"tech-0001","technicianName":"Ana Example","viewerKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
    R"("hostKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=","permissions":63,"consentRequired":true,"issuedAt":1000,)"
    R"("expiresAt":1150,"policyVersion":7,"reason":"Printer will not print","organisation":"Example IT"})";

struct Fixture {
    crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
    std::string key_text = base64::encode(key.public_key()->der());
    crypto::P256Signature signature =
        *key.sign(std::span(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()));
    std::string envelope = R"({"payload":")" + base64::encode(kPayload) + R"(","signature":")" +
                           base64::encode(signature) + R"("})";
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenSignedGrant(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto g = security::open_signed_grant(f.envelope, f.key_text);
        if (!g) die("opening failed");
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_OpenSignedGrant);

void BM_BareEcdsaVerify(benchmark::State& state) {
    Fixture& f = fixture();
    bench::BareEcdsaVerifier bare(f.key.public_key()->der(), f.signature);
    for (auto _ : state) {
        if (!bare.verify(kPayload)) die("bare verification failed");
    }
}
BENCHMARK(BM_BareEcdsaVerify);

security::Grant grant(std::uint64_t i) {
    security::Grant g;
    g.version = 1;
    g.tenant_id = "t";
    g.client_id = "c";
    g.host_id = "h";
    g.host_key = "hk";
    g.session_id = "session-" + std::to_string(i);
    g.viewer_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    g.permissions = 3;
    g.consent_required = true;
    g.issued_at = 1000;
    g.expires_at = 1150;
    g.policy_version = 7;
    return g;
}

const security::Policy kPolicy{1, "t", "c", "h", 0xFF, "AskFirst", false, 7, 100000};

grants::ReplayGuard full_guard() {
    grants::ReplayGuard guard("t", "h", "c", "hk");
    for (std::uint64_t i = 0; i < 9000; ++i) {
        if (!security::verify_grant(guard, grant(i), kPolicy, 1000)) die("filling the guard failed");
    }
    return guard;
}

void BM_VerifyGrantReplayed(benchmark::State& state) {
    auto guard = full_guard();
    const security::Grant g = grant(4500);
    for (auto _ : state) {
        auto r = security::verify_grant(guard, g, kPolicy, 1000);
        if (r) die("a replay was admitted");
    }
}
BENCHMARK(BM_VerifyGrantReplayed);

void BM_VerifyGrantAdmitted(benchmark::State& state) {
    auto guard = full_guard();
    std::uint64_t next = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        if (guard.size() >= grants::kReplayCapacity - 1) guard = full_guard();
        const security::Grant g = grant(next++);
        state.ResumeTiming();
        if (!security::verify_grant(guard, g, kPolicy, 1000)) die("admission failed");
    }
}
BENCHMARK(BM_VerifyGrantAdmitted)->Iterations(900);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv, {{"open a signed grant / bare ECDSA verify", "BM_OpenSignedGrant", "BM_BareEcdsaVerify", 2.0}});
}
