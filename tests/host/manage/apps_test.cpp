// Installed apps on registry fixtures: the list with its filters, ids and order, the
// uninstaller chooser, and removals that refuse before anything runs or run the fixture.

#include "host/manage/apps.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "engine/core/fd.hpp"
#include "engine/paths/paths.hpp"
#include "host/manage/registry.hpp"
#include "platform/os/account.hpp"
#include "support/process.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string dword(std::uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out;
}

class Apps : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }
    // Drive C: is the folder "C" of the test.
    ProgramPlace place() const {
        return [root = dir_ / "C"](std::string_view windows) -> std::optional<fs::path> {
            if (windows.size() < 3 || (windows[0] != 'C' && windows[0] != 'c')) return std::nullopt;
            std::string rest(windows.substr(3));
            std::replace(rest.begin(), rest.end(), '\\', '/');
            return root / rest;
        };
    }
    fs::path program(const std::string& windows_path, const std::string& body = "exit 0") {
        std::string rest = windows_path.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        const fs::path path = dir_ / "C" / rest;
        fs::create_directories(path.parent_path());
        for (fs::path p = path.parent_path(); p != dir_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        test::write_text_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // One uninstall entry: values are texts, or numbers written as REG_DWORD.
    void entry(registry::Predefined root, const std::string& subkey, std::uint32_t view,
               const std::vector<std::pair<std::string, std::string>>& texts,
               const std::vector<std::pair<std::string, std::uint32_t>>& numbers = {}) {
        registry::Key key;
        std::uint32_t made = 0;
        ASSERT_EQ(store_.create_key(registry::Store::predefined(root), subkey,
                                    registry::kRead | registry::kSetValue | view, key, made),
                  registry::kSuccess);
        for (const auto& [name, text] : texts)
            ASSERT_EQ(store_.set_value(key, name, registry::kRegSz, registry_text_bytes(text)), registry::kSuccess);
        for (const auto& [name, n] : numbers)
            ASSERT_EQ(store_.set_value(key, name, registry::kRegDword, dword(n)), registry::kSuccess);
    }
    void machine(const std::string& name, std::uint32_t view, const std::vector<std::pair<std::string, std::string>>& t,
                 const std::vector<std::pair<std::string, std::uint32_t>>& n = {}) {
        entry(registry::Predefined::local_machine, std::string(kUninstallKey) + "\\" + name, view, t, n);
    }
    std::string chosen(const UninstallEntry& e, const std::string& key = "Key") {
        auto c = choose_uninstaller(e, key, place());
        if (!c) return "none";
        if (const auto* msi = std::get_if<MsiProduct>(&*c)) return "msi " + msi->code;
        const auto& p = std::get<UninstallProgram>(*c);
        return "program " + fs::relative(p.program, dir_ / "C").string() + " [" + p.arguments + "]";
    }

    test::TempDir dir_;
    paths::ScopedRoots roots_{dir_.path()};
    registry::Store store_;
};

TEST_F(Apps, TheChooserRunsOnlyUnattendedProgramsItCanFind) {
    program("C:\\Apps\\App\\uninst.exe");
    program("C:\\Apps\\My.exe");
    program("C:\\Apps\\My.exe Files\\x.exe");
    program("C:\\Apps\\App\\script.bat");
    const std::string code = "{12345678-ABCD-ef01-2345-6789abcdef01}";
    const std::string upper = "{12345678-ABCD-EF01-2345-6789ABCDEF01}";
    struct Case {
        UninstallEntry entry;
        std::string key;
        std::string want;
    };
    const std::vector<Case> cases{
        {{std::nullopt, "MsiExec.exe /X" + code, true}, code, "msi " + upper},
        {{std::nullopt, "msiexec /x " + code + " /qb", false}, "NotACode", "msi " + upper},
        {{std::nullopt, "msiexec /x {1234} " + code, false}, "NotACode", "none"},
        {{"\"C:\\Apps\\App\\uninst.exe\" /SILENT", "\"C:\\Apps\\App\\uninst.exe\"", false}, "K",
         "program Apps/App/uninst.exe [/SILENT]"},
        {{"\"C:\\Windows\\System32\\cmd.exe\" /c del", std::nullopt, false}, "K", "none"},
        {{"\"C:\\Apps\\App\\script.bat\" /S", "\"C:\\Apps\\App\\uninst.exe\"", false}, "K",
         "program Apps/App/uninst.exe []"},
        {{"\"C:\\Apps\\App\\missing.exe\" /S", std::nullopt, false}, "K", "none"},
        {{std::nullopt, "\"C:\\Apps\\App\\uninst.exe\" /S", false}, "K", "none"},
        {{std::nullopt, "C:\\Apps\\App\\uninst.exe", false}, "K", "program Apps/App/uninst.exe []"},
        // The unquoted text before a blank is never run when the whole text names a program.
        {{std::nullopt, "C:\\Apps\\My.exe Files\\x.exe", false}, "K", "none"},
        {{"C:\\Apps\\My.exe Files\\x.exe /S", std::nullopt, false}, "K", "none"},
        {{std::nullopt, "\"C:\\Apps\\App\\..\\App\\uninst.exe\"", false}, "K", "none"},
        {{std::nullopt, "\\\\server\\share\\uninst.exe", false}, "K", "none"},
        {{std::nullopt, "%ProgramFiles%\\App\\uninst.exe", false}, "K", "none"},
        {{"  ", std::nullopt, false}, "K", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(chosen(c.entry, c.key), c.want) << c.entry.uninstall.value_or(c.entry.quiet.value_or(""));

    EXPECT_EQ(normalize_product_code(" " + code + " "), upper);
    EXPECT_FALSE(normalize_product_code("{12345678-ABCD-EF01-2345-6789ABCDEF0}"));
    EXPECT_FALSE(normalize_product_code("{12345678-ABCD-EF01-2345-6789ABCDEF0G}"));
    EXPECT_EQ(find_product_code("x " + code + " y"), upper);
}

TEST_F(Apps, ListedOnceSortedAndFiltered) {
    program("C:\\Apps\\App\\uninst.exe");
    const std::string code = "{12345678-abcd-ef01-2345-6789abcdef01}";
    machine("Beta", registry::kWow64_64Key,
            {{"DisplayName", "beta"}, {"DisplayVersion", "1.2"}, {"Publisher", "B Ltd"}, {"InstallDate", "20240229"},
             {"UninstallString", "C:\\Apps\\App\\uninst.exe"}},
            {{"EstimatedSize", 2048}});
    machine("Beta", registry::kWow64_32Key, {{"DisplayName", "beta"}});
    machine(code, registry::kWow64_32Key, {{"DisplayName", "Alpha"}, {"InstallDate", "2024-02-29"}},
            {{"WindowsInstaller", 1}});
    machine("Hidden1", registry::kWow64_64Key, {{"DisplayName", "h1"}}, {{"SystemComponent", 1}});
    machine("Hidden2", registry::kWow64_64Key, {{"DisplayName", "h2"}, {"ParentKeyName", "Beta"}});
    machine("Hidden3", registry::kWow64_64Key, {{"DisplayName", "h3"}, {"ReleaseType", "Security Update"}});
    machine("Hidden4", registry::kWow64_64Key, {{"DisplayName", "h4"}, {"ReleaseType", "Hotfix"}});
    machine("Shown", registry::kWow64_64Key, {{"DisplayName", "hotfix shown"}, {"ReleaseType", "hotfix"}});
    machine("NoName", registry::kWow64_64Key, {{"Publisher", "x"}});
    const std::string sid = os::account_sid(::getuid());
    entry(registry::Predefined::users, sid + "\\" + std::string(kUninstallKey) + "\\Beta", 0,
          {{"DisplayName", "beta"}, {"QuietUninstallString", "\"C:\\Apps\\App\\uninst.exe\" /S"}});

    ManageState state(0);
    auto page = list_apps(store_, state, "apps", 0, sid, place());
    ASSERT_TRUE(page) << page.error().chain();
    std::string rows;
    for (const json::Value& row : *page->find("items")->as_array()) rows += json::to_text(row) + "\n";
    EXPECT_EQ(rows,
              R"({"id":"m32:)" + code + R"(","installDate":null,"name":"Alpha","publisher":null,"scope":"machine","size":null,"uninstall":"msi","version":null})" "\n"
              R"({"id":"m64:Beta","installDate":"20240229","name":"beta","publisher":"B Ltd","scope":"machine","size":2097152,"uninstall":"program","version":"1.2"})" "\n"
              R"({"id":"u:Beta","installDate":null,"name":"beta","publisher":null,"scope":"user","size":null,"uninstall":"quiet","version":null})" "\n"
              R"({"id":"m64:Shown","installDate":null,"name":"hotfix shown","publisher":null,"scope":"machine","size":null,"uninstall":"none","version":null})" "\n");
    // Without the user's SID only the machine's entries.
    ManageState other(0);
    auto machine_only = list_apps(store_, other, "apps", 0, std::nullopt, place());
    EXPECT_EQ(json::to_text(*machine_only->find("total")), "3");
}

// The list reads each hive once, however many entries it lists: the user's hive, which its
// account may make as large and as full as it likes, and the machine's for both views.
TEST_F(Apps, AListingReadsEachHiveOnce) {
    const std::string sid = os::account_sid(::getuid());
    for (int i = 0; i < 40; ++i) {
        entry(registry::Predefined::users, sid + "\\" + std::string(kUninstallKey) + "\\App" + std::to_string(i), 0,
              {{"DisplayName", "app " + std::to_string(i)}});
    }
    for (const std::uint32_t view : {registry::kWow64_64Key, registry::kWow64_32Key})
        for (int i = 0; i < 5; ++i) machine("Tool" + std::to_string(i), view, {{"DisplayName", "tool " + std::to_string(i)}});
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::map<std::string, int> folders{{"local-app-data", 0}, {"system-config", 0}};
    for (auto& [folder, wd] : folders) {
        // Closes too: the kernel folds an event into the one before it when they are alike.
        wd = ::inotify_add_watch(watch.get(), (dir_ / folder).c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
        ASSERT_GE(wd, 0) << folder;
    }

    ManageState state(0);
    auto page = list_apps(store_, state, "apps", 0, sid, place());
    ASSERT_TRUE(page) << page.error().chain();
    EXPECT_EQ(json::to_text(*page->find("total")), "45");
    std::map<std::string, int> opens;  // by folder
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0 && std::string_view(e->name) == "registry" && (e->mask & IN_OPEN) != 0)
                for (const auto& [folder, wd] : folders) opens[folder] += wd == e->wd;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    EXPECT_EQ(opens, (std::map<std::string, int>{{"local-app-data", 1}, {"system-config", 1}}));
}

TEST_F(Apps, RemovalRefusesBeforeAnythingRunsAndAnswersTheExitCode) {
    VELMORA_REQUIRE_JOBS();
    if (::geteuid() != 0) GTEST_SKIP() << "the uninstaller's files must belong to root";
    const fs::path ran = dir_ / "ran";
    program("C:\\Apps\\Good\\uninst.exe", "touch " + ran.string() + "\nexit 0");
    machine("Good", registry::kWow64_64Key, {{"DisplayName", "Good"}, {"UninstallString", "C:\\Apps\\Good\\uninst.exe"}});
    const fs::path open_folder = program("C:\\Apps\\Open\\uninst.exe", "touch " + ran.string()).parent_path();
    ASSERT_EQ(::chown(open_folder.c_str(), 0, 65534), 0);
    ::chmod(open_folder.c_str(), 0775);
    machine("Open", registry::kWow64_64Key, {{"DisplayName", "Open"}, {"UninstallString", "C:\\Apps\\Open\\uninst.exe"}});
    const fs::path other = program("C:\\Apps\\Theirs\\uninst.exe", "touch " + ran.string());
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    machine("Theirs", registry::kWow64_64Key,
            {{"DisplayName", "Theirs"}, {"UninstallString", "C:\\Apps\\Theirs\\uninst.exe"}});
    const fs::path shared_parent = program("C:\\Shared\\Inner\\uninst.exe", "touch " + ran.string()).parent_path().parent_path();
    ::chmod(shared_parent.c_str(), 0777);
    machine("Below", registry::kWow64_64Key,
            {{"DisplayName", "Below"}, {"UninstallString", "C:\\Shared\\Inner\\uninst.exe"}});
    program("C:\\Apps\\Slow\\uninst.exe", "sleep 1000");
    machine("Slow", registry::kWow64_64Key, {{"DisplayName", "Slow"}, {"UninstallString", "C:\\Apps\\Slow\\uninst.exe"}});

    const std::vector<std::pair<std::string, std::string>> refusals{
        {"m64:Open", open_folder.string() + " can be changed by group 65534, not only by administrators"},
        {"m64:Theirs", other.string() + " is owned by another account"},
        {"m64:Below", shared_parent.string() + " can be changed by everyone, not only by administrators"},
    };
    for (const auto& [id, message] : refusals) {
        auto refused = uninstall_app(store_, id, place());
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().message(), message);
    }
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(uninstall_app(store_, "m64:Gone", place()).error().message(), "That app is no longer installed");
    EXPECT_EQ(uninstall_app(store_, "u:Good", place()).error().message(), "Per-user apps are removed as the signed-in user");

    auto done = uninstall_app(store_, "m64:Good", place());
    ASSERT_TRUE(done) << done.error().chain();
    // Linux exit statuses stop at 255; the answers to 3010 and 1641 are uninstaller_answer's table.
    EXPECT_EQ(json::to_text(*done), R"({"exitCode":0,"restartRequired":false,"success":true})");
    EXPECT_TRUE(fs::exists(ran));

    auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto slow = uninstall_app(store_, "m64:Slow", place(), [t] { return *t += 300s; });
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(),
              "The uninstaller did not finish within 15 minutes (it may be waiting for input nobody can see) and was stopped");
}

}  // namespace
}  // namespace velmora::manage
