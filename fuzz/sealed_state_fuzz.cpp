// Sealed state and sealed identity parts on arbitrary bytes: no crash, and no
// success for anything this process did not seal itself.
//
// Input: a mode byte, then bytes.
//   mode 0: the bytes are a plaintext; it is sealed as a state file and (when
//           it is UTF-8) as an identity's secrets, both must open to it, and each with one byte
//           changed (chosen by the first byte) must not open.
//   mode 1: the bytes are a sealed state file; opening may only succeed for a
//           seal made earlier in this run.
//   mode 2: the bytes are a `Sealed` part's JSON; opening may only succeed for
//           a part made earlier in this run.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "fuzz/fixed_keys.hpp"

namespace {

using namespace velmora;

using fuzzing::FixedKeys;

class PadProtector final : public identity::KeyProtector {
public:
    std::string_view name() const override { return "tpm"; }
    Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> d) override {
        std::vector<std::uint8_t> out(d.begin(), d.end());
        for (auto& b : out) b ^= 0xA5;
        return out;
    }
    Result<SecretBytes> unwrap(std::span<const std::uint8_t> w) override {
        SecretBytes out(w);
        for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] ^= 0xA5;
        return out;
    }
};

std::set<std::vector<std::uint8_t>>& sealed_blobs() {
    static std::set<std::vector<std::uint8_t>> s;
    return s;
}
std::set<std::string>& sealed_parts() {
    static std::set<std::string> s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FixedKeys keys;
    PadProtector protector;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            if (body.empty()) return 0;
            auto blob = secure_store::protect(keys, body, (data[0] & 4) != 0);
            if (!blob) std::abort();
            sealed_blobs().insert(*blob);
            auto opened = secure_store::unprotect(keys, *blob);
            if (!opened || opened->view() != std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))
                std::abort();
            auto changed = *blob;
            changed[body[0] % changed.size()] ^= 0x01;
            if (secure_store::unprotect(keys, changed)) std::abort();
            const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
            // Secrets are texts: a key that is not UTF-8 cannot be stored as JSON.
            if (!json::is_utf8(text)) break;
            identity::Secrets secrets{SecretBytes(std::string_view(text)), SecretBytes(std::string_view("c"))};
            auto part = identity::seal_secrets(secrets, protector, "key");
            if (!part) {
                // Only secrets whose JSON opening could not read back are refused.
                if (part.error().message() != identity::kSecretsTooLarge ||
                    json::to_text(secrets).size() <= identity::kMaxSealedJson)
                    std::abort();
                break;
            }
            sealed_parts().insert(json::to_text(*part));
            auto back = identity::open_sealed(*part, protector);
            if (!back || !(back->private_key == secrets.private_key)) std::abort();
            auto bad = *part;
            bad.key += "x";
            if (identity::open_sealed(bad, protector)) std::abort();
            break;
        }
        case 1: {
            std::vector<std::uint8_t> blob(body.begin(), body.end());
            if (secure_store::unprotect(keys, blob) && !sealed_blobs().contains(blob)) std::abort();
            break;
        }
        default: {
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            auto part = json::read<identity::Sealed>(text);
            if (!part) return 0;
            if (identity::open_sealed(*part, protector) && !sealed_parts().contains(json::to_text(*part)))
                std::abort();
            break;
        }
    }
    return 0;
}
