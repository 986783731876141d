// The PC's name: the variable when it is set and valid UTF-8 (also when empty), else the host
// name, else the caller's default.

#include "platform/os/computer_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "support/scoped_env.hpp"

namespace velmora::os {
namespace {

std::string host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    return ::gethostname(buffer, sizeof buffer - 1) == 0 ? std::string(buffer) : std::string();
}

TEST(ComputerName, TheVariableComesFirstThenTheHostName) {
    {
        test::ScopedEnv set("COMPUTERNAME", "PC-7");
        EXPECT_EQ(computer_name("Windows PC"), "PC-7");
    }
    {
        test::ScopedEnv empty("COMPUTERNAME", "");
        EXPECT_EQ(computer_name("Windows PC"), "");
    }
    const std::string expected = host_name().empty() ? "Windows PC" : host_name();
    {
        test::ScopedEnv unset("COMPUTERNAME", std::nullopt);
        EXPECT_EQ(computer_name("Windows PC"), expected);
    }
    {
        test::ScopedEnv invalid("COMPUTERNAME", std::string("PC-\xff"));
        EXPECT_EQ(computer_name("Windows PC"), expected);
    }
}

}  // namespace
}  // namespace velmora::os
