#pragma once
// The System folder's cmd.exe and powershell.exe stand-ins for console runs:
// both run the command text with /bin/sh (cmd.exe its fourth argument after
// "/d /s /c", powershell.exe its last).

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace velmora::test {

// `readable_by_all`: also for a console that runs as another account.
inline void write_console_stand_ins(const std::filesystem::path& system_folder, bool readable_by_all = false) {
    namespace fs = std::filesystem;
    const auto stand_in = [readable_by_all](const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        write_text_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, readable_by_all ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec
                                              : fs::perms::owner_all);
    };
    stand_in(system_folder / "cmd.exe", "exec /bin/sh -c \"$4\"");
    stand_in(system_folder / "WindowsPowerShell" / "v1.0" / "powershell.exe",
             "for a in \"$@\"; do last=$a; done\nexec /bin/sh -c \"$last\"");
}

}  // namespace velmora::test
