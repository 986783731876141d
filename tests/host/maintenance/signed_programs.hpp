#pragma once
// Files signed by the test maker of the publisher-check fixtures (made once per test
// program run with the openssl command), and the publisher check that trusts them.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/signature/product_name.hpp"
#include "engine/signature/publisher.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"

namespace velmora::test {

class SignedPrograms {
public:
    // The one set of a test program run, made at its first use.
    static const SignedPrograms& shared() {
        static const SignedPrograms programs;
        return programs;
    }

    SignedPrograms() {
        const auto note = signature::product_name_note("Velmora Host");
        write_text_file(dir_ / "note.bin", std::string(note.begin(), note.end()));
        run({"bash", std::string(VELMORA_SOURCE_DIR) + "/tests/engine/signature/make_fixtures.sh",
             dir_.path().string(), (dir_ / "note.bin").string()});
    }

    signature::PublisherCheck check() const {
        signature::PublisherCheck c;
        c.trust.certificates = {dir_ / "root.pem"};
        c.trust.crls = {dir_ / "root.crl", dir_ / "inter.crl"};
        c.publisher = signature::Publisher{std::string(40, '0'), "CALDRITH TEST LTD", "GB", "Test Code Signing 1"};
        return c;
    }

    // `bytes` at `path` (mode `mode`) with the maker's detached signature beside it.
    void write_signed(const std::filesystem::path& path, const Bytes& bytes, mode_t mode = 0755) const {
        write_text_file(path, std::string(bytes.begin(), bytes.end()));
        if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
        run({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", path.string(), "-signer",
             (dir_ / "maker.pem").string(), "-inkey", (dir_ / "maker.key").string(), "-certfile",
             (dir_ / "inter.pem").string(), "-outform", "DER", "-out", signature::signature_path(path).string()});
    }

    static void run(const std::vector<std::string>& argv) {
        auto r = run_process(argv);
        if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err);
    }

private:
    TempDir dir_;
};

}  // namespace velmora::test
