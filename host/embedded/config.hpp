#pragma once
// The configuration of an embedded Host, which an integration program writes as one line to
// the standard input of `Velmora-Service --embedded`: set at most once in a process, then only
// read. A process is an embedded Host exactly when it holds one.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"

namespace velmora::embedded {

struct Enrollment {
    SecretBytes token;  // 64 hexadecimal digits; wiped when released
    std::string client_id;
};

struct Embedded {
    std::filesystem::path store;  // the embedded Host's state folder
    std::string server;
    std::string tenant_id;
    std::string issuer_key;
    std::optional<Enrollment> enrollment;
    std::optional<std::string> name;  // the PC name to report, as given
};

// Fails with "Embedded mode is already configured" the second time; the first stays.
Status configure(Embedded config);
// The configuration once set; null before.
const Embedded* configured() noexcept;
// True once this process holds an embedded configuration.
inline bool is_embedded() noexcept { return configured() != nullptr; }

inline constexpr std::size_t kMaxConfigBytes = 16384;

// Reads the configuration line (line end included), checks it and keeps it:
//   "Embedded configuration is too large" above 16384 bytes;
//   "Invalid embedded configuration" for what is not one such object after white space is
//     trimmed (unknown or repeated members, wrong kinds, text after it), the cause naming the
//     fault but never a value;
//   then, in this order, the server origin check's own error, "Invalid tenant", "Invalid issuer
//     key", "The store must be an absolute path inside an existing directory", "Invalid
//     enrollment", "Invalid PC name";
//   "Embedded mode is already configured".
// Every copy of the text it makes is wiped before its memory goes.
Result<const Embedded*> parse_config(std::string_view text);
// parse_config without keeping the configuration.
Result<Embedded> read_config(std::string_view text);

}  // namespace velmora::embedded
