// The start record: what the service derives from a session's permissions,
// how the worker reads it, and the worker's checks against its account.

#include "host/worker/setup.hpp"

#include <gtest/gtest.h>

#include "tests/host/ipc/outcome.hpp"

namespace velmora::worker {
namespace {

using ipc::testing::error_or_ok;

const security::WindowsTarget kTarget{3, std::string(64, 'a')};

TEST(SetupDerivation, Table) {
    const struct {
        std::uint32_t permissions, session_permissions;
        bool elevated;
        std::uint32_t sent, tools;
        bool keep_awake, user_manage, plain_wallpaper;
    } rows[] = {
        {0x1FF, 0x1FF, false, 0x13F, 0x1FFFF, false, true, true},
        {0x3F, 0x3F, false, 0x3F, 0x3FF7, true, false, true},
        {0x3D, 0x7D, false, 0x3D, 0, false, false, true},  // no control: no tools whatever else
        {0x1FF, 0x1FF, true, 0xC3, 0, true, false, false},
        {0x81, 0x81, true, 0x81, 0, true, false, false},
    };
    for (const auto& row : rows) {
        auto s = derive_setup(kTarget, row.permissions, row.session_permissions, row.elevated);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->version, 1u);
        EXPECT_EQ(s->permissions, row.sent) << std::hex << row.permissions;
        EXPECT_EQ(s->elevated, row.elevated);
        EXPECT_EQ(s->target, kTarget);
        EXPECT_EQ(s->tools, row.tools) << std::hex << row.permissions;
        EXPECT_EQ(s->keep_awake, row.keep_awake) << std::hex << row.permissions;
        EXPECT_EQ(s->user_manage, row.user_manage) << std::hex << row.permissions;
        EXPECT_EQ(s->plain_wallpaper, row.plain_wallpaper);
    }
}

TEST(SetupDerivation, Refusals) {
    const struct {
        std::uint32_t permissions;
        bool elevated;
        std::string text;
    } rows[] = {
        {0x80, true, "Invalid worker capabilities"},
        {0x201, false, "Invalid worker capabilities"},
        {0x03, true, "Elevated worker requires elevation permission"},
        {0x00, false, "Invalid worker capabilities"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ipc::testing::error_or_ok(derive_setup(kTarget, row.permissions, row.permissions, row.elevated)), row.text);
}

TEST(SetupDerivation, UserManageRule) {
    EXPECT_TRUE(user_manage_allowed(0x43));
    EXPECT_FALSE(user_manage_allowed(0x03));
    EXPECT_FALSE(user_manage_allowed(0x41));
}

TEST(SetupRecord, WrittenCompactInOrder) {
    auto s = derive_setup(kTarget, 0x3F, 0x3F, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(json::to_text(*s), "{\"version\":1,\"permissions\":63,\"elevated\":false,\"target\":{\"id\":3,\"epoch\":\"" +
                                     std::string(64, 'a') +
                                     "\"},\"tools\":16375,\"keep_awake\":true,\"user_manage\":false,\"plain_wallpaper\":true}");
}

TEST(SetupRecord, ReadingForms) {
    const std::string target = "{\"id\":3,\"epoch\":\"" + std::string(64, 'a') + "\"}";
    const std::string object = "{\"plain_wallpaper\":true,\"version\":1,\"permissions\":63,\"elevated\":false,\"target\":" +
                               target + ",\"tools\":0,\"keep_awake\":true,\"user_manage\":false,\"extra\":[1]}";
    const std::string array = "[1,63,false," + target + ",0,true,false,true] ";
    const std::string missing = "{\"version\":1,\"permissions\":63,\"elevated\":false,\"target\":" + target +
                                ",\"tools\":0,\"keep_awake\":true,\"user_manage\":false}";
    const auto read = [](const std::string& t) {
        return read_setup({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    };
    auto a = read(object), b = read(array);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(a->plain_wallpaper);
    EXPECT_EQ(ipc::testing::error_or_ok(read(missing)), "missing field `plain_wallpaper`");
    EXPECT_FALSE(read(array + "x"));
}

TEST(SetupCheck, AccountTable) {
    const auto with = [](std::uint32_t permissions, bool elevated, std::uint32_t tools, bool manage, bool wallpaper) {
        worker::Setup s;
        s.permissions = permissions;
        s.elevated = elevated;
        s.tools = tools;
        s.user_manage = manage;
        s.plain_wallpaper = wallpaper;
        return s;
    };
    worker::Setup old = with(0x3F, false, 0, false, false);
    old.version = 2;
    const struct {
        worker::Setup setup;
        bool system;
        std::string text;
    } rows[] = {
        {with(0xC3, true, 0, false, false), true, "ok"},
        {with(0x3F, false, 0x1FFFF, true, true), false, "ok"},
        {old, false, "Invalid worker setup"},
        {with(0x200, false, 0, false, false), false, "Invalid worker setup"},
        {with(0x3F, true, 0, false, false), false, "Worker privilege differs from approved setup"},
        {with(0xC3, false, 0, false, false), true, "Worker privilege differs from approved setup"},
        {with(0x47, true, 0, false, false), true, "SYSTEM worker cannot access user files or clipboard"},
        {with(0x03, true, 0, false, false), true, "SYSTEM worker cannot access user files or clipboard"},
        {with(0x43, true, 1, false, false), true, "Only the user's worker starts tools"},
        {with(0x43, true, 0, true, false), true, "Only the user's worker runs the user's Manage operations"},
        {with(0x43, true, 0, false, true), true, "Only the user's worker changes the user's wallpaper"},
        {with(0x83, false, 0, false, false), false, "Ordinary worker cannot request secure desktop access"},
        {with(0x3D, false, 1, false, false), false, "Only the user's worker starts tools"},
        {with(0x3F, false, 0x20000, false, false), false, "Invalid worker tools"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_or_ok(check_setup(row.setup, row.system)), row.text)
            << std::hex << row.setup.permissions;
}

}  // namespace
}  // namespace velmora::worker
