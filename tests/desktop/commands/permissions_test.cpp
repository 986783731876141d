/*
 * Pins the command and permission tables by their counts and then asks permission_check about
 * windows and origins. The first two tests read commands(), shell_operations() and
 * permission_grants() directly, so adding or removing an entry changes numbers here. The later
 * tests go through label_matches and permission_check, using the window bits of CommandSpec to
 * work out the answer expected for a command. A grant names its window by a label pattern, while a
 * command names its windows by bits, and these tests hold the two forms together.
 */
#include "desktop/commands/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "desktop/commands/commands.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view kOwn = "velmora://localhost";

// The windows each command may be called from, as the command tables give them.
TEST(CommandTable, HasEveryCommandOnceWithItsWindowsAndWhereItRuns) {
    std::set<std::string_view> names;
    std::map<std::uint8_t, int> by_windows;
    int now = 0;
    for (const CommandSpec& c : commands()) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        // A mask not seen before starts at zero. The four masks counted below add up to 48 + 38 +
        // 2 + 1 = 89, the number of names, so no command has another combination of windows.
        ++by_windows[c.windows];
        if (c.runs == Runs::now) ++now;
    }
    EXPECT_EQ(names.size(), 89u);
    EXPECT_EQ(now, 35);
    EXPECT_EQ(by_windows[kMainWindow], 48);
    EXPECT_EQ(by_windows[kMainWindow | kSessionWindows], 38);
    EXPECT_EQ(by_windows[kMainWindow | kSessionWindows | kChatWindows], 2);
    EXPECT_EQ(by_windows[kSessionWindows], 1);
    EXPECT_EQ(find_command("session_restarting")->windows, kSessionWindows);
    EXPECT_EQ(find_command("chat_send")->windows, kMainWindow | kSessionWindows | kChatWindows);
    for (std::string_view now_command : {"configuration", "consent", "seal_pc_password_for_power", "crash_reports_sent",
                                         "video_feedback", "resume_host", "recording_play_end"}) {
        EXPECT_EQ(find_command(now_command)->runs, Runs::now) << now_command;
    }
    for (std::string_view task : {"api_request", "next_video", "recording_append", "start_pellwin", "chat_snapshot"}) {
        EXPECT_EQ(find_command(task)->runs, Runs::task) << task;
    }
}

TEST(PermissionTable, HoldsTheGrantsOfEveryCommandAndShellOperation) {
    EXPECT_EQ(shell_operations().size(), 98u);
    std::set<std::string_view> entries;
    std::map<std::string_view, int> per_pattern;
    std::string_view previous;
    for (const CommandGrant& g : permission_grants()) {
        entries.insert(g.command);
        ++per_pattern[g.window_pattern];
        // Equal neighbours must pass, because a command open to several kinds of window has one
        // grant for each pattern. The empty start value sorts before any name.
        EXPECT_LE(previous, g.command);
        previous = g.command;
    }
    // 187 is the 89 commands plus the 98 shell operations. The patterns add up to the grants: 185
    // + 49 + 3 = 237.
    EXPECT_EQ(entries.size(), 187u);
    EXPECT_EQ(permission_grants().size(), 237u);
    EXPECT_EQ(per_pattern["main"], 185);
    EXPECT_EQ(per_pattern["session-*"], 49);
    EXPECT_EQ(per_pattern["chat-*"], 3);
    std::set<std::string> permissions;
    for (const CommandSpec& c : commands()) {
        permissions.insert(allow_permission(c.name));
        permissions.insert(deny_permission(c.name));
    }
    // Two names for each of 89 commands make 178, so turning underscores into hyphens must not
    // make two commands share a permission.
    EXPECT_EQ(permissions.size(), 178u);
    EXPECT_EQ(allow_permission("api_request"), "allow-api-request");
    EXPECT_EQ(deny_permission("seal_pc_password_for_power"), "deny-seal-pc-password-for-power");
}

TEST(PermissionTable, LabelGlobsAreExactAndCaseSensitive) {
    struct Case {
        std::string_view pattern, label;
        bool match;
    } cases[] = {
        {"main", "main", true},          {"main", "main2", false},        {"main", "Main", false},
        {"main", "", false},             {"session-*", "session-", true}, {"session-*", "session-ab-screen-3", true},
        {"session-*", "Session-ab", false}, {"session-*", "session", false}, {"chat-*", "chat-x", true},
        {"a*b*c", "axxbyyc", true},      {"a*b*c", "axxbyy", false},      {"*", "", true},
    };
    // A star may stand for nothing, so "session-" matches "session-*" but "session" lacks the
    // hyphen. In "a*b*c" the stars take "xx" and "yy" of "axxbyyc"; "axxbyy" has nothing left for
    // the final c.
    for (const Case& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

// Every command from every kind of label and origin: allowed exactly where its table entry
// says, from the program's own origin only (the whole origin, port included).
TEST(PermissionCheck, EveryCommandFromEveryLabelAndOrigin) {
    struct Label {
        std::string_view label;
        std::uint8_t kind;  // the window kind it counts as; 0 for none
    } labels[] = {
        {"main", kMainWindow},
        {"session-0123456789abcdef0123456789abcdef", kSessionWindows},
        {"session-abc-screen-3", kSessionWindows},
        {"session-", kSessionWindows},
        {"chat-0123456789abcdef", kChatWindows},
        {"chat-", kChatWindows},
        {"main2", 0},
        {"Main", 0},
        {"", 0},
        {"popout", 0},
    };
    const std::string_view origins[] = {kOwn, "https://evil.example", "velmora://localhost:8080", "velmora://evil",
                                        "http://velmora.localhost"};
    int allowed = 0;
    for (const CommandSpec& c : commands()) {
        for (const Label& l : labels) {
            for (std::string_view origin : origins) {
                // A label of kind 0 shares no bit with any mask, so it is expected to be refused
                // even from the program's own origin.
                const bool expected = origin == kOwn && (c.windows & l.kind) != 0;
                const auto grant = permission_check(c.name, l.label, origin, kOwn);
                ASSERT_EQ(grant.has_value(), expected) << c.name << " from '" << l.label << "' at " << origin;
                if (grant) {
                    EXPECT_EQ(grant->command, c.name);
                    EXPECT_TRUE(label_matches(grant->window_pattern, l.label));
                    ++allowed;
                }
            }
        }
    }
    // Keeps the loops from passing with nothing granted. By the counts above the total is 88 for
    // main, 3 × 41 for the session labels and 2 × 2 for the chat labels, 215 in all.
    EXPECT_GT(allowed, 0);
    EXPECT_EQ(refusal_text("send_command"), "Command send_command not allowed by ACL");
}

TEST(PermissionCheck, ShellOperationsFollowTheWindowRules) {
    EXPECT_TRUE(permission_check("window:set_fullscreen", "session-1", kOwn, kOwn));
    // Here main has fewer rights than a session window: full screen is granted to session labels
    // alone.
    EXPECT_FALSE(permission_check("window:set_fullscreen", "main", kOwn, kOwn));
    EXPECT_TRUE(permission_check("event:listen", "main", kOwn, kOwn));
    EXPECT_TRUE(permission_check("event:listen", "session-1", kOwn, kOwn));
    EXPECT_FALSE(permission_check("event:listen", "chat-1", kOwn, kOwn));
    for (std::string_view label : {"main", "session-1", "chat-1"}) {
        EXPECT_FALSE(permission_check("event:emit", label, kOwn, kOwn)) << label;
        EXPECT_FALSE(permission_check("event:emit_to", label, kOwn, kOwn)) << label;
        EXPECT_TRUE(permission_check("webview:set_webview_zoom", label, kOwn, kOwn)) << label;
    }
    // A name found in no table is refused, even for main at its own origin.
    EXPECT_FALSE(permission_check("no_such_command", "main", kOwn, kOwn));
}

}  // namespace
}  // namespace velmora::desktop
