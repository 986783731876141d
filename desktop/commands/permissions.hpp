#pragma once
// Which window may call what: the program's commands (from commands.def) and
// the shell's own operations on windows, webviews, events and the like. Every
// call from a page is checked here before anything runs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::desktop {

// A shell operation the pages may reach, by its key ("<area>:<operation>").
struct ShellOperation {
    std::string_view key;
    std::uint8_t windows;  // WindowMask bits
};
std::span<const ShellOperation> shell_operations();

// One grant of the table: a command and the window-label pattern it is allowed from.
struct CommandGrant {
    std::string_view command;
    std::string_view window_pattern;  // "main", "session-*" or "chat-*"
};

// Every grant, ordered by command name (then main, session-*, chat-*).
std::span<const CommandGrant> permission_grants();

// Glob match of a window label: `*` is any run of characters, letters match exactly.
bool label_matches(std::string_view pattern, std::string_view label) noexcept;

// The grant that lets `command` through from a window labelled `label` showing a
// page of `page_origin`, or nothing. Only the program's own origin, compared
// whole (scheme, host and port), is granted anything.
std::optional<CommandGrant> permission_check(std::string_view command, std::string_view label,
                                             std::string_view page_origin, std::string_view own_origin);

// "Command X not allowed by ACL"
std::string refusal_text(std::string_view command);

// The names of the per-command permissions: "allow-" and "deny-" with the
// command's name, underscores as hyphens. Only the allow- ones are granted.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

}  // namespace velmora::desktop
