/*
 * Makes throwaway certification authorities by running a shell script in a fresh folder under the
 * build tree, and checks certificates against a store. The shared CA comes from make_ca() on first
 * use and then sets the process's environment; a direct make_ca() call leaves the environment
 * alone. Both put their folder on one process-wide list, removed at normal exit.
 */
#include "support/test_ca.hpp"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace velmora::testing {
namespace {

struct Cleanup {
    std::vector<std::filesystem::path> dirs;
    ~Cleanup() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        for (const auto& d : dirs) std::filesystem::remove_all(d, ignored);
    }
};
Cleanup& cleanup() {
    static Cleanup c;
    return c;
}

std::filesystem::path make_temp_dir(std::string_view name) {
    const auto base = std::filesystem::path(VELMORA_BINARY_DIR) / "test-ca";
    std::filesystem::create_directories(base);
    std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp rewrites the six X's in place, so "run" gives a path like test-ca/run-a1B2c3.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the test CA");
    return pattern;
}

// The same script makes the CA of scripts/run.sh.
void run_make_script(const std::filesystem::path& dir) {
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tools/devserver/make-test-ca.sh";
    const auto made = test::run_process({"bash", script, dir.string()});
    if (!made.ok()) throw std::runtime_error(script + " failed: " + made.err);
}

}  // namespace

TestCa make_ca(std::string_view name) {
    const auto dir = make_temp_dir(name);
    // Recorded before the script runs, so a failed script's folder is removed too.
    cleanup().dirs.push_back(dir);
    run_make_script(dir);
    return TestCa{dir, dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

const TestCa& test_ca() {
    // If making the CA throws, the static stays uninitialised and the next call tries again.
    static const TestCa ca = [] {
        TestCa made = make_ca("run");
        setenv("SSL_CERT_FILE", made.ca_certificate.c_str(), 1);
        // Only the built-in roots and this CA, whatever the machine trusts.
        unsetenv("SSL_CERT_DIR");
        return made;
    }();
    return ca;
}

std::string verify_certificate(X509_STORE* store, const std::filesystem::path& certificate) {
    FILE* f = std::fopen(certificate.c_str(), "r");
    if (f == nullptr) return "cannot open " + certificate.string();
    X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (leaf == nullptr) return "not a certificate: " + certificate.string();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::string outcome = "cannot check";
    // No intermediates are passed, so the leaf's issuer has to come from the store.
    if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1)
        outcome = X509_verify_cert(ctx) == 1 ? "ok" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    return outcome;
}

}  // namespace velmora::testing
