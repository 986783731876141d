#include "platform/os/privileges.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/process.hpp"

namespace velmora::os {
namespace {

bool effective(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Drops `capability` from the effective set, and with `permitted` from the permitted set too.
bool drop(int capability, bool permitted) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[capability / 32].effective &= ~(1u << (capability % 32));
    if (permitted) data[capability / 32].permitted &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}


TEST(Privileges, RaisedForTheGuardsLifeAndRefusedWhenNotHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "the privileges of the service's account are root's";
    // Only in the effective set: raised, then put back.
    EXPECT_EQ(test::run_in_child([] {
                  if (!drop(CAP_CHOWN, false) || effective(CAP_CHOWN)) return 1;
                  {
                      auto guard = enable_privilege("SeTakeOwnershipPrivilege");
                      if (!guard || !effective(CAP_CHOWN)) return 2;
                  }
                  return effective(CAP_CHOWN) ? 3 : 0;
              }),
              0);
    // Already effective: the guard leaves it so.
    EXPECT_EQ(test::run_in_child([] {
                  { auto guard = enable_privilege("SeRestorePrivilege"); }
                  return effective(CAP_DAC_OVERRIDE) ? 0 : 1;
              }),
              0);
    // Not permitted: refused.
    EXPECT_EQ(test::run_in_child([] {
                  if (!drop(CAP_CHOWN, true)) return 1;
                  auto guard = enable_privilege("SeTakeOwnershipPrivilege");
                  if (guard) return 2;
                  return guard.error().message() == "This account does not hold the privilege" ? 0 : 3;
              }),
              0);
    auto unknown = enable_privilege("SeNoSuchPrivilege");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), kErrorNoSuchPrivilege);
}

}  // namespace
}  // namespace velmora::os
