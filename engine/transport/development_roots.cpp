#include "engine/transport/development_roots.hpp"

#include <openssl/err.h>

#include <cstdlib>

namespace velmora::transport {

#ifdef VELMORA_DEVELOPMENT

bool development_roots_compiled() noexcept { return true; }

bool add_development_roots(X509_STORE* store) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (file == nullptr && dir == nullptr) return false;
    // Unreadable certificates are skipped, as the system's are.
    if (file != nullptr && *file != '\0' && X509_STORE_load_file(store, file) != 1) ERR_clear_error();
    // Folders, ":"-separated, of certificates under their hashed names ("openssl rehash").
    if (dir != nullptr && *dir != '\0' && X509_STORE_load_path(store, dir) != 1) ERR_clear_error();
    return true;
}

#else

bool development_roots_compiled() noexcept { return false; }

bool add_development_roots(X509_STORE*) { return false; }

#endif

}  // namespace velmora::transport
