// The move of the user's Host launchers to the current program, on a temporary home: the
// Desktop named by user-dirs and the user's own applications, with the Program Files root
// moved into the same folder.

#include "desktop/shortcuts/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "engine/core/version.hpp"
#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::desktop::shortcuts {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

class Migration : public ::testing::Test {
protected:
    Migration() {
        fs::create_directories(dir / "config");
        write_text_file(dir / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        fs::create_directories(desktop());
        fs::create_directories(applications());
        fs::create_directories(current_program().parent_path());
        write_text_file(current_program(), "#!/bin/sh\n");
    }

    fs::path desktop() const { return dir / "home" / "Schreibtisch"; }
    fs::path applications() const { return dir / "data" / "applications"; }
    fs::path former_folder() const { return dir / "program-files" / "Olvenar Host"; }
    fs::path former_program() const { return former_folder() / "Olvenar-Host"; }
    fs::path current_program() const { return dir / "program-files" / "Velmora Host" / "Velmora-Host"; }
    fs::path data_folder() const { return dir / "local-app-data"; }
    fs::path marker() const { return data_folder() / kMarkerFileName; }

    void run() const { migrate_host_shortcuts(data_folder(), marker()); }

    static std::string launcher(const std::string& exec, const std::string& path, const std::string& icon) {
        return "[Desktop Entry]\nType=Application\nName=Olvenar Host\nExec=" + exec + "\nPath=" + path +
               "\nIcon=" + icon + "\nTerminal=false\n";
    }
    static std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }
    // The launcher that points at the current program, as the move writes it.
    std::string moved(const std::string& path, const std::string& icon) const {
        return launcher(quoted(current_program()) + " --status", path, icon);
    }
    static void make(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        write_text_file(file, text);
    }

    test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
};

std::string backslashed(std::string path) {
    std::string out;
    // Each backslash of a quoted Exec word is written four times in the file.
    for (char c : path) out += c == '/' ? std::string("\\\\\\\\") : std::string(1, c);
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(Migration, LaunchersOfTheFormerProgramInAnyWritingAreMovedAndRenamed) {
    struct Case {
        const char* name;
        std::string exec;
    };
    const Case cases[] = {
        {"as is", quoted(former_program())},
        {"backslashes", "\"" + backslashed(former_program().string()) + "\""},
        {"letter case", quoted(upper(former_program().string()))},
        {"trailing slash", quoted(former_program().string() + "/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(desktop());
        fs::remove_all(data_folder());
        make(desktop() / "Olvenar Host.desktop",
             launcher(c.exec + " --status", former_folder().string() + "/", former_program().string()));
        fs::permissions(desktop() / "Olvenar Host.desktop", fs::perms(0755));
        run();
        EXPECT_FALSE(fs::exists(desktop() / "Olvenar Host.desktop"));
        const fs::path renamed = desktop() / "Velmora Host.desktop";
        EXPECT_EQ(read_text_file(renamed), moved(current_program().parent_path().string(), current_program().string()));
        EXPECT_EQ(fs::status(renamed).permissions(), fs::perms(0755));
        EXPECT_EQ(read_text_file(marker()), kProductVersion);
    }
}

TEST_F(Migration, LeavesWhatIsNotTheFormerProgramAndKeepsForeignValues) {
    // Another program under the former launcher name keeps everything, its name too.
    const std::string other = launcher("/usr/bin/other", former_folder().string(), former_program().string());
    make(desktop() / "Olvenar Host.desktop", other);
    // An empty working folder stays empty and an icon of another file stays.
    make(desktop() / "Mine.desktop", launcher(quoted(former_program()) + " --status", "", "/usr/share/icons/h.png"));
    run();
    EXPECT_EQ(read_text_file(desktop() / "Olvenar Host.desktop"), other);
    EXPECT_FALSE(fs::exists(desktop() / "Velmora Host.desktop"));
    EXPECT_EQ(read_text_file(desktop() / "Mine.desktop"), moved("", "/usr/share/icons/h.png"));
}

TEST_F(Migration, AnExistingCurrentLauncherKeepsTheFormerName) {
    const std::string current = launcher(quoted(current_program()), "", "");
    make(applications() / "Velmora Host.desktop", current);
    make(applications() / "Olvenar Host.desktop", launcher(quoted(former_program()) + " --status", "", ""));
    run();
    EXPECT_EQ(read_text_file(applications() / "Velmora Host.desktop"), current);
    EXPECT_EQ(read_text_file(applications() / "Olvenar Host.desktop"), moved("", ""));
}

TEST_F(Migration, SearchesThreeLevelsBelowTheApplicationsAndNoLinks) {
    const std::string old = launcher(quoted(former_program()) + " --status", "", "");
    make(applications() / "Olvenar Host.desktop", old);
    make(applications() / "a" / "b" / "c" / "three.desktop", old);
    make(applications() / "a" / "b" / "c" / "d" / "four.desktop", old);
    // Below the Desktop only its own entries count.
    make(desktop() / "sub" / "below.desktop", old);
    // A linked folder, a linked launcher, one past the size limit and one without a stem.
    make(dir / "elsewhere" / "linked.desktop", old);
    fs::create_directory_symlink(dir / "elsewhere", applications() / "linked");
    fs::create_symlink(dir / "elsewhere" / "linked.desktop", applications() / "link.desktop");
    std::string padded = old + "#";
    padded += std::string(262145 - padded.size() - 1, 'x') + "\n";
    ASSERT_EQ(padded.size(), 262145U);
    make(applications() / "large.desktop", padded);
    make(applications() / ".desktop", old);
    make(applications() / "upper.DESKTOP", old);

    const auto found = collect_shortcut_files(applications(), kApplicationsDepth);
    EXPECT_EQ(found.size(), 3U);
    run();
    EXPECT_EQ(read_text_file(applications() / "Velmora Host.desktop"), moved("", ""));
    EXPECT_EQ(read_text_file(applications() / "a" / "b" / "c" / "three.desktop"), moved("", ""));
    EXPECT_EQ(read_text_file(applications() / "upper.DESKTOP"), moved("", ""));
    EXPECT_EQ(read_text_file(applications() / "a" / "b" / "c" / "d" / "four.desktop"), old);
    EXPECT_EQ(read_text_file(desktop() / "sub" / "below.desktop"), old);
    EXPECT_EQ(read_text_file(dir / "elsewhere" / "linked.desktop"), old);
    EXPECT_TRUE(fs::is_symlink(applications() / "link.desktop"));
    EXPECT_EQ(read_text_file(applications() / "large.desktop"), padded);
    EXPECT_EQ(read_text_file(applications() / ".desktop"), old);
}

TEST_F(Migration, ALinkedDesktopIsNotSearched) {
    const std::string old = launcher(quoted(former_program()), "", "");
    make(dir / "real-desktop" / "Olvenar Host.desktop", old);
    fs::remove(desktop());
    fs::create_directory_symlink(dir / "real-desktop", desktop());
    EXPECT_TRUE(collect_shortcut_files(desktop(), 0).empty());
    run();
    EXPECT_EQ(read_text_file(dir / "real-desktop" / "Olvenar Host.desktop"), old);
}

TEST_F(Migration, WithoutTheCurrentProgramNothingChangesAndNoMarker) {
    const std::string old = launcher(quoted(former_program()), "", "");
    make(desktop() / "Olvenar Host.desktop", old);
    for (const bool as_folder : {false, true}) {
        SCOPED_TRACE(as_folder ? "a folder in its place" : "missing");
        fs::remove_all(current_program());
        if (as_folder) fs::create_directory(current_program());
        run();
        EXPECT_EQ(read_text_file(desktop() / "Olvenar Host.desktop"), old);
        EXPECT_FALSE(fs::exists(desktop() / "Velmora Host.desktop"));
        EXPECT_FALSE(fs::exists(marker()));
    }
}

TEST_F(Migration, StartsOnlyForTheInstalledHostUnderCurrentNamesWithoutMarker) {
    using runtime::LaunchMode;
    const auto place = migration_place(LaunchMode::installed_host, os::kCurrentNames);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->data_folder, data_folder());
    EXPECT_EQ(place->marker, marker());
    for (const LaunchMode mode : {LaunchMode::viewer, LaunchMode::pellwin, LaunchMode::host})
        EXPECT_FALSE(migration_place(mode, os::kCurrentNames));
    EXPECT_FALSE(migration_place(LaunchMode::installed_host, os::kFormerNames));
    // Anything named like the marker counts: a folder, a dangling link.
    fs::create_directories(marker());
    EXPECT_FALSE(migration_place(LaunchMode::installed_host, os::kCurrentNames));
    fs::remove(marker());
    fs::create_symlink(dir / "nowhere", marker());
    EXPECT_FALSE(migration_place(LaunchMode::installed_host, os::kCurrentNames));
    paths::Roots no_data = paths::roots();
    no_data.local_app_data.clear();
    const paths::ScopedRoots without(no_data);
    EXPECT_FALSE(migration_place(LaunchMode::installed_host, os::kCurrentNames));
}

// A launcher keeps the arguments it gave the former program, which the current one does not
// know: started from the moved launcher, the program opens as usual (here, without a display, as
// far as its window) and does not refuse them.
TEST_F(Migration, AMovedLauncherWithAFormerArgumentOpensTheProgram) {
    fs::remove(current_program());
    fs::create_symlink(std::string(VELMORA_BINARY_DIR) + "/desktop/Velmora-Viewer", current_program());
    make(desktop() / "Olvenar Host.desktop", launcher(quoted(former_program()) + " --status", "", ""));
    run();
    const std::string text = read_text_file(desktop() / "Velmora Host.desktop");
    ASSERT_NE(text.find("\nExec=" + quoted(current_program()) + " --status\n"), std::string::npos) << text;

    const test::TempDir runtime;
    const auto opened = test::run_process({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                           "XDG_RUNTIME_DIR=" + runtime.path().string(), current_program().string(),
                                           "--status"});
    EXPECT_EQ(opened.exit_code, 1) << opened.err;
    EXPECT_NE(opened.err.find("needs a display to show its window on"), std::string::npos) << opened.err;
}

TEST(ShortcutPathKey, ComparesAsWindowsPathsAre) {
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"/opt/Velmora Host/", "\\opt\\velmora host"},
        {"C:\\Program Files\\X\\\\", "c:\\program files\\x"},
        {"/ÉCOLE/Ä", "\\école\\ä"},
        {"/a\xFF/b", "\\a\xEF\xBF\xBD\\b"},
        {"///", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(shortcut_path_key(c.path), c.key) << c.path;
    EXPECT_TRUE(same_shortcut_path("/opt/X/", "\\OPT\\x"));
    EXPECT_FALSE(same_shortcut_path("", ""));
    EXPECT_FALSE(same_shortcut_path("/opt/x", "/opt/y"));
}

}  // namespace
}  // namespace velmora::desktop::shortcuts
