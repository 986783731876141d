#pragma once
// The configuration of an embedded Host: set at most once in a process, then
// only read.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.hpp"

namespace velmora::embedded {

struct Enrollment {
    std::string token;
    std::string client_id;
};

struct Embedded {
    std::filesystem::path store;  // the embedded Host's state folder
    std::string server;
    std::string tenant_id;
    std::string issuer_key;
    std::optional<Enrollment> enrollment;
};

// Fails with "Embedded mode is already configured" the second time.
Status configure(Embedded config);
// The configuration once set; null before.
const Embedded* configured() noexcept;
// True once this process holds an embedded configuration.
inline bool is_embedded() noexcept { return configured() != nullptr; }

inline constexpr std::size_t kMaxConfigBytes = 16384;

// Reads the configuration line (line end included) and keeps it: "Embedded configuration is
// too large" above 16384 bytes, "Invalid embedded configuration" for what is no such record,
// naming the member at fault but never showing a value.
Status parse_config(std::string_view text);

}  // namespace velmora::embedded
