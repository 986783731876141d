#pragma once
// Where the Host setup helper may run from.

#include <filesystem>

#include "engine/core/error.hpp"

namespace velmora::installer {

// The running program's folder must pass the lenient storage check (only root
// may change it): "The Host setup helper must run from the installer's
// protected setup folder: …". `program` defaults to /proc/self/exe.
Status require_protected_setup_dir(const std::filesystem::path& program = {});

// A folder the setup helper and the Maintenance copy run from: created when missing, owned by
// root with users allowed to read and enter it only, then (and when it was there already)
// checked with the lenient folder check.
Status create_setup_helper_dir(const std::filesystem::path& path);

}  // namespace velmora::installer
