/*
 * Resolves the folders the programs use, from fixed locations and environment variables. The roots
 * come from an override if one is set, else they are computed afresh on each call; one mutex
 * guards both the override and the replaceable system configuration folder. The temporary,
 * downloads, documents, desktop and launcher folders read the environment directly, so overriding
 * the roots does not move them.
 */
#include "engine/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>

namespace velmora::paths {
namespace {

std::mutex& override_lock() {
    // A local static is built on first use, so the lock works even when called during static
    // initialisation.
    static std::mutex m;
    return m;
}

std::optional<Roots>& override_roots() {
    static std::optional<Roots> roots;
    return roots;
}

// Read and written only with override_lock() held. machine_roots() reads it without locking
// because roots() already holds the mutex, which is not recursive.
std::optional<std::filesystem::path>& machine_system_config() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

std::filesystem::path absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and relative values all come back as an empty path, which callers take as "try
    // the next variable".
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

Roots machine_roots() {
    Roots r;
    r.program_data = "/var/lib/velmora";
    r.program_files = "/opt/velmora";
    r.system_config = machine_system_config().value_or("/etc/velmora");
    r.system_folder = "/usr/lib/velmora/system";
    r.start_menu_programs = "/usr/share/applications";
    r.public_desktop = "/usr/share/velmora/public-desktop";
    r.polkit_actions = "/usr/share/polkit-1/actions";
    if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) r.local_app_data = xdg / "velmora";
    else if (auto home = absolute_env("HOME"); !home.empty()) r.local_app_data = home / ".local/share/velmora";
    return r;
}

}  // namespace

Roots roots() {
    // The lock covers the copy into the return value, so callers never hold a reference that
    // another thread could replace.
    std::lock_guard lock(override_lock());
    if (override_roots()) return *override_roots();
    return machine_roots();
}

std::filesystem::path program_data() { return roots().program_data; }
std::filesystem::path program_files() { return roots().program_files; }
std::filesystem::path system_config() { return roots().system_config; }
std::filesystem::path system_folder() { return roots().system_folder; }

Result<std::filesystem::path> local_app_data() {
    auto dir = roots().local_app_data;
    if (dir.empty()) {
        return std::unexpected(
            Error::platform("The user's data folder is unknown: neither XDG_DATA_HOME nor HOME is set", ENOENT));
    }
    return dir;
}

Result<std::filesystem::path> user_temp_folder() {
    std::filesystem::path folder;
    if (auto run = absolute_env("XDG_RUNTIME_DIR"); !run.empty()) folder = run / "velmora";
    else if (auto cache = absolute_env("XDG_CACHE_HOME"); !cache.empty()) folder = cache / "velmora/tmp";
    else if (auto home = absolute_env("HOME"); !home.empty()) folder = home / ".cache/velmora/tmp";
    else return std::unexpected(Error::platform("The user's temporary folder is unknown", ENOENT));
    std::error_code ec;
    // A folder that already exists keeps its mode and owner here, which is why the result is
    // examined afterwards.
    create_private_folders(folder, ec);
    if (ec) return std::unexpected(Error::platform("Could not create " + folder.string(), ec.value()));
    struct stat st {};
    // lstat does not follow a link in the last component, so a link fails the folder test even
    // when it points to a private folder.
    if (::lstat(folder.c_str(), &st) != 0) return fail_errno("Could not examine " + folder.string());
    // Any group or other permission bit is refused: mode 0700 passes, while 0750 leaves 050 under
    // the mask and fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(Error::platform("The user's temporary folder " + folder.string() + " is not private", EPERM));
    }
    return folder;
}

namespace {

// The value of `name` (XDG_DOWNLOAD_DIR, say) in a user-dirs file: "$HOME/..." or an absolute
// path in double quotes; anything else is ignored.
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& file,
                                                     const std::filesystem::path& home, std::string_view name) {
    // A file that is missing or cannot be opened yields no lines, so the caller uses its fallback.
    std::ifstream in(file);
    std::string line;
    std::optional<std::filesystem::path> found;
    const std::string key = std::string(name) + "=\"";
    while (std::getline(in, line)) {
        // The key ends in a quote itself, so a line with nothing after the opening quote passes
        // both text tests; the length test demands a second quote.
        if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) continue;
        const std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/")) found = home / value.substr(6);
        else if (value.starts_with('/')) found = value;
    }
    return found;
}

// The user's folder named `name` in the user-dirs file, else `fallback` in the home folder.
Result<std::filesystem::path> user_folder(std::string_view name, std::string_view fallback) {
    const std::filesystem::path home = absolute_env("HOME");
    if (home.empty()) return std::unexpected(Error::platform("No interactive user profile", ENOENT));
    std::filesystem::path config = absolute_env("XDG_CONFIG_HOME");
    if (config.empty()) config = home / ".config";
    if (auto listed = user_dirs_entry(config / "user-dirs.dirs", home, name)) return *listed;
    return home / fallback;
}

}  // namespace

Result<std::filesystem::path> downloads_folder() { return user_folder("XDG_DOWNLOAD_DIR", "Downloads"); }

Result<std::filesystem::path> documents_folder() { return user_folder("XDG_DOCUMENTS_DIR", "Documents"); }

Result<std::filesystem::path> desktop_folder() { return user_folder("XDG_DESKTOP_DIR", "Desktop"); }

Result<std::filesystem::path> user_applications_folder() {
    if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) return xdg / "applications";
    if (auto home = absolute_env("HOME"); !home.empty()) return home / ".local/share/applications";
    return std::unexpected(Error::platform("The user's data folder is unknown: neither XDG_DATA_HOME nor HOME is set", ENOENT));
}

void create_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    const auto is_folder = [](const std::filesystem::path& p) {
        struct stat st {};
        // stat follows links, so a link to a folder counts as an existing folder.
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    std::filesystem::path at;
    // Builds the path up one component at a time, so parents exist before their children. A
    // trailing slash gives an empty last part, which is skipped.
    for (const std::filesystem::path& part : folder) {
        at /= part;
        if (part.empty() || is_folder(at)) continue;
        if (::mkdir(at.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat call in is_folder() may overwrite errno.
        const int code = errno;
        // A folder made by someone else in the meantime is as good as ours.
        if (code == EEXIST && is_folder(at)) continue;
        // EEXIST at this point means something other than a folder holds the name, such as a
        // regular file, so it is reported as ENOTDIR. Folders already created are left in place.
        ec.assign(code == EEXIST ? ENOTDIR : code, std::generic_category());
        return;
    }
}

void set_machine_system_config(std::filesystem::path folder) {
    // The value applies to later calls of roots() and is ignored while an override is in force.
    std::lock_guard lock(override_lock());
    machine_system_config() = std::move(folder);
}

ScopedRoots::ScopedRoots(Roots roots) {
    std::lock_guard lock(override_lock());
    // Remembering the earlier override lets these objects nest, provided they are destroyed in
    // reverse order of creation.
    previous_ = override_roots();
    override_roots() = std::move(roots);
}

ScopedRoots::ScopedRoots(const std::filesystem::path& base)
    : ScopedRoots(Roots{base / "program-data", base / "program-files", base / "local-app-data", base / "system-config",
                        base / "system", base / "start-menu", base / "public-desktop",
                        base / "polkit-actions"}) {}

ScopedRoots::~ScopedRoots() {
    std::lock_guard lock(override_lock());
    // Puts back the earlier override, or none if there was none, in which case the machine's roots
    // apply again.
    override_roots() = previous_;
}

}  // namespace velmora::paths
