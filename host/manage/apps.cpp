/*
 * Lists the apps recorded under the registry's uninstall keys and removes one of them without
 * asking the user anything. Listing and removal share one decision: read_uninstall_entry collects
 * the raw values, choose_uninstaller turns them into an MSI product or a checked program, and the
 * list merely names the kind while removal runs it. Removal reads the registry again instead of
 * relying on the cached list, so a stale page cannot decide what is run. Command lines hold
 * Windows paths, and a ProgramPlace maps them to local files before anything is checked on disk.
 */
#include "host/manage/apps.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <tuple>

#include "engine/core/utf8.hpp"
#include "engine/manage/checks.hpp"
#include "host/manage/registry.hpp"
#include "host/state/storage.hpp"
#include "platform/files/drives.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using registry::Store;

// Programs that run whatever their arguments say, so they are refused as uninstallers. The names
// are lower case because check_program lowers the file name before the lookup. msiexec.exe is left
// out on purpose: choose_uninstaller has to see it parsed to turn it into a product code.
constexpr std::array<std::string_view, 13> kShells = {
    "cmd.exe",     "wsl.exe",      "pwsh.exe",     "bash.exe",     "mshta.exe",    "wscript.exe", "cscript.exe",
    "conhost.exe", "rundll32.exe", "regsvr32.exe", "explorer.exe", "forfiles.exe", "powershell.exe"};

// Changes ASCII letters and leaves other bytes alone, so multi-byte UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value is stored with its lowest byte first, so the loop runs from byte 3 down to byte 0: 01
// 00 00 00 gives 1. A missing value, another type or fewer than 4 bytes gives nothing, which
// compares unequal to any number at the call sites.
std::optional<std::uint32_t> dword_of(const Store& store, const registry::Key& key, std::string_view name) {
    auto raw = read_registry_value(store, key, name);
    if (!raw || raw->type != registry::kRegDword || raw->data.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(raw->data[static_cast<std::size_t>(i)]);
    return n;
}

// The file name after the last backslash.
std::string_view file_name_of(std::string_view windows_path) {
    const auto at = windows_path.rfind('\\');
    return at == std::string_view::npos ? windows_path : windows_path.substr(at + 1);
}

// True for a folder as well as a file. The error_code form keeps an unreadable path from throwing;
// it then counts as not there.
bool names_something(const ProgramPlace& place, std::string_view windows_path) {
    const auto local = place(windows_path);
    std::error_code ec;
    return local && fs::exists(*local, ec);
}

// The program part of a command checked by the rules of a path to an .exe file that exists.
Result<fs::path> check_program(std::string_view program, const ProgramPlace& place) {
    const auto refuse = [] { return fail(std::string(kNoSilentUninstaller)); };
    // Asks for a drive letter, a colon, a backslash and at least one more character, so "C:\"
    // alone is refused, as are network paths, relative paths and bare names. Quotes and forward
    // slashes are refused anywhere in the text.
    if (program.size() <= 3 || !((program[0] >= 'A' && program[0] <= 'Z') || (program[0] >= 'a' && program[0] <= 'z')) ||
        program[1] != ':' || program[2] != '\\' || program.find_first_of("\"/") != std::string_view::npos) {
        return refuse();
    }
    // Walks the parts between backslashes and refuses "." and "..", so the text names the folder
    // it appears to name. For "C:\App\..\x.exe" the parts are "App", "..", and the second one ends
    // the check.
    for (std::size_t from = 3; from <= program.size();) {
        std::size_t to = program.find('\\', from);
        if (to == std::string_view::npos) to = program.size();
        const std::string_view part = program.substr(from, to - from);
        if (part == "." || part == "..") return refuse();
        from = to + 1;
    }
    const std::string name = ascii_lower(file_name_of(program));
    // A path that ends in a backslash has an empty file name and stops here.
    if (name.empty() || !name.ends_with(".exe")) return refuse();
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) return refuse();
    const auto local = place(program);
    std::error_code ec;
    if (!local || !fs::is_regular_file(*local, ec)) return refuse();
    return *local;
}

// The prefix becomes the part of a row's id before the colon, as in "m64:SomeKey", and
// uninstall_app gets the scope and key back from that id through parse_app_id.
std::string_view root_prefix(AppScope scope) {
    switch (scope) {
        case AppScope::m64: return "m64";
        case AppScope::m32: return "m32";
        case AppScope::u: return "u";
    }
    return "m64";
}

// A program with arguments can only have come from the quiet command, because choose_uninstaller
// rejects arguments in the plain one. A quiet command without arguments is therefore reported as
// "program".
std::string_view uninstall_kind(const Result<UninstallCommand>& chosen) {
    if (!chosen) return "none";
    if (std::holds_alternative<MsiProduct>(*chosen)) return "msi";
    return std::get<UninstallProgram>(*chosen).arguments.empty() ? "program" : "quiet";
}

json::Value text_or_null(const std::optional<std::string>& text, std::size_t limit) {
    return text ? json::Value(display_text(*text, limit)) : json::Value();
}

}  // namespace

UninstallEntry read_uninstall_entry(const Store& store, const registry::Key& key) {
    return UninstallEntry{read_registry_string(store, key, "QuietUninstallString"),
                          read_registry_string(store, key, "UninstallString"),
                          dword_of(store, key, "WindowsInstaller") == 1u};
}

ProgramPlace drive_map_programs() {
    return [](std::string_view windows_path) -> std::optional<fs::path> {
        auto drives = platform::files::DriveMap::current();
        // The length test also guards substr(3) below, which throws on text shorter than 3
        // characters.
        if (!drives || windows_path.size() < 3) return std::nullopt;
        const platform::files::Drive* drive = drives->drive(windows_path[0]);
        if (drive == nullptr) return std::nullopt;
        fs::path local = drive->mount_point;
        std::string rest(windows_path.substr(3));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return local / rest;
    };
}

// Accepts a braced code of 8-4-4-4-12 hex digits with blanks around it, and returns it in upper
// case so that one product has one spelling.
std::optional<std::string> normalize_product_code(std::string_view text) {
    const std::string code = trimmed(text);
    if (code.size() != 38 || code.front() != '{' || code.back() != '}') return std::nullopt;
    constexpr std::array<std::size_t, 5> kParts = {8, 4, 4, 4, 12};
    // Position 0 is the opening brace. The five groups end at 9, 14, 19, 24 and 37, and each dash
    // is stepped over by the at++ in its own test, so 37 is the closing brace of the 38
    // characters.
    std::size_t at = 1;
    for (std::size_t i = 0; i < kParts.size(); ++i) {
        for (std::size_t n = 0; n < kParts[i]; ++n, ++at)
            if (!is_hex(code[at])) return std::nullopt;
        if (i + 1 < kParts.size() && code[at++] != '-') return std::nullopt;
    }
    if (at != 37) return std::nullopt;
    std::string out = code;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Looks at the first pair of braces and nowhere else: when that text is no product code, a later
// pair is not tried.
std::optional<std::string> find_product_code(std::string_view text) {
    const auto open = text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    return normalize_product_code(text.substr(open, close - open + 1));
}

Result<UninstallProgram> parse_uninstall_command(std::string_view raw, const ProgramPlace& place) {
    const auto refuse = [] { return fail(std::string(kNoSilentUninstaller)); };
    const std::string text = trimmed(raw);
    if (text.empty() || text.size() > 4096) return refuse();
    // A control character inside the command is refused outright, so what follows can treat the
    // blank as the separator.
    for (std::size_t at = 0; at < text.size();)
        if (utf8::is_control(utf8::next(text, at))) return refuse();
    std::string_view program;
    std::string_view rest;
    if (text.front() == '"') {
        const auto close = text.find('"', 1);
        if (close == std::string::npos) return refuse();
        program = std::string_view(text).substr(1, close - 1);
        rest = std::string_view(text).substr(close + 1);
        if (!rest.empty() && rest.front() != ' ') return refuse();
    } else {
        const auto space = text.find(' ');
        program = std::string_view(text).substr(0, space);
        rest = space == std::string::npos ? std::string_view() : std::string_view(text).substr(space);
        // An unquoted path holding a blank is ambiguous: when a longer reading names
        // something, the text before the blank is never run.
        for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
            const auto next = text.find(' ', at + 1);
            const std::string_view longer = std::string_view(text).substr(0, next);
            if (names_something(place, longer)) return refuse();
        }
    }
    auto local = check_program(program, place);
    if (!local) return fail(std::move(local.error()));
    return UninstallProgram{std::move(*local), trimmed(rest)};
}

// Tries the quiet command first, then a product code, then the plain command as a bare program. A
// quiet command that yields neither a product nor an accepted program is no failure in itself: the
// later choices still get their turn. No command is ever handed on with msiexec as its program;
// such an entry becomes an MsiProduct or is refused.
Result<UninstallCommand> choose_uninstaller(const UninstallEntry& entry, std::string_view key_name,
                                            const ProgramPlace& place) {
    if (entry.quiet && !utf8::trim_white_space(*entry.quiet).empty()) {
        if (auto parsed = parse_uninstall_command(*entry.quiet, place)) {
            if (is_msiexec(parsed->program.filename().string())) {
                // Of an msiexec command just the product code is kept; its other switches are
                // dropped.
                if (auto code = find_product_code(parsed->arguments)) return MsiProduct{*code};
            } else {
                return *parsed;
            }
        } else {
            // Reached when parsing refused the quiet command, as it does for a bare "MsiExec.exe
            // /X{...}" with no drive path. The blank in each tested prefix keeps a longer program
            // name that merely starts with msiexec from matching.
            const std::string start = ascii_lower(trimmed(*entry.quiet));
            if (start.starts_with("msiexec ") || start.starts_with("msiexec.exe ")) {
                if (auto code = find_product_code(*entry.quiet)) return MsiProduct{*code};
            }
        }
    }
    const std::string command = entry.uninstall ? trimmed(*entry.uninstall) : std::string();
    if (entry.windows_installer || ascii_lower(command).find("msiexec") != std::string::npos) {
        // An MSI product's uninstall key is normally named by its product code, so the key name is
        // asked before the command text.
        if (auto code = normalize_product_code(key_name)) return MsiProduct{*code};
        if (auto code = find_product_code(command)) return MsiProduct{*code};
    }
    if (command.empty()) return fail(std::string(kNoSilentUninstaller));
    auto parsed = parse_uninstall_command(command, place);
    // Arguments in the plain command are a reason to refuse, since nothing says that they make the
    // uninstaller run quietly.
    if (!parsed || !parsed->arguments.empty() || is_msiexec(parsed->program.filename().string())) {
        return fail(std::string(kNoSilentUninstaller));
    }
    return *parsed;
}

// The callback builds the full, sorted list of rows, and cached_page serves the page at the offset
// from it. A root or entry that cannot be opened is passed over, so one bad key does not empty the
// list.
Result<json::Value> list_apps(const Store& store, ManageState& state, std::string_view key, std::uint32_t offset,
                              const std::optional<std::string>& sid, const ProgramPlace& place) {
    return cached_page(state, key, offset, [&]() -> Result<std::vector<json::Value>> {
        struct Root {
            AppScope scope;
            registry::Predefined predefined;
            std::string subkey;
            std::uint32_t view;
        };
        std::vector<Root> roots{
            {AppScope::m64, registry::Predefined::local_machine, std::string(kUninstallKey), registry::kWow64_64Key},
            {AppScope::m32, registry::Predefined::local_machine, std::string(kUninstallKey), registry::kWow64_32Key}};
        // Another user's entries are reached under HKEY_USERS by SID. Without a SID the list holds
        // machine apps alone, and no registry view flag applies to this root.
        if (sid) roots.push_back({AppScope::u, registry::Predefined::users, *sid + "\\" + std::string(kUninstallKey), 0});
        // One read of each hive for the whole walk: another account's hive is read once however
        // many entries it lists.
        const Store walk = store.snapshot();
        // The same key name with the same display name in both machine views gives one row. The
        // 64-bit root is walked first, so its row is the one kept. The user flag is part of the
        // key, so a per-user install still gets a row beside a machine one.
        std::set<std::tuple<std::string, bool, std::string>> seen;
        std::vector<std::pair<std::string, json::Value>> rows;
        for (const Root& root : roots) {
            const std::uint32_t access = registry::kRead | root.view;
            auto root_key = open_registry_key(walk, Store::predefined(root.predefined), root.subkey, access);
            if (!root_key) continue;
            for (const std::string& name : registry_subkeys(walk, *root_key, kUninstallEntries)) {
                auto entry_key =
                    open_registry_key(walk, Store::predefined(root.predefined), root.subkey + "\\" + name, access);
                if (!entry_key) continue;
                const auto display = read_registry_string(walk, *entry_key, "DisplayName");
                // Entries without a display name, system components and entries that belong to a
                // parent are not listed as apps; nor are updates and hotfixes, below.
                if (!display || dword_of(walk, *entry_key, "SystemComponent") == 1u ||
                    read_registry_string(walk, *entry_key, "ParentKeyName")) {
                    continue;
                }
                if (const auto release = read_registry_string(walk, *entry_key, "ReleaseType");
                    release && (release->find("Update") != std::string::npos || *release == "Hotfix")) {
                    continue;
                }
                const bool user = root.scope == AppScope::u;
                if (!seen.emplace(utf8::lowered(name), user, *display).second) continue;
                const auto date = read_registry_string(walk, *entry_key, "InstallDate");
                // Exactly eight digits pass, such as "20240131"; a date like "1/31/2024" is
                // reported as null.
                const bool date_ok = date && date->size() == 8 &&
                                     std::all_of(date->begin(), date->end(), [](char c) { return c >= '0' && c <= '9'; });
                const auto size = dword_of(walk, *entry_key, "EstimatedSize");
                // The choice made here only fills the "uninstall" field. A refusal turns into
                // "none" and the app stays in the list.
                const auto chosen = choose_uninstaller(read_uninstall_entry(walk, *entry_key), name, place);
                const std::string shown = display_text(*display, 256);
                rows.emplace_back(shown, json::object({{"id", std::string(root_prefix(root.scope)) + ":" + name},
                                                       {"installDate", date_ok ? json::Value(*date) : json::Value()},
                                                       {"name", shown},
                                                       {"publisher", text_or_null(read_registry_string(walk, *entry_key, "Publisher"), 128)},
                                                       {"scope", user ? "user" : "machine"},
                                                       {"size", size ? json::Value(static_cast<std::uint64_t>(*size) * 1024) : json::Value()},
                                                       {"uninstall", uninstall_kind(chosen)},
                                                       {"version", text_or_null(read_registry_string(walk, *entry_key, "DisplayVersion"), 64)}}));
            }
        }
        sort_by_name(rows);
        std::vector<json::Value> out;
        out.reserve(rows.size());
        for (auto& [name, row] : rows) out.push_back(std::move(row));
        return out;
    });
}

Result<json::Value> uninstall_app(const Store& store, std::string_view id, const ProgramPlace& place,
                                  const JobClock& now) {
    auto app = parse_app_id(id);
    if (!app) return fail(std::move(app.error()));
    if (app->scope == AppScope::u) return fail("Per-user apps are removed as the signed-in user");
    // The key has to be opened in the view it was listed from, because the same name can lead to
    // different entries in the two views.
    const std::uint32_t view = app->scope == AppScope::m64 ? registry::kWow64_64Key : registry::kWow64_32Key;
    auto key = open_registry_key(store, Store::predefined(registry::Predefined::local_machine),
                                 std::string(kUninstallKey) + "\\" + std::string(app->key), registry::kRead | view);
    if (!key) return fail("That app is no longer installed", std::move(key.error()));
    auto chosen = choose_uninstaller(read_uninstall_entry(store, *key), app->key, place);
    if (!chosen) return fail(std::move(chosen.error()));
    // An MSI product has no program path of its own to check, so it goes straight to
    // run_uninstaller.
    if (const auto* program = std::get_if<UninstallProgram>(&*chosen)) {
        const fs::path folder = program->program.parent_path();
        // The root path is its own parent, hence the comparison of the folder with the program
        // itself.
        if (folder.empty() || folder == program->program) return fail("The uninstaller has no folder");
        for (const fs::path& p : {program->program, folder}) {
            if (Status s = state::require_admin_only_path(p); !s) return fail(std::move(s.error()));
        }
        // The folder one level up is checked as well, because whoever can write there could swap
        // the program's folder for another. For /mnt/c/Tools/App/un.exe the checked paths are the
        // file, App and Tools. A parent that is the file system root is left out.
        if (folder.has_parent_path() && folder.parent_path() != folder.root_path()) {
            if (Status s = state::require_admin_only_path(folder.parent_path()); !s) return fail(std::move(s.error()));
        }
    }
    return run_uninstaller(*chosen, std::chrono::seconds(900), now);
}

Result<json::Value> uninstall_user_app(const Store& store, std::string_view key_name, const ProgramPlace& place,
                                       const JobClock& now) {
    // The key name comes without a scope prefix here, since HKEY_CURRENT_USER already says whose
    // app it is.
    auto key = open_registry_key(store, Store::predefined(registry::Predefined::current_user),
                                 std::string(kUninstallKey) + "\\" + std::string(key_name), registry::kRead);
    if (!key) return fail("That app is no longer installed", std::move(key.error()));
    auto chosen = choose_uninstaller(read_uninstall_entry(store, *key), key_name, place);
    if (!chosen) return fail(std::move(chosen.error()));
    return run_uninstaller(*chosen, std::chrono::seconds(100), now);
}

}  // namespace velmora::manage
