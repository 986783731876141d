// The profile list: the uid range of login.defs texts, and the list over this
// machine's own account database.

#include "platform/os/profiles.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/os/account.hpp"

namespace velmora::os {
namespace {

TEST(ProfileList, TheUidRangeOfLoginDefs) {
    struct Case {
        std::string_view name;
        std::string_view text;
        UidRange want;
    };
    const std::vector<Case> cases{
        {"empty", "", {1000, 60000}},
        {"Debian's", "# comment\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\nSYS_UID_MIN\t\t  100\n", {1000, 60000}},
        {"moved", "UID_MIN 2000\nUID_MAX 3000\n", {2000, 3000}},
        {"indented, trailing blanks and CRLF", "  UID_MIN   500 \r\n\tUID_MAX 900\t\n", {500, 900}},
        {"quoted", "UID_MIN \"1500\"\n", {1500, 60000}},
        {"hexadecimal and octal", "UID_MIN 0x3E8\nUID_MAX 0165140\n", {1000, 60000}},
        {"the last line wins", "UID_MIN 2000\nUID_MIN 3000\n", {3000, 60000}},
        {"commented out", "#UID_MIN 2000\n# UID_MAX 3000\n", {1000, 60000}},
        {"not a number keeps the default", "UID_MIN 20x0\nUID_MAX -5\n", {1000, 60000}},
        {"too large keeps the default", "UID_MAX 4294967296\n", {1000, 60000}},
        {"the largest uid", "UID_MAX 4294967295\n", {1000, 4294967295u}},
        {"a name alone", "UID_MIN\nUID_MAX\n", {1000, 60000}},
        {"a similar name", "SUB_UID_MIN 100000\nUID_MINIMUM 5\n", {1000, 60000}},
        {"no final line end", "UID_MIN 1200", {1200, 60000}},
    };
    for (const Case& c : cases) EXPECT_EQ(login_uid_range(c.text), c.want) << c.name;
}

TEST(ProfileList, AccountsOfTheRangeWithAHomeAreListed) {
    // Root is in every account database; its home is its profile folder when it exists.
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string home = root->pw_dir;
    struct stat status {};
    const bool has_home = !home.empty() && ::stat(home.c_str(), &status) == 0;
    const std::vector<ProfileEntry> only_root = profile_list(UidRange{0, 0});
    if (has_home) {
        EXPECT_EQ(only_root, (std::vector<ProfileEntry>{{account_sid(0), home}}));
    } else {
        EXPECT_TRUE(only_root.empty());
    }
    EXPECT_TRUE(profile_list(UidRange{1, 0}).empty());

    // The machine's own list: every entry an account of the range with a home.
    auto machine = profile_list();
    ASSERT_TRUE(machine);
    for (const ProfileEntry& e : *machine) {
        const auto uid = account_uid(e.subkey);
        ASSERT_TRUE(uid) << e.subkey;
        EXPECT_GE(*uid, 1u);
        ASSERT_TRUE(e.image_path);
        const passwd* pw = ::getpwuid(*uid);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(*e.image_path, pw->pw_dir);
    }
}

}  // namespace
}  // namespace velmora::os
