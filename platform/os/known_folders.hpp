#pragma once
// The known folders of Windows that the Host's programs name, mapped onto the
// roots of engine/paths, and the names of one installation.

#include <array>
#include <filesystem>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

enum class KnownFolder { system, windows, common_programs, public_desktop, program_files_x64 };

// The folder's path; fails when the roots in force leave it unset.
Result<std::filesystem::path> known_folder_path(KnownFolder folder);
// The 64-bit Program Files folder joined with `folder_name`; "Invalid installation
// root" when that folder's path is not absolute.
Result<std::filesystem::path> program_files_path(std::string_view folder_name);

// Equal length and equal letters with ASCII case ignored, as the Windows names are compared.
bool equal_ascii_case(std::string_view a, std::string_view b) noexcept;

// The ten names of one installation, in this order. Our own programs carry no
// ".exe" on disk.
struct InstallNames {
    std::string_view host_folder;
    std::string_view maintenance_folder;
    std::string_view host_service;
    std::string_view maintenance_service;
    std::string_view service_program;
    std::string_view status_program;
    std::string_view maintenance_program;
    std::string_view state_folder;
    std::string_view start_menu_name;
    std::string_view product_folder;

    // True for the former product's table (every entry compared).
    bool is_legacy() const noexcept;
    friend bool operator==(const InstallNames&, const InstallNames&) = default;
};

inline constexpr InstallNames kCurrentNames{"Velmora Host",     "Velmora Maintenance", "VelmoraHost",
                                            "VelmoraMaintenance", "Velmora-Service",   "Velmora-Host",
                                            "Velmora-Maintenance", "VelmoraHost",      "Velmora Host",
                                            "Velmora"};
inline constexpr InstallNames kFormerNames{"Olvenar Host",     "Olvenar Maintenance", "OlvenarHost",
                                           "OlvenarMaintenance", "Olvenar-Service",   "Olvenar-Host",
                                           "Olvenar-Maintenance", "OlvenarHost",      "Olvenar Host",
                                           "Olvenar"};
// Both tables, current first.
inline constexpr std::array<InstallNames, 2> kAllNames{kCurrentNames, kFormerNames};

// The former table when the folder's own name equals the former Host or
// Maintenance folder name ignoring ASCII case; the current one otherwise.
const InstallNames& install_names_for_folder(const std::filesystem::path& folder);
// The table of a program at `program`: its folder's; the current one when it has none.
const InstallNames& install_names_for_program(const std::filesystem::path& program);
// This process's table, chosen once from the folder of the running executable.
const InstallNames& install_names();

}  // namespace velmora::os
