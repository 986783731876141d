/*
 * Decides whether a page's call may run, by looking it up in one sorted table of command and
 * window-label pairs. The table is built once from the program's commands and the shell operations
 * listed here, with one row for each kind of window a command is open to. A check compares the
 * page's origin first, then finds the command's rows and matches the window label against their
 * patterns. Whatever has no matching row is refused.
 */
#include "desktop/commands/permissions.hpp"

#include <algorithm>
#include <vector>

#include "desktop/commands/commands.hpp"

namespace velmora::desktop {
namespace {

using namespace window_sets;

// The shell's operations that the front-end may reach. No page may emit events (only listen and
// stop listening), and only session windows may switch full screen.
constexpr ShellOperation kShellOperations[] = {
    // events
    {"event:listen", MS},
    {"event:unlisten", MS},
    // webview
    {"webview:get_all_webviews", M},
    {"webview:webview_position", M},
    {"webview:webview_size", M},
    {"webview:internal_toggle_devtools", M},
    {"webview:set_webview_zoom", MSC},
    // window queries, main only
    {"window:get_all_windows", M},
    {"window:scale_factor", M},
    {"window:inner_position", M},
    {"window:outer_size", M},
    {"window:is_minimized", M},
    {"window:is_focused", M},
    {"window:is_decorated", M},
    {"window:is_resizable", M},
    {"window:is_maximizable", M},
    {"window:is_minimizable", M},
    {"window:is_closable", M},
    {"window:is_visible", M},
    {"window:is_enabled", M},
    {"window:is_always_on_top", M},
    {"window:title", M},
    {"window:theme", M},
    {"window:current_monitor", M},
    {"window:primary_monitor", M},
    {"window:monitor_from_point", M},
    {"window:available_monitors", M},
    {"window:cursor_position", M},
    {"window:activity_name", M},
    {"window:scene_identifier", M},
    // window queries, main and session windows
    {"window:inner_size", MS},
    {"window:outer_position", MS},
    {"window:is_fullscreen", MS},
    {"window:is_maximized", MS},
    // window changes
    {"window:close", M},
    {"window:set_always_on_top", M},
    {"window:set_focus", M},
    {"window:set_title", M},
    {"window:start_dragging", M},
    {"window:unminimize", M},
    {"window:internal_toggle_maximize", M},
    {"window:set_fullscreen", S},
    // application
    {"app:name", M},
    {"app:version", M},
    {"app:identifier", M},
    {"app:bundle_type", M},
    {"app:shell_version", M},
    {"app:supports_multiple_windows", M},
    {"app:register_listener", M},
    {"app:remove_listener", M},
    // menus
    {"menu:new", M},
    {"menu:append", M},
    {"menu:prepend", M},
    {"menu:insert", M},
    {"menu:remove", M},
    {"menu:remove_at", M},
    {"menu:items", M},
    {"menu:get", M},
    {"menu:popup", M},
    {"menu:create_default", M},
    {"menu:set_as_app_menu", M},
    {"menu:set_as_window_menu", M},
    {"menu:text", M},
    {"menu:set_text", M},
    {"menu:is_enabled", M},
    {"menu:set_enabled", M},
    {"menu:set_accelerator", M},
    {"menu:set_as_windows_menu_for_nsapp", M},
    {"menu:set_as_help_menu_for_nsapp", M},
    {"menu:is_checked", M},
    {"menu:set_checked", M},
    {"menu:set_icon", M},
    // tray icons
    {"tray:new", M},
    {"tray:get_by_id", M},
    {"tray:remove_by_id", M},
    {"tray:set_icon", M},
    {"tray:set_menu", M},
    {"tray:set_tooltip", M},
    {"tray:set_title", M},
    {"tray:set_visible", M},
    {"tray:set_temp_dir_path", M},
    {"tray:set_icon_as_template", M},
    {"tray:set_icon_with_as_template", M},
    {"tray:set_show_menu_on_left_click", M},
    // images
    {"image:new", M},
    {"image:from_bytes", M},
    {"image:from_path", M},
    {"image:rgba", M},
    {"image:size", M},
    // paths
    {"path:resolve_directory", M},
    {"path:resolve", M},
    {"path:normalize", M},
    {"path:join", M},
    {"path:dirname", M},
    {"path:extname", M},
    {"path:basename", M},
    {"path:is_absolute", M},
    // resources
    {"resources:close", M},
};

// These two arrays run in parallel: the pattern at an index belongs to the bit at the same index,
// so a new kind of window needs an entry in both. Their order also sets the order of one command's
// grants.
constexpr std::string_view kPatterns[] = {"main", "session-*", "chat-*"};
constexpr std::uint8_t kPatternBits[] = {kMainWindow, kSessionWindows, kChatWindows};

// Expands each window mask into separate rows: a command with kMainWindow and kSessionWindows set
// gives one row for "main" and one for "session-*". A mask with none of the three bits gives no
// row, so that command is refused everywhere. The rows only view the names, so the text behind
// them must outlive the table.
std::vector<CommandGrant> build_grants() {
    std::vector<std::pair<std::string_view, std::uint8_t>> entries;
    for (const CommandSpec& c : commands()) entries.emplace_back(c.name, c.windows);
    for (const ShellOperation& op : kShellOperations) entries.emplace_back(op.key, op.windows);
    // The binary search in permission_check relies on this order; unsorted entries would make it
    // miss commands that are in the table.
    std::sort(entries.begin(), entries.end());
    std::vector<CommandGrant> grants;
    for (const auto& [name, windows] : entries) {
        for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
            if ((windows & kPatternBits[i]) != 0) grants.push_back({name, kPatterns[i]});
        }
    }
    return grants;
}

// The table is built on the first call, and the language makes that initialisation happen once
// even when threads race for it. It never changes afterwards, so spans over it stay valid.
const std::vector<CommandGrant>& grants() {
    static const std::vector<CommandGrant> table = build_grants();
    return table;
}

// Only underscores change: "allow-" with "recording_start" gives "allow-recording-start", while
// the colon of "event:listen" stays.
std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string out(prefix);
    for (char c : command) out.push_back(c == '_' ? '-' : c);
    return out;
}

}  // namespace

std::span<const ShellOperation> shell_operations() { return kShellOperations; }
std::span<const CommandGrant> permission_grants() { return grants(); }

// The whole label must match, not just a beginning: "main" refuses "main2", because the pattern is
// used up with no star to fall back on. "session-*" accepts "session-12" and also "session-", as a
// star may stand for nothing.
bool label_matches(std::string_view pattern, std::string_view label) noexcept {
    // Iterative glob with one backtrack point, enough for `*` anywhere.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and where its run begins, and first tries it as an empty run.
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes just
            // after it. With "session-*" and "session-12" the star first takes "1", then "2", and
            // the label is used up.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the end have been skipped as empty runs; any other pattern character left over
    // means the label was too short.
    return p == pattern.size();
}

// The returned grant is a copy, but its texts still view the table's names.
std::optional<CommandGrant> permission_check(std::string_view command, std::string_view label,
                                             std::string_view page_origin, std::string_view own_origin) {
    if (page_origin != own_origin) return std::nullopt;
    const auto& table = grants();
    auto it = std::lower_bound(table.begin(), table.end(), command,
                               [](const CommandGrant& g, std::string_view name) { return g.command < name; });
    // The rows of one command lie next to each other, so the walk ends at the first other name. An
    // unknown command lands on a different name or at the end and gets nothing.
    for (; it != table.end() && it->command == command; ++it) {
        if (label_matches(it->window_pattern, label)) return *it;
    }
    return std::nullopt;
}

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string allow_permission(std::string_view command) { return permission_name("allow-", command); }
std::string deny_permission(std::string_view command) { return permission_name("deny-", command); }

}  // namespace velmora::desktop
