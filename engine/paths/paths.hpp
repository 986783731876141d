#pragma once
// Where the programs keep their files: the Linux folders that stand in for
// ProgramData, Program Files, the user's local application data and the
// system configuration that holds the machine's registry. Every
// path the programs derive starts from these roots, so a test can move all of
// them into a temporary folder at once.

#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/core/error.hpp"

namespace velmora::paths {

struct Roots {
    std::filesystem::path program_data;    // /var/lib/velmora
    std::filesystem::path program_files;   // /opt/velmora
    // $XDG_DATA_HOME/velmora, else $HOME/.local/share/velmora; empty when
    // neither variable is set to an absolute path.
    std::filesystem::path local_app_data;
    std::filesystem::path system_config;  // /etc/velmora: the machine registry
    // The known folders of Windows: System (and Windows), where the stand-ins
    // of Windows' own tools live; the all-users Start menu's Programs; the
    // public desktop.
    std::filesystem::path system_folder;        // /usr/lib/velmora/system
    std::filesystem::path start_menu_programs;  // /usr/share/applications
    std::filesystem::path public_desktop;       // /usr/share/velmora/public-desktop
    // polkit's action definitions, where the Host defines the consoles it opens as administrator.
    std::filesystem::path polkit_actions;  // /usr/share/polkit-1/actions
};

// The roots in force: the override when one is set, else those of this machine.
Roots roots();

std::filesystem::path program_data();
std::filesystem::path program_files();
std::filesystem::path system_config();
std::filesystem::path system_folder();
// Fails when the user's data folder cannot be told from the environment.
Result<std::filesystem::path> local_app_data();

// The user's private temporary folder: $XDG_RUNTIME_DIR/velmora, else
// $XDG_CACHE_HOME/velmora/tmp, else $HOME/.cache/velmora/tmp. Created 0700;
// refused when it is a link, not a folder, not this account's, or open to others.
Result<std::filesystem::path> user_temp_folder();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else
// $HOME/.config/user-dirs.dirs) when it names an absolute path or one below "$HOME/", else
// $HOME/Downloads. Fails when HOME is not an absolute path. The folder need not exist.
Result<std::filesystem::path> downloads_folder();
// The user's Documents folder the same way: XDG_DOCUMENTS_DIR, else $HOME/Documents.
Result<std::filesystem::path> documents_folder();
// The user's Desktop folder the same way: XDG_DESKTOP_DIR, else $HOME/Desktop.
Result<std::filesystem::path> desktop_folder();
// The user's own application launchers, the menu's per-user part: $XDG_DATA_HOME/applications,
// else $HOME/.local/share/applications. Fails when neither variable is an absolute path.
Result<std::filesystem::path> user_applications_folder();

// Creates `folder` and its missing parents owner-only (0700), for folders that
// hold sealed state; folders that exist keep their mode. Sets `ec` to the
// failed call's error (ENOTDIR when a part of the path is no folder).
void create_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// The system configuration of this machine's roots in `folder` for the rest of the process: a
// test program's own, so that no test reads the machine's development trust file or registry
// without planting its own. Roots of a ScopedRoots still win.
void set_machine_system_config(std::filesystem::path folder);

// Replaces the roots for the life of this object (tests; not nested across threads).
class ScopedRoots {
public:
    explicit ScopedRoots(Roots roots);
    // program-data/, program-files/, local-app-data/, system-config/, system/,
    // start-menu/, public-desktop/ and polkit-actions/ below `base`.
    explicit ScopedRoots(const std::filesystem::path& base);
    ScopedRoots(const ScopedRoots&) = delete;
    ScopedRoots& operator=(const ScopedRoots&) = delete;
    ~ScopedRoots();

private:
    std::optional<Roots> previous_;
};

}  // namespace velmora::paths
