#pragma once
// The Windows Installer exit codes of the System folder's msiexec.exe. A Linux exit status keeps
// only the low 8 bits of a code, so the code 1605 leaves the program as 69; the uninstall that
// ran it reads such a status back as the Windows Installer code whose low byte it is. The codes
// below differ in their low byte, so each comes back whole.

#include <array>
#include <cstdint>

namespace velmora::system_folder {

inline constexpr std::uint32_t kMsiSuccess = 0;
inline constexpr std::uint32_t kMsiInstallFailure = 1603;
inline constexpr std::uint32_t kMsiUnknownProduct = 1605;  // "only valid for products that are currently installed"
inline constexpr std::uint32_t kMsiAnotherInstall = 1618;
inline constexpr std::uint32_t kMsiInvalidCommandLine = 1639;
inline constexpr std::uint32_t kMsiRestartStarted = 1641;
inline constexpr std::uint32_t kMsiRestartRequired = 3010;

inline constexpr std::array<std::uint32_t, 7> kMsiExitCodes{kMsiSuccess,         kMsiInstallFailure,
                                                            kMsiUnknownProduct,  kMsiAnotherInstall,
                                                            kMsiInvalidCommandLine, kMsiRestartStarted,
                                                            kMsiRestartRequired};

// The Windows Installer code an exit status of msiexec.exe stands for; any other code (a signal's)
// as it is.
constexpr std::uint32_t msi_exit_code(std::uint32_t status) {
    if (status > 0xFF) return status;
    for (const std::uint32_t code : kMsiExitCodes)
        if ((code & 0xFF) == status) return code;
    return status;
}

}  // namespace velmora::system_folder
