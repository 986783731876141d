#pragma once
// Starting installers and programs, elevated or not, and protecting an installer's folder.
//
// "Elevated" is polkit's pkexec, started with the program and its arguments as argv (never a
// shell); a process that already runs as root starts the program itself. pkexec ends with 126
// when the person dismissed the prompt and 127 when polkit refused: such an exit before the
// program ran is a refusal, told apart from the program's own exit by the process's name,
// which is the program's once pkexec let it run.
//
// A protected folder and its installer belong to root with mode 0755 and no access list, so
// only root changes them. A process that is not root cannot give them away: it takes every
// write permission off instead (mode 0555, no access list), which keeps other accounts out
// but lets the owner change the mode back; Windows' owner rights have no closer match here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/process/child.hpp"

namespace velmora::os {

struct Elevation {
    std::filesystem::path helper = "/usr/bin/pkexec";
    // Root starts the program itself.
    bool already_elevated = false;
    static Elevation of_this_process();
};

// Checks that the installer's folder holds the installer alone (a file or folder by that
// exact name, not a link), and only then protects the folder and the installer. A refused
// folder is left as it was. Fails with "Installer has no staging folder", "Installer has no file
// name", "The installer's folder holds other files; the update was not started" or "Could not
// protect the installer's folder (WIN32_ERROR(n))".
Status protect_installer_folder(const std::filesystem::path& installer);

// A checked installer as it was staged: its path, the descriptor held open on it since the
// check, and the SHA-256 of the bytes that were checked.
struct StagedInstaller {
    std::filesystem::path path;
    int held = -1;
    crypto::Sha256Digest digest{};
};

// Protects the folder, runs the checked installer elevated without arguments and waits for it:
// exit 0 is success; "Host setup was cancelled or could not start" (the cause under it), "Host
// setup did not complete (exit N)". What runs as root is the checked bytes, never the path: the
// folder's owner could make it writable again and swap the file between the check and the start.
// The held file is copied into a sealed file in memory, which nobody, its owner neither, can
// change; the copy is hashed again ("The staged setup program changed after its check" under the
// refusal when it no longer matches) and started from its descriptor (/proc/<this process>/fd/N,
// which this process holds until the installer ends).
Status run_installer_elevated(const StagedInstaller& installer,
                              const Elevation& elevation = Elevation::of_this_process());

// Protects the folder and starts the installer as this account with `arguments` (Windows
// command-line rules), without waiting: "The update was cancelled or could not start".
Status start_installer(const std::filesystem::path& installer, std::string_view arguments);

// What start_installer_process starts: `installer` with `arguments` and this process's
// environment, each of `environment` set to its value there. A caller that waits for the
// program or runs it from a held descriptor starts this itself.
process::Child installer_child(const std::filesystem::path& installer, std::vector<std::string> arguments,
                               const std::vector<std::pair<std::string, std::string>>& environment);

// Starts `installer` as this account with `arguments` and this process's environment, each of
// `environment` set to its value there, without waiting: the process id of the started program.
// The folder is left as it is: protect it first. Fails with the start error.
Result<std::uint32_t> start_installer_process(const std::filesystem::path& installer,
                                              std::vector<std::string> arguments,
                                              const std::vector<std::pair<std::string, std::string>>& environment);

// Starts `program` elevated with `arguments`, without waiting once it runs: "Opening as
// administrator was cancelled" (the cause under it) when the prompt was refused or it could not start.
Status start_elevated(const std::filesystem::path& program, std::string_view arguments,
                      const Elevation& elevation = Elevation::of_this_process());

}  // namespace velmora::os
