#pragma once
// Privileges of the service's own token: a Windows privilege is one capability
// raised in this process's effective set for as long as its guard lives.

#include <optional>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

inline constexpr int kErrorNoSuchPrivilege = 1313;

// The capability that stands for a Windows privilege, if any.
std::optional<int> capability_of_privilege(std::string_view privilege_name);

class PrivilegeGuard {
public:
    PrivilegeGuard(int capability, bool was_effective) : capability_(capability), was_effective_(was_effective) {}
    PrivilegeGuard(PrivilegeGuard&& other) noexcept
        : capability_(other.capability_), was_effective_(other.was_effective_), owned_(other.owned_) {
        other.owned_ = false;
    }
    PrivilegeGuard(const PrivilegeGuard&) = delete;
    PrivilegeGuard& operator=(const PrivilegeGuard&) = delete;
    PrivilegeGuard& operator=(PrivilegeGuard&&) = delete;
    // Puts the capability back as it was; a failure to do so is ignored.
    ~PrivilegeGuard();

private:
    int capability_;
    bool was_effective_;
    bool owned_ = true;
};

// "This account does not hold the privilege" when the capability is not permitted;
// Windows' 1313 for a name it does not know.
Result<PrivilegeGuard> enable_privilege(std::string_view privilege_name);

}  // namespace velmora::os
