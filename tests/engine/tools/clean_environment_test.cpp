/*
 * Checks that a child process gets a rebuilt environment: a fixed list of copied variables,
 * followed by a Path made from the Windows folder. The tests change real process variables through
 * ScopedEnv, call clean_environment on a child, and read back its list of pairs. Because the
 * variables are global to the process, each change is undone when its guard leaves scope.
 */
#include "engine/tools/clean_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace velmora::tools {
namespace {

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, since setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again, not left behind as an empty string.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<std::string> lookup(const process::Child& child, std::string_view name) {
    // Compares names exactly, so "Path" does not find "PATH".
    for (const auto& [k, v] : child.environment) {
        if (k == name) return v;
    }
    return std::nullopt;
}

TEST(CleanEnvironment, PathIsMadeOfTheWindowsFolders) {
    // Without SystemRoot the folder falls back to C:\Windows. A semicolon in the folder makes
    // every entry quoted, and a double quote, which cannot be quoted, leaves Path empty.
    const struct {
        std::optional<std::string> system_root;
        std::string path;
    } cases[] = {
        {std::nullopt,
         "C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0"},
        {"D:\\Win", "D:\\Win\\System32;D:\\Win;D:\\Win\\System32\\Wbem;D:\\Win\\System32\\WindowsPowerShell\\v1.0"},
        {"D:\\a;b",
         "\"D:\\a;b\\System32\";\"D:\\a;b\";\"D:\\a;b\\System32\\Wbem\";\"D:\\a;b\\System32\\WindowsPowerShell\\v1.0\""},
        {"D:\\a\"b", ""},
    };
    for (const auto& c : cases) {
        const ScopedEnv root("SystemRoot", c.system_root);
        process::Child child;
        // A leftover entry shows that the environment is replaced and not added to.
        child.environment = {{"LEFT", "over"}};
        clean_environment(child);
        EXPECT_EQ(lookup(child, "Path"), c.path);
        EXPECT_EQ(lookup(child, "SystemRoot"), c.system_root);
        EXPECT_EQ(lookup(child, "LEFT"), std::nullopt);
    }
}

TEST(CleanEnvironment, CopiesOnlyTheNamedVariablesInTheirOrder) {
    const ScopedEnv a("windir", "C:\\Windows");
    const ScopedEnv b("ALLUSERSPROFILE", "C:\\ProgramData");
    const ScopedEnv c("TEMP", std::nullopt);
    const ScopedEnv d("SystemRoot", std::nullopt);
    const ScopedEnv e("VELMORA_SECRET_TEST", "no");
    process::Child child;
    clean_environment(child);
    std::vector<std::string> names;
    for (const auto& [k, v] : child.environment) names.push_back(k);
    // HOME, PATH and the like are not among the 30 and are not passed on.
    std::vector<std::string> expected;
    // The expectation is built from the variables the test machine really has, in the order of the
    // list, so it holds on different machines.
    for (const auto name : kCopiedVariables) {
        if (std::getenv(std::string(name).c_str()) != nullptr) expected.emplace_back(name);
    }
    expected.emplace_back("Path");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.front(), "ALLUSERSPROFILE");
    EXPECT_EQ(lookup(child, "windir"), "C:\\Windows");
    EXPECT_EQ(lookup(child, "TEMP"), std::nullopt);
}

}  // namespace
}  // namespace velmora::tools
