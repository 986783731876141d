#pragma once
// The Host state folder: where it lies, how its owner and access entries are
// checked, how a folder another account made is taken over, and the name of
// the identity's TPM key.
//
// The folders lie in the program-data root of engine/paths: the current
// "VelmoraHost", the former "OlvenarHost", the installer's "VelmoraSetup", or
// an embedded Host's store. Only root may own them or any entry in them; a
// link is never followed.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/audit/event_log.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "platform/state_files/state_file_system.hpp"

namespace velmora::state {

inline constexpr std::string_view kCurrentFolderName = "VelmoraHost";
inline constexpr std::string_view kFormerFolderName = "OlvenarHost";
inline constexpr std::string_view kSetupFolderName = "VelmoraSetup";
inline constexpr std::string_view kCrashReportsFolderName = "crash-reports";

// What the state operations reach the system through; each program builds it
// once and tests pass their own.
struct Services {
    secure_store::KeyStore* keys = nullptr;
    // Notices of take-overs, sealing and set-aside; none: not written.
    audit::EventLog* log = nullptr;
    // None: the real file calls.
    platform::StateFileSystem* files = nullptr;
    // None: the machine's clock.
    const Clock* clock = nullptr;

    platform::StateFileSystem& file_system() const {
        return files ? *files : platform::posix_state_file_system();
    }
    const Clock& time() const { return clock ? *clock : system_clock(); }
    // Writes a notice, ignoring a failure to write it.
    void notice(std::string_view text) const;
};

struct HostStorage {
    std::filesystem::path dir;            // the folder of the state files
    std::filesystem::path key_name_path;  // the path that names the identity's TPM key
    Services services;
};

// "host=…" notices and logs show an error as its text and each cause after ": ".
std::string error_text(const Error& error);

// (current Host data folder, former Host data folder).
Result<std::pair<std::filesystem::path, std::filesystem::path>> program_data_roots();
// The crash-reports folder inside the current folder; none when the roots cannot be had.
std::optional<std::filesystem::path> crash_reports_dir();

Status verify_storage_security(const std::filesystem::path& path, bool expect_directory, bool lenient);

Result<HostStorage> open_host_storage(bool installer_mode, const Services& services);
Result<HostStorage> open_host_storage_for_installer(const Services& services);
Result<HostStorage> open_host_storage_for_service(const Services& services);

bool usable_data_folder(const std::filesystem::path& folder, const Services& services);
Status take_over_foreign_folder(const std::filesystem::path& folder, const Services& services);
Status create_private_dir(const std::filesystem::path& folder, bool installer_mode);
Result<std::filesystem::path> installer_private_folder(const Services& services);
Status require_admin_only_path(const std::filesystem::path& path);

// "Olvenar Host identity " and 16 hex digits of the SHA-256 of the lower-cased key name path.
std::string identity_key_name(const HostStorage& storage);
// The full Unicode lower case of a UTF-8 text (final sigma included); ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace velmora::state
