#pragma once
// A P-256 key made and used by the openssl command: a signer independent of
// the product's own code, for tests of what the product verifies.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base64.hpp"
#include "support/process.hpp"

namespace velmora::test {

// An ECDSA-Sig-Value (DER) as the fixed 64-byte r‖s, by hand.
inline std::vector<std::uint8_t> der_to_p1363(const std::vector<std::uint8_t>& der) {
    std::vector<std::uint8_t> out(64, 0);
    std::size_t at = 2;  // SEQUENCE, short length
    for (int half = 0; half < 2; ++half) {
        if (der.at(at) != 0x02) throw std::runtime_error("not an ECDSA signature");
        std::size_t len = der.at(at + 1);
        std::size_t from = at + 2;
        while (len > 32 && der.at(from) == 0) {
            ++from;
            --len;
        }
        std::copy(der.begin() + static_cast<long>(from), der.begin() + static_cast<long>(from + len),
                  out.begin() + half * 32 + static_cast<long>(32 - len));
        at = from + len;
    }
    return out;
}

// A P-256 key made and used by the openssl command.
class OpensslSigner {
public:
    OpensslSigner() {
        key_ = dir_ / "key.pem";
        run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key_.string()});
        run({"openssl", "ec", "-in", key_.string(), "-pubout", "-outform", "DER", "-out", (dir_ / "pub.der").string()});
        run({"openssl", "ec", "-in", key_.string(), "-pubout", "-outform", "DER", "-conv_form", "compressed", "-out",
             (dir_ / "pubc.der").string()});
        spki = base64::encode(read_text_file(dir_ / "pub.der"));
        spki_compressed = base64::encode(read_text_file(dir_ / "pubc.der"));
    }
    // The DER signature the openssl command makes.
    std::vector<std::uint8_t> sign_der(std::string_view payload) {
        write_text_file(dir_ / "payload", payload);
        run({"openssl", "dgst", "-sha256", "-sign", key_.string(), "-out", (dir_ / "sig").string(),
             (dir_ / "payload").string()});
        const std::string sig = read_text_file(dir_ / "sig");
        return std::vector<std::uint8_t>(sig.begin(), sig.end());
    }
    std::string sign(std::string_view payload) { return base64::encode(der_to_p1363(sign_der(payload))); }

    std::string spki;
    std::string spki_compressed;

private:
    static void run(const std::vector<std::string>& argv) {
        auto r = run_process(argv);
        if (!r.ok()) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
    }
    TempDir dir_;
    std::filesystem::path key_;
};

}  // namespace velmora::test
