// Where each management request runs, and what the dispatchers refuse before
// anything runs.

#include "host/manage/dispatch.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/paths/paths.hpp"
#include "support/process.hpp"

namespace velmora::manage {
namespace {

TEST(ManageDispatch, PlacementOfEveryOperation) {
    struct Row {
        Operation request;
        std::uint8_t want;
    };
    const std::vector<Row> rows{
        {op::ProcessList{}, kInService},
        {op::ProcessEnd{9, "a"}, kInService},
        {op::ServiceList{}, kInService},
        {op::ServiceControl{"s", ServiceAction::stop}, kInService},
        {op::AppList{}, kInService},
        {op::AppUninstall{"m64:x"}, kInService},
        {op::AppUninstall{"m32:x"}, kInService},
        {op::AppUninstall{"u:x"}, kInUserWorker},
        {op::AppUninstall{"u"}, kInService},
        {op::PrinterList{}, kInService},
        {op::PrinterTestPage{"P"}, kInService},
        {op::PrinterTestPage{"\\\\srv\\P"}, kInUserWorker},
        {op::PrinterTestPage{"\\"}, kInService},
        {op::PrinterClearQueue{"\\\\srv\\P"}, kInService},
        {op::PrinterSetDefault{"P"}, kInUserWorker},
        {op::SpoolerRestart{}, kInService},
        {op::RegistryList{"HKLM", 0}, kInService},
        {op::RegistryRead{"HKLM", ""}, kInService},
        {op::RegistrySet{"HKLM\\A", "", Sz{}}, kInService},
        {op::RegistryDeleteValue{"HKLM", ""}, kInService},
        {op::RegistryCreateKey{"HKLM\\A\\B"}, kInService},
        {op::RegistryDeleteKey{"HKLM\\A\\B"}, kInService},
        // An edit of HKCU is the signed-in user's, in that user's own folders; its reads and
        // listings, and every other root, stay with the service.
        {op::RegistrySet{"HKCU\\A", "", Sz{}}, kInUserWorker},
        {op::RegistryDeleteValue{"hkcu\\A", ""}, kInUserWorker},
        {op::RegistryCreateKey{"HKEY_CURRENT_USER\\A\\B"}, kInUserWorker},
        {op::RegistryDeleteKey{"HKCU\\A\\B"}, kInUserWorker},
        {op::RegistryList{"HKCU", 0}, kInService},
        {op::RegistryRead{"HKCU\\A", ""}, kInService},
        {op::RegistrySet{"HKU\\S-1-5-18\\A", "", Sz{}}, kInService},
        {op::RegistryCreateKey{"not a path"}, kInService},
        {op::CleanupScan{}, kInBoth},
        {op::CleanupRun{CleanupTarget::windows_temp}, kInService},
        {op::CleanupRun{CleanupTarget::user_temp}, kInUserWorker},
        {op::CleanupRun{CleanupTarget::recycle_bin}, kInUserWorker},
        {op::CleanupRun{CleanupTarget::update_cache}, kInService},
        {op::EventList{EventLogName::system, 1, 0}, kInService},
        {op::CommandStart{}, kInService},
        {op::CommandOutput{"r", 0}, kInService},
        {op::CommandCancel{"r"}, kInService},
    };
    std::vector<bool> seen(kOperationNames.size(), false);
    for (const Row& row : rows) {
        EXPECT_EQ(request_context(Request{row.request}), row.want) << kOperationNames[row.request.index()];
        seen[row.request.index()] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kOperationNames[i];
}

std::string answer(const Result<json::Value>& r) { return r ? json::to_text(*r) : r.error().message(); }

// The order of the service's checks: LocalSystem, then the arguments, then the place.
TEST(ManageDispatch, TheServiceChecksInOrder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service dispatcher runs as root";
    ManageState state(0);
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::ProcessEnd{4, ""}})), "This process cannot be ended");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::PrinterSetDefault{"P"}})),
              "This operation runs as the signed-in user");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::AppUninstall{"u:x"}})),
              "This operation runs as the signed-in user");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::CleanupRun{CleanupTarget::user_temp}})),
              "This operation runs as the signed-in user");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::PrinterTestPage{"\\\\srv\\P"}})),
              "This operation runs as the signed-in user");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::RegistryCreateKey{"HKCU\\Software\\T"}})),
              "This operation runs as the signed-in user");
    EXPECT_EQ(answer(dispatch_service_request(
                  state, Request{op::ProcessEnd{static_cast<std::uint32_t>(::getpid()), "velmora_host_tests"}})),
              "This is the Velmora service; end the session instead");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::CommandOutput{"7", 0}})), "Unknown command run");
    // The machine's journal, however empty; each log and count is its own list.
    auto events = dispatch_service_request(state, Request{op::EventList{EventLogName::system, 5, 0}});
    ASSERT_TRUE(events) << events.error().chain();
    EXPECT_TRUE(state.lists.contains("events:System:5"));

    test::TempDir dir;
    paths::ScopedRoots roots(dir.path());
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::RegistryCreateKey{"HKLM\\SOFTWARE\\T"}})),
              R"({"created":true})");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::RegistrySet{"HKLM\\SOFTWARE\\T", "n", Dword{7}}})),
              R"({"written":true})");
    EXPECT_EQ(answer(dispatch_service_request(state, Request{op::RegistryList{"hklm\\SOFTWARE\\T", 0}})),
              R"({"items":[{"data":7,"kind":"value","name":"n","size":4,"truncated":false,"type":"REG_DWORD"}],)"
              R"("next":null,"offset":0,"total":1})");
    EXPECT_TRUE(state.lists.contains("registry:HKLM\\SOFTWARE\\T"));
}

// Not LocalSystem comes first of all; a worker running as LocalSystem runs nothing.
TEST(ManageDispatch, AccountsAreCheckedFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
    ManageState state(0);
    EXPECT_EQ(answer(dispatch_user_request(Request{op::PrinterSetDefault{"P"}})),
              "Only the signed-in user's worker runs this");
    EXPECT_EQ(answer(dispatch_user_request(Request{op::ProcessEnd{4, ""}})), "This process cannot be ended");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ManageState s(0);
        const bool ok =
            answer(dispatch_service_request(s, Request{op::ProcessEnd{4, ""}})) ==
                "This operation requires the installed LocalSystem service" &&
            answer(dispatch_user_request(Request{op::CleanupRun{CleanupTarget::windows_temp}})) ==
                "Unsupported user operation" &&
            answer(dispatch_user_request(Request{op::AppUninstall{"m64:x"}})) == "Machine apps are removed by the service" &&
            answer(dispatch_user_request(Request{op::ProcessList{}})) == "Unsupported user operation";
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The user's worker edits its own account's HKCU, and nothing else of the registry.
TEST(ManageDispatch, TheWorkerEditsItsOwnAccountsHkcu) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const int code = test::run_in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        if (answer(dispatch_user_request(Request{op::RegistryCreateKey{"HKCU\\Software\\Mine"}})) !=
            R"({"created":true})")
            return 3;
        if (answer(dispatch_user_request(Request{op::RegistrySet{"HKCU\\Software\\Mine", "n", Dword{7}}})) !=
            R"({"written":true})")
            return 4;
        if (answer(dispatch_user_request(Request{op::RegistryCreateKey{"HKLM\\SOFTWARE\\Mine"}})) !=
            "Unsupported user operation")
            return 5;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // The hive the service reads as HKU\<SID> of that account.
    const std::filesystem::path hive = home / ".local/share/velmora/registry";
    struct stat st {};
    ASSERT_EQ(::lstat(hive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(ManageDispatch, CleanupRunResult) {
    EXPECT_EQ(json::to_text(cleanup_run_result({3, 4096, 1, true}, CleanupTarget::recycle_bin)),
              R"({"bytes":4096,"files":3,"partial":true,"skipped":1,"target":"recycleBin"})");
}

}  // namespace
}  // namespace velmora::manage
