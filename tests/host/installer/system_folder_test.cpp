// The System folder's programs placed from the setup's "System" folder (the build's host/system)
// and taken away again, with polkit's actions for the consoles the tools open as administrator,
// which the real pkexec and polkitd follow.

#include "host/installer/system_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/paths/paths.hpp"
#include "engine/tools/run_tool.hpp"
#include "host/system/desktop_programs.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "tests/platform/support/packagekit.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

class SystemFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the System folder's programs are root's";
        ::chmod(dir_.path().c_str(), 0755);
        // The setup's copy, as it places the build's folder beside the service.
        fs::create_directories(source_.parent_path());
        fs::create_directories(system_.parent_path().parent_path());  // /usr/lib, which the machine has
        fs::copy(std::string(VELMORA_BINARY_DIR) + "/host/system", source_, fs::copy_options::recursive);
    }
    static fs::perms mode(const fs::path& p) { return fs::status(p).permissions(); }

    test::TempDir dir_;
    fs::path source_ = dir_ / "Velmora Host" / "System";
    fs::path system_ = dir_ / "lib" / "velmora" / "system";
    fs::path actions_ = dir_ / "polkit-1" / "actions";
};

TEST_F(SystemFolder, TheProgramsArePlacedRootsAndReadableByAllAndGoWithTheHost) {
    {
        auto placed = place_system_programs(source_, system_, actions_);
        ASSERT_TRUE(placed) << placed.error().chain();
    }
    for (const std::string_view name : kSystemPrograms) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode(system_ / name), fs::perms(0755));
        EXPECT_EQ(test::read_text_file(system_ / name), test::read_text_file(source_ / name));
    }
    for (const fs::path& folder : {system_.parent_path(), system_, system_ / "WindowsPowerShell" / "v1.0"})
        EXPECT_EQ(mode(folder), fs::perms(0755)) << folder;
    // The consoles whose desktop program this machine has, and no other; the program that
    // serves them all is not itself placed.
    const auto installed = system_folder::installed_tool_consoles();
    for (const std::string_view console : system_folder::tool_consoles()) {
        const bool wanted = std::find(installed.begin(), installed.end(), console) != installed.end();
        EXPECT_EQ(fs::exists(system_ / console), wanted) << console;
    }
    EXPECT_FALSE(fs::exists(system_ / kToolConsoleProgram));
    // The elevated consoles' actions, for everyone to read, naming the programs as placed.
    const fs::path policy = actions_ / kElevatedConsolesPolicy;
    EXPECT_EQ(mode(policy), fs::perms(0644));
    EXPECT_EQ(test::read_text_file(policy), elevated_consoles_policy(system_));
    for (const ElevatedConsole& console : kElevatedConsoles)
        EXPECT_NE(test::read_text_file(policy).find(">" + (system_ / console.program).string() + "</annotate>"),
                  std::string::npos)
            << console.program;

    // Placed again over itself (a console whose program has gone since is taken away), with the
    // boot-loader hook an administrator put beside the tools.
    const auto absent = [&](std::string_view console) {
        return std::find(installed.begin(), installed.end(), console) == installed.end();
    };
    for (const std::string_view console : system_folder::tool_consoles()) {
        if (absent(console)) test::write_text_file(system_ / console, "stale");
    }
    test::write_text_file(system_ / "boot-hook", "#!/bin/sh\n");
    {
        auto placed = place_system_programs(source_, system_, actions_);
        ASSERT_TRUE(placed) << placed.error().chain();
    }
    for (const std::string_view console : system_folder::tool_consoles()) {
        if (absent(console)) {
            EXPECT_FALSE(fs::exists(system_ / console)) << console;
        }
    }

    // polkit's own definitions keep its folder.
    test::write_text_file(actions_ / "org.freedesktop.policykit.policy", "");
    ASSERT_TRUE(remove_system_programs(system_, actions_));
    EXPECT_FALSE(fs::exists(policy));
    EXPECT_TRUE(fs::exists(actions_ / "org.freedesktop.policykit.policy"));
    fs::remove(actions_ / "org.freedesktop.policykit.policy");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(system_.parent_path()))
        left.push_back(fs::relative(e.path(), system_.parent_path()).string());
    EXPECT_EQ(left, std::vector<std::string>({"system", "system/boot-hook"}));
    fs::remove(system_ / "boot-hook");
    ASSERT_TRUE(remove_system_programs(system_, actions_));
    EXPECT_FALSE(fs::exists(system_.parent_path()));
    // Folders made for our actions alone go with them.
    EXPECT_FALSE(fs::exists(actions_.parent_path()));
    EXPECT_TRUE(remove_system_programs(system_, actions_)) << "nothing left to remove";
}

TEST_F(SystemFolder, AMissingOrOpenSourceIsRefusedBeforeAnythingIsPlaced) {
    fs::remove(source_ / "msiexec.exe");
    auto missing = place_system_programs(source_, system_, actions_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The System folder's program " + (source_ / "msiexec.exe").string() + " is missing");
    EXPECT_FALSE(fs::exists(system_));

    fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/host/system/msiexec.exe", source_ / "msiexec.exe");
    fs::permissions(source_ / "cmd.exe", fs::perms::others_write, fs::perm_options::add);
    auto open = place_system_programs(source_, system_, actions_);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "The System folder's program " + (source_ / "cmd.exe").string() +
                                          " cannot be installed");
    EXPECT_FALSE(fs::exists(system_));
    EXPECT_FALSE(fs::exists(actions_));
}

// The real pkexec and polkitd on a private system bus, polkitd reading the machine's actions
// with the installed ones beside them, and a rule of the test's own standing for an
// administrator's answer to the prompt: it allows the account `nobody` our actions and
// /bin/sh, and refuses it everything else. nobody's tools started as administrator through
// tools::launch, as the Host's session worker starts them: the installed Command Prompt and
// PowerShell run as root on the person's display (their DISPLAY and XAUTHORITY), while a program
// without such an action loses it, and a refusal is told. pkexec finds the system bus at its
// fixed place, so nobody's launches run in a mount namespace where that place is the private
// bus's folder.
TEST_F(SystemFolder, TheElevatedConsolesAloneOpenOnThePersonsDisplay) {
    if (!fs::exists("/usr/bin/pkexec") || !fs::exists(testing::kPolkit))
        GTEST_SKIP() << "needs pkexec and polkitd (the Debian packages pkexec and polkitd)";
    {
        auto placed = place_system_programs(source_, system_, actions_);
        ASSERT_TRUE(placed) << placed.error().chain();
    }
    for (const auto& e : fs::directory_iterator("/usr/share/polkit-1/actions"))
        fs::copy_file(e.path(), actions_ / e.path().filename(), fs::copy_options::skip_existing);
    const fs::path rules = dir_ / "rules";
    fs::create_directories(rules);
    test::write_text_file(rules / "50-answer.rules",
                          "polkit.addRule(function(action, subject) {\n"
                          "    if (subject.user != \"nobody\") return polkit.Result.NOT_HANDLED;\n"
                          "    if (action.id.indexOf(\"com.velmora.host.\") == 0) return polkit.Result.YES;\n"
                          "    if (action.lookup(\"program\") == \"/bin/sh\") return polkit.Result.YES;\n"
                          "    return polkit.Result.NO;\n"
                          "});\n");
    const fs::path bus_dir = dir_ / "bus";
    fs::create_directories(bus_dir);
    const fs::path socket = bus_dir / "system_bus_socket";
    const std::string address = "unix:path=" + socket.string();
    auto bus = testing::start_dbus(bus_dir, "system", socket);
    ASSERT_TRUE(bus) << bus.error().chain();
    const testing::PrivateMounts polkit_places{
        .binds = {{actions_.string(), "/usr/share/polkit-1/actions"}, {rules.string(), "/etc/polkit-1/rules.d"}},
        .hidden = {}};
    auto polkit = testing::start_polkit(bus_dir, address, &polkit_places);
    ASSERT_TRUE(polkit) << polkit.error().chain();

    // What each elevated program found: its environment and its account, written by it as root.
    const auto record = [&](const std::string& name) {
        const std::string file = (dir_ / name).string();
        return "/usr/bin/env > " + file + ".tmp && /usr/bin/id -u >> " + file + ".tmp && /bin/mv " + file + ".tmp " +
               file;
    };
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    const std::string authority = (home / ".Xauthority-person").string();
    struct Launch {
        fs::path program;
        std::string arguments;
    };
    const std::vector<Launch> launches = {
        {system_ / "cmd.exe", "/c " + record("cmd")},
        {system_ / "WindowsPowerShell" / "v1.0" / "powershell.exe", "-Command " + record("powershell")},
        {"/bin/sh", "-c \"" + record("sh") + "\""},
        {system_ / "rundll32.exe", "printui.dll,PrintUIEntry /k /n \"Office\""},
    };
    int answers[2];
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    const int code = test::run_in_child([&] {
        ::close(answers[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/dbus", 0755) != 0 ||
            ::mount(bus_dir.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr) != 0)
            return 2;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        // The person's session: their display and its authority, their home, a shell pkexec
        // would refuse.
        ::setenv("DISPLAY", ":97", 1);
        ::setenv("XAUTHORITY", authority.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("SHELL", "/usr/sbin/nologin", 1);
        std::string out;
        for (const Launch& l : launches) {
            auto r = tools::launch(l.program, l.arguments, true);
            out += (r ? json::to_text(*r) : "error " + r.error().message()) + "\n";
        }
        return ::write(answers[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4;
    });
    ::close(answers[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(answers[0]);
    ASSERT_EQ(code, 0) << "2: no namespace of its own, 3: not nobody, 4: no answers";
    EXPECT_EQ(out, "{\"started\":true}\n{\"started\":true}\n{\"started\":true}\n"
                   "error Windows could not start the tool: the administrator prompt ended with exit 127\n")
        << polkit->output();
    const auto found = [&](const std::string& name) {
        EXPECT_TRUE(test::eventually(std::chrono::seconds(20), [&] { return fs::exists(dir_ / name); })) << name;
        return "\n" + test::read_text_file(dir_ / name);
    };
    for (const char* console : {"cmd", "powershell"}) {
        const std::string seen = found(console);
        EXPECT_NE(seen.find("\nDISPLAY=:97\n"), std::string::npos) << console << seen;
        EXPECT_NE(seen.find("\nXAUTHORITY=" + authority + "\n"), std::string::npos) << console << seen;
        EXPECT_TRUE(seen.ends_with("\n0\n")) << console << seen;
        EXPECT_NE(seen.find("\nPKEXEC_UID=65534\n"), std::string::npos) << console << seen;
    }
    const std::string shell = found("sh");
    EXPECT_EQ(shell.find("\nDISPLAY="), std::string::npos) << shell;
    EXPECT_EQ(shell.find("\nXAUTHORITY="), std::string::npos) << shell;
    EXPECT_TRUE(shell.ends_with("\n0\n")) << shell;
}

}  // namespace
}  // namespace velmora::installer
