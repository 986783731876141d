#pragma once
// The PC's profile list: one entry for each account of a person, shaped as the
// subkeys of Windows' ProfileList (the account's SID as the name, its home as
// ProfileImagePath), so that the rules written for those subkeys apply to it
// unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

struct ProfileEntry {
    std::string subkey;                     // the SID text of os::account_sid
    std::optional<std::string> image_path;  // none: the subkey names no profile folder
    friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

// The uids given to people's accounts, both ends included.
struct UidRange {
    std::uint32_t min = 1000;
    std::uint32_t max = 60000;
    friend bool operator==(const UidRange&, const UidRange&) = default;
};

// UID_MIN and UID_MAX of a login.defs text; a value that is missing or not a
// number keeps its default, as the account tools do.
UidRange login_uid_range(std::string_view login_defs);

// The accounts of the range whose home exists, in the account database's order.
std::vector<ProfileEntry> profile_list(const UidRange& range);
// The same for the range of /etc/login.defs. Unlike the registry key it stands
// for, the account database cannot refuse to be read, so this never fails.
Result<std::vector<ProfileEntry>> profile_list();

}  // namespace velmora::os
