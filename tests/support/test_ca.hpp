#pragma once
// A certification authority made for one test program run, with a server
// certificate for localhost, 127.0.0.1, ::1, velmora.test and *.velmora.test.

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

struct TestCa {
    std::filesystem::path dir;
    std::filesystem::path ca_certificate;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};

// The run's CA; from the first call on, clients trust it (and the built-in
// roots) through SSL_CERT_FILE, with SSL_CERT_DIR unset.
const TestCa& test_ca();
// Another CA that nothing trusts (for refusal tests). Removed at exit like the run's.
TestCa make_ca(std::string_view name);
// The outcome of checking the PEM certificate `certificate` against `store`: "ok", or the TLS
// library's reason ("unable to get local issuer certificate").
std::string verify_certificate(X509_STORE* store, const std::filesystem::path& certificate);

}  // namespace velmora::testing
