// The programs the build makes: each tool answers --help with its usage on standard output and
// exit 0, and refuses an option it does not know with its usage on standard error before it does
// anything (exit 2, or the code the Windows program a System folder stand-in replaces gives a wrong
// command line), so that neither opens a window. The two programs whose command line others
// write, the desktop program and the service, keep theirs: the desktop program passes over what
// it does not know and starts as usual, the service answers any other command line with its one
// usage failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmora::test {
namespace {

struct Program {
    std::string target;  // the CMake target
    std::string path;    // below the build tree
    std::vector<std::string> before;  // arguments before the wrong one (a launch mode)
    int refusal = 2;
    std::string refused;  // how standard error begins
    // Whether --help is one of its options; a program without one answers it as any other
    // argument it does not take.
    bool help = true;
    std::string name() const { return std::filesystem::path(path).filename().string(); }
};

const std::vector<Program>& all_programs() {
    static const std::vector<Program> programs = {
        // Without a display, the desktop program started as usual gets as far as its window.
        {"Velmora-Viewer", "desktop/Velmora-Viewer", {}, 1, "Velmora Viewer couldn't start\n", false},
        {"Velmora-Viewer", "desktop/Velmora-Viewer", {"--pellwin"}, 1, "Velmora Pellwin couldn't start\n", false},
        {"Velmora-Viewer", "desktop/Velmora-Viewer", {"--installed-host", "--session-bar"}, 1,
         "Velmora Host couldn't start\n", false},
        {"Velmora-Viewer", "desktop/Velmora-Viewer", {"--host"}, 1, "Velmora Host couldn't start\n", false},
        {"Velmora-Service", "host/Velmora-Service", {}, 1,
         "Error: Use the Velmora Host installer and its Start menu shortcut\n", false},
        {"velmora-message-box", "platform/velmora-message-box", {}, 2, "velmora-message-box: unknown option --no-such-option\n"},
        {"velmora-devserver", "tools/devserver/velmora-devserver", {}, 2, "velmora-devserver: unknown option --no-such-option\n"},
        {"velmora-devhost", "tools/devhost/velmora-devhost", {}, 2, "velmora-devhost: unknown option --no-such-option\n"},
        {"velmora-web-bridge", "tools/webbridge/velmora-web-bridge", {}, 2,
         "velmora-web-bridge: unknown option --no-such-option\n"},
        {"velmora-h264-frames", "tools/h264frames/velmora-h264-frames", {}, 2,
         "velmora-h264-frames: unknown option --no-such-option\n"},
        {"velmora-cmd", "host/system/cmd.exe", {}, 2, "cmd.exe: unknown switch --no-such-option\n"},
        {"velmora-powershell", "host/system/WindowsPowerShell/v1.0/powershell.exe", {}, 2,
         "powershell.exe: unknown parameter --no-such-option"},
        // Windows' ipconfig answers a wrong command line with 87 (invalid parameter), msiexec with
        // 1639 (invalid command line), of which the exit status keeps the low byte; bcdedit with 87.
        {"velmora-ipconfig", "host/system/ipconfig.exe", {}, 87, "ipconfig.exe: only /flushdns is here\n"},
        {"velmora-msiexec", "host/system/msiexec.exe", {}, 1639 & 0xFF, "msiexec.exe: unknown option --no-such-option\n"},
        {"velmora-rundll32", "host/system/rundll32.exe", {}, 2, "rundll32.exe: only printui.dll,PrintUIEntry is here\n"},
        {"velmora-tool-console", "host/system/tool-console", {}, 2, "tool-console: unknown option --no-such-option\n"},
        {"bcdedit.exe", "host/system/bcdedit.exe", {}, 87, "usage: bcdedit.exe "},
    };
    return programs;
}

// Run without a display and with a home of their own: a program that went on to open a window
// would say it cannot, and one that went on to its work would find nothing of the user's.
ProcessResult run_program(const Program& p, const TempDir& home, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                     std::string(VELMORA_BINARY_DIR) + "/" + p.path};
    argv.insert(argv.end(), p.before.begin(), p.before.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// The programs of the tree's CMake files (tests, benchmarks and fuzz targets aside), and the
// System folder's script.
TEST(Programs, TheTableHoldsEveryProgram) {
    std::set<std::string> found;
    const std::regex made(R"((?:add_executable|velmora_system_program)\(\s*([A-Za-z0-9_.-]+)\s)");
    for (const char* area : {"desktop", "engine", "host", "platform", "tools"}) {
        const std::filesystem::path root = std::filesystem::path(VELMORA_SOURCE_DIR) / area;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.path().filename() != "CMakeLists.txt" || entry.path().string().find("/node_modules/") != std::string::npos)
                continue;
            const std::string text = read_text_file(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), made), end; it != end; ++it) {
                found.insert((*it)[1]);
            }
        }
    }
    // The System folder's bcdedit.exe is a script placed with the programs.
    found.insert("bcdedit.exe");
    // Steps of the build itself, run only by it with the arguments it gives.
    for (const char* step : {"velmora-embed-assets", "velmora-command-types"}) {
        EXPECT_EQ(found.erase(step), 1u) << step;
    }
    std::set<std::string> listed;
    for (const Program& p : all_programs()) listed.insert(p.target);
    EXPECT_EQ(found, listed);
}

TEST(Programs, AnswerHelpAndRefuseUnknownOptions) {
    const TempDir home, started_home;
    for (const Program& p : all_programs()) {
        std::string shown = p.path;
        for (const auto& a : p.before) shown += " " + a;
        SCOPED_TRACE(shown);
        // The desktop program, started as usual, makes its folders in a home of its own.
        const TempDir& own = p.help ? home : started_home;
        const auto help = run_program(p, own, {"--help"});
        if (p.help) {
            EXPECT_EQ(help.exit_code, 0) << help.err;
            EXPECT_EQ(help.out.rfind("usage: " + p.name() + " ", 0), 0u) << help.out;
            EXPECT_EQ(help.err, "");
        } else {
            EXPECT_EQ(help.exit_code, p.refusal) << help.err;
            EXPECT_EQ(help.out, "");
            EXPECT_EQ(help.err.rfind(p.refused, 0), 0u) << help.err;
        }

        const auto unknown = run_program(p, own, {"--no-such-option"});
        EXPECT_EQ(unknown.exit_code, p.refusal) << unknown.err;
        EXPECT_EQ(unknown.out, "") << "nothing was done";
        EXPECT_EQ(unknown.err.rfind(p.refused, 0), 0u) << unknown.err;
        if (p.help) {
            EXPECT_NE(unknown.err.find("usage: " + p.name() + " "), std::string::npos) << unknown.err;
        }
    }
    // The program's folder of the user's data was never made: nothing started.
    EXPECT_FALSE(std::filesystem::exists(home / "data" / "velmora"));
}

}  // namespace
}  // namespace velmora::test
