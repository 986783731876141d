// The development option (VELMORA_DEVELOPMENT, which scripts/run.sh configures) only lets WebDriver
// drive the Viewer and the programs record the video timeline glass_bench reads. Configured with and
// without it, the build generates the same trusted release keys and compiles every source alike, but
// for the webview and the timeline, which only gain the option's definition: no trusted key, origin
// or check can depend on it.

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
    // A compile's source file (generated ones under "BUILD") and its object → its command: a source
    // that two targets compile (a release twin in the tests) has an entry for each.
    std::map<std::pair<std::string, std::string>, std::string> commands;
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
            static const std::regex object(R"re( -o (\S+))re");
            std::smatch o;
            const std::string out = std::regex_search(command, o, object) ? o[1].str() : std::string();
            c.commands[{replace_all(m[2], build.string(), "BUILD"), out}] = command;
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

    // The webview allows automation; the timeline records; the development trust file and the
    // environment's TLS roots are read, which a release build compiles out (its twins in the
    // release tests compile them without it).
    const fs::path source = VELMORA_SOURCE_DIR;
    const std::set<std::string> gaining = {source / "platform/webview/webview.cpp",
                                           source / "engine/video/timeline.cpp",
                                           source / "engine/trust/development_trust.cpp",
                                           source / "engine/transport/development_roots.cpp"};
    const std::string definition = " -DVELMORA_DEVELOPMENT=1";
    ASSERT_EQ(development.commands.size(), plain.commands.size());
    std::set<std::string> gained;
    for (const auto& [compile, command] : plain.commands) {
        const std::string& file = compile.first;
        const auto it = development.commands.find(compile);
        ASSERT_NE(it, development.commands.end()) << file << " is built only without the option";
        EXPECT_EQ(command.find(definition), std::string::npos) << command;
        if (it->second == command) continue;
        EXPECT_TRUE(gaining.contains(file)) << file << " is compiled differently with the development option";
        EXPECT_EQ(replace_all(it->second, definition, ""), command) << file << " differs by more than the option";
        gained.insert(file);
    }
    EXPECT_EQ(gained, gaining);
}

}  // namespace
}  // namespace velmora
