#include "platform/os/privileges.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::os {
namespace {

struct Sets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

bool read_sets(Sets& s) { return ::syscall(SYS_capget, &s.header, s.data) == 0; }
bool write_sets(Sets& s) { return ::syscall(SYS_capset, &s.header, s.data) == 0; }
unsigned bit(int capability) { return 1u << (capability % 32); }

bool set_effective(int capability, bool on) {
    Sets s;
    if (!read_sets(s)) return false;
    auto& word = s.data[capability / 32].effective;
    word = on ? (word | bit(capability)) : (word & ~bit(capability));
    return write_sets(s);
}

}  // namespace

std::optional<int> capability_of_privilege(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kTable[] = {
        {"SeTakeOwnershipPrivilege", CAP_CHOWN},
        {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
        {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
        {"SeShutdownPrivilege", CAP_SYS_BOOT},
        {"SeSecurityPrivilege", CAP_FOWNER},
        {"SeDebugPrivilege", CAP_SYS_PTRACE},
    };
    for (const auto& [privilege, capability] : kTable)
        if (privilege == name) return capability;
    return std::nullopt;
}

Result<PrivilegeGuard> enable_privilege(std::string_view privilege_name) {
    const auto capability = capability_of_privilege(privilege_name);
    if (!capability) return fail(Error::platform("A specified privilege does not exist", kErrorNoSuchPrivilege));
    Sets s;
    if (!read_sets(s)) return fail(Error::platform("Could not read this process's privileges", errno));
    const auto& sets = s.data[*capability / 32];
    if ((sets.permitted & bit(*capability)) == 0) return fail("This account does not hold the privilege");
    const bool was = (sets.effective & bit(*capability)) != 0;
    if (!was && !set_effective(*capability, true))
        return fail(Error::platform("Could not enable the privilege", errno));
    return PrivilegeGuard(*capability, was);
}

PrivilegeGuard::~PrivilegeGuard() {
    if (owned_ && !was_effective_) (void)set_effective(capability_, false);
}

}  // namespace velmora::os
