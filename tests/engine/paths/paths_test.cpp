// The data folder roots: this machine's, from the environment, and moved by tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/paths/paths.hpp"

namespace velmora::paths {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, MachineRoots) {
    EXPECT_EQ(program_data(), "/var/lib/velmora");
    EXPECT_EQ(program_files(), "/opt/velmora");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(*local_app_data(), "/x/data/velmora");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative");
        ScopedEnv home("HOME", "/home/ana");
        EXPECT_EQ(*local_app_data(), "/home/ana/.local/share/velmora");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(local_app_data());
    }
}

TEST(Paths, TestsMoveEveryRoot) {
    {
        ScopedRoots moved(std::filesystem::path("/tmp/t1"));
        EXPECT_EQ(program_data(), "/tmp/t1/program-data");
        EXPECT_EQ(program_files(), "/tmp/t1/program-files");
        EXPECT_EQ(*local_app_data(), "/tmp/t1/local-app-data");
        {
            ScopedRoots inner(std::filesystem::path("/tmp/t2"));
            EXPECT_EQ(program_data(), "/tmp/t2/program-data");
        }
        EXPECT_EQ(program_data(), "/tmp/t1/program-data");
    }
    EXPECT_EQ(program_data(), "/var/lib/velmora");
}

}  // namespace
}  // namespace velmora::paths
