#pragma once
// What a Safe Mode request stands on in a test: the boot the machine had, a
// recorder of restarts, and a System folder with the boot configuration tool
// and its boot-loader hook.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/safemode/safemode.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::test {

class ScriptedBoot final : public safemode::BootSource {
public:
    std::string command_line = "BOOT_IMAGE=/vmlinuz root=/dev/sda1";
    std::int64_t since_boot = 3600;
    std::string kernel_command_line() override { return command_line; }
    std::int64_t seconds_since_boot() override { return since_boot; }
};

class RecordingShutdown final : public os::Shutdown {
public:
    std::vector<os::ShutdownRequest> asked;
    bool refuse = false;
    Status initiate(const os::ShutdownRequest& request) override {
        asked.push_back(request);
        if (refuse) return fail("logind refused to schedule the shutdown");
        return {};
    }
};

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The boot configuration tool in `system_dir`, with a boot-loader hook that takes the safe boot.
inline void install_boot_tool(const std::filesystem::path& system_dir) {
    std::filesystem::create_directories(system_dir);
    std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/host/safemode/bcdedit", system_dir / "bcdedit.exe",
                               std::filesystem::copy_options::overwrite_existing);
    write_script(system_dir / "boot-hook", "exit 0");
}

}  // namespace velmora::test
