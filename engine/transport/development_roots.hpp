#pragma once
// The trust anchors a development build takes from the environment: the file named by
// SSL_CERT_FILE and the folders named by SSL_CERT_DIR, which then stand in for the system's
// store, so that its programs trust a development server's per-run CA. A build without
// VELMORA_DEVELOPMENT has no such reader: its programs, root services among them, trust the
// built-in roots and the system's store alone, whatever their environment says.

#include <openssl/x509_vfy.h>

namespace velmora::transport {

// Whether this build reads SSL_CERT_FILE and SSL_CERT_DIR.
bool development_roots_compiled() noexcept;

// Adds the certificates the environment names to `store`: true when SSL_CERT_FILE or
// SSL_CERT_DIR is set (and the system's store is not to be added); always false in a build
// without the reader.
bool add_development_roots(X509_STORE* store);

}  // namespace velmora::transport
