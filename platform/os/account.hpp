#pragma once
// Checks of the account a Host process runs as. Root (euid 0) stands for both
// LocalSystem, as which the services run, and an elevated administrator, as
// which the setup program's steps run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

// "This operation requires the installed LocalSystem service" unless root.
Status require_local_system();
// "Administrator elevation is required by the Host installer" unless root.
Status require_elevation();

// The Windows-form SID of an account: "S-1-5-18" for root, otherwise
// "S-1-5-21-" and three numbers from the machine id, then "-" and the uid.
std::string account_sid(std::uint32_t uid);
// The account of such a SID; none for a SID this machine never gives out.
std::optional<std::uint32_t> account_uid(std::string_view sid);

}  // namespace velmora::os
