// The development option (VELMORA_DEVELOPMENT, which scripts/run.sh configures) only lets WebDriver
// drive the Viewer and the programs record the video timeline glass_bench reads. Configured with and
// without it, the build generates the same trusted release keys and compiles every source alike, but
// for the webview (and the test of the Viewer's refusal) and the timeline, which only gain the
// option's definition: no trusted key, origin or check can depend on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Configured {
    std::map<std::string, std::string> commands;  // source file (generated ones under "BUILD") → its compile command
    std::string trusted_keys;                     // the generated source of the built-in keys
    std::string error;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// The project configured in `build` with VELMORA_DEVELOPMENT set to `development`, its build
// folder's name replaced by "BUILD" wherever it appears.
Configured configure(const fs::path& build, bool development) {
    Configured c;
    const auto run = test::run_process({"cmake", "-S", VELMORA_SOURCE_DIR, "-B", build.string(), "-G", "Ninja",
                                        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DVELMORA_BENCH=OFF",
                                        std::string("-DVELMORA_DEVELOPMENT=") + (development ? "ON" : "OFF")});
    if (!run.ok()) {
        c.error = "cmake failed:\n" + run.out + run.err;
        return c;
    }
    // CMake writes one entry's fields a line each: "command" comes before its "file".
    std::ifstream in(build / "compile_commands.json");
    static const std::regex field(R"re(^\s*"(command|file)": "(.*)",?$)re");
    std::string command;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, field)) continue;
        if (m[1] == "command") {
            command = replace_all(m[2], build.string(), "BUILD");
        } else {
            c.commands[replace_all(m[2], build.string(), "BUILD")] = command;
        }
    }
    std::ifstream keys(build / "host/update/trusted_keys.cpp");
    std::ostringstream text;
    text << keys.rdbuf();
    c.trusted_keys = text.str();
    return c;
}

TEST(DevelopmentOption, ChangesNoTrustedKeyAndOnlyTheWebviewsCompilation) {
    test::TempDir dir;
    const Configured plain = configure(dir.path() / "plain", false);
    ASSERT_EQ(plain.error, "");
    const Configured development = configure(dir.path() / "development", true);
    ASSERT_EQ(development.error, "");
    ASSERT_GT(plain.commands.size(), 100u) << "compile_commands.json was not read";
    ASSERT_NE(plain.trusted_keys.find("kTrustedKeys[]"), std::string::npos) << plain.trusted_keys;
    EXPECT_EQ(development.trusted_keys, plain.trusted_keys);

    // The webview allows automation; the Viewer's window test expects that instead of the refusal;
    // the timeline records.
    const std::set<std::string> gaining = {fs::path(VELMORA_SOURCE_DIR) / "platform/webview/webview.cpp",
                                           fs::path(VELMORA_SOURCE_DIR) / "tests/desktop/viewer_window_test.cpp",
                                           fs::path(VELMORA_SOURCE_DIR) / "engine/video/timeline.cpp"};
    const std::string definition = " -DVELMORA_DEVELOPMENT=1";
    ASSERT_EQ(development.commands.size(), plain.commands.size());
    for (const auto& [file, command] : plain.commands) {
        const auto it = development.commands.find(file);
        ASSERT_NE(it, development.commands.end()) << file << " is built only without the option";
        if (gaining.contains(file)) {
            EXPECT_EQ(command.find(definition), std::string::npos) << command;
            EXPECT_NE(it->second.find(definition), std::string::npos) << it->second;
            EXPECT_EQ(replace_all(it->second, definition, ""), command);
        } else {
            EXPECT_EQ(it->second, command) << file << " is compiled differently with the development option";
        }
    }
}

}  // namespace
}  // namespace velmora
