// Opening and verifying a signed command offer against a bare ECDSA P-256
// verification of the same payload bytes (OpenSSL, key and DER signature
// prepared outside the loop), with the issuer key read once by the caller as
// the daemon can: what the size check, the envelope's JSON, two base64
// decodes, the offer's reader and its checks add to the signature check.
// Target: at most 1.5x.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/bare_ecdsa.hpp"
#include "bench/support/ratios.hpp"
#include "engine/commands/command_offer.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/crypto/sha256.hpp"

namespace {

using namespace velmora;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "request_bench: %s\n", what);
    std::exit(1);
}

constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kText = "Get-Service -Name Spooler | Restart-Service -PassThru";

std::string payload() {
    return R"({"version":1,"purpose":"olvenar-command","id":"123e4567-e89b-12d3-a456-426614174000",)"
           R"("tenantId":"tenant-0001","clientId":"client-0001","hostId":"host-0001",)"
           R"("hostKey":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb3Z",)"
           R"("kind":"command","tool":null,"shell":"powershell","runAs":"system","text":")" +
           kText + R"(","sha256":")" + hex::encode(crypto::sha256(kText)) +
           R"(","timeout":120,"policyVersion":7,"expiresAt":)" + std::to_string(kNow + 100) +
           R"(,"startBy":)" + std::to_string(kNow + 300) +
           R"(,"requestedBy":"Ana Example","technicianId":"tech-0001","grantId":"grant-0001","targetCount":1,)"
           R"("notice":true,"account":null})";
}

struct Fixture {
    crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
    crypto::P256PublicKey public_key = *key.public_key();
    std::string text = payload();
    crypto::P256Signature signature =
        *key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string envelope = R"({"payload":")" + base64::encode(text) + R"(","signature":")" +
                           base64::encode(signature) + R"("})";
    commands::HostBinding host{"tenant-0001", "client-0001", "host-0001",
                               "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWK9gZIWXqTSr2UoOAPM69fO76oOgQp4gDbhhUi7IAb3Z"};
    security::Policy policy{1, "tenant-0001", "client-0001", "host-0001", 0x1FF, "Unattended", false, 7, kNow + 60};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyCommandOffer(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto v = commands::verify_command_offer(f.envelope, f.public_key, f.host, f.policy, kNow);
        if (!v) die(v.error().message().c_str());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_VerifyCommandOffer);

void BM_BareEcdsaVerify(benchmark::State& state) {
    Fixture& f = fixture();
    bench::BareEcdsaVerifier bare(f.public_key.der(), f.signature);
    for (auto _ : state) {
        if (!bare.verify(f.text)) die("bare verification failed");
    }
}
BENCHMARK(BM_BareEcdsaVerify);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"verify a command offer / bare ECDSA verify", "BM_VerifyCommandOffer", "BM_BareEcdsaVerify", 1.5}});
}
