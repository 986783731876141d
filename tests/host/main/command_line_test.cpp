#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/embedded/config.hpp"
#include "host/main/command_line.hpp"
#include "platform/journal/file_event_log.hpp"
#include "support/process.hpp"

namespace velmora::main {
namespace {

struct Row {
    std::vector<std::string_view> args;
    std::optional<Role> role;  // none: refused with the usage text
    std::string value;
};

TEST(HostCommandLine, EachFormTakesExactlyItsArguments) {
    const Row rows[] = {
        {{"--service"}, Role::Service, ""},
        {{"--maintenance-service"}, Role::MaintenanceService, ""},
        {{"--restore-wallpaper"}, Role::RestoreWallpaper, ""},
        {{"--adopt-legacy"}, Role::AdoptLegacy, ""},
        {{"--adopt-legacy", "--from-maintenance"}, Role::AdoptLegacyFromMaintenance, ""},
        {{"--worker", "pipe-1"}, Role::Worker, "pipe-1"},
        {{"--stage-enrollment-file", "C:\\a b\\enrol.json"}, Role::StageEnrollmentFile, "C:\\a b\\enrol.json"},
        {{"--command-runner", ""}, Role::CommandRunner, ""},
        // Refused: nothing, unknown, wrong case, an attached value, a missing or extra argument.
        {{}, std::nullopt, ""},
        {{"--bogus"}, std::nullopt, ""},
        {{"--Service"}, std::nullopt, ""},
        {{"service"}, std::nullopt, ""},
        {{"--worker"}, std::nullopt, ""},
        {{"--service", "extra"}, std::nullopt, ""},
        {{"--adopt-legacy", "--from-somewhere"}, std::nullopt, ""},
        {{"--worker", "pipe-1", "extra"}, std::nullopt, ""},
        {{"--Worker", "pipe-1"}, std::nullopt, ""},
        {{"--service=x"}, std::nullopt, ""},
        {{"--help"}, std::nullopt, ""},
        {{"-h"}, std::nullopt, ""},
        {{"--help", "--service"}, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        std::string shown;
        for (auto a : row.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const auto got = parse_command_line(row.args);
        if (!row.role) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), kUsageFailure);
            continue;
        }
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(got->role, *row.role);
        EXPECT_EQ(got->value, row.value);
    }
}

TEST(HostCommandLine, SwitchNamesReadBackAsTheirRoles) {
    for (Role role : {Role::Service, Role::Embedded, Role::PurgeState, Role::StopService, Role::PrepareInstall,
                      Role::AdoptLegacy, Role::RestoreWallpaper}) {
        const std::string_view args[] = {switch_name(role)};
        const auto got = parse_command_line(args);
        ASSERT_TRUE(got) << switch_name(role);
        EXPECT_EQ(got->role, role);
    }
}

TEST(HostProgram, RefusesAnUnknownSwitchAndSaysWhatANamedRoleLacks) {
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service";
    // Any command line that is none of the forms ends with the one usage failure and exit 1,
    // before anything else: --help is none of them either.
    EXPECT_EQ(kUsageFailure, "Use the Velmora Host installer and its Start menu shortcut");
    const std::vector<std::string> refused_lines[] = {
        {},
        {"--service", "--help"},
        {"--service", "extra"},
        {"--worker"},
        {"--Worker", "pipe-1"},
        {"--service=x"},
        {"--bogus"},
        {"--help"},
        {"-h"},
        {"--adopt-legacy", "--from-maintenance", "extra"},
    };
    for (const std::vector<std::string>& line : refused_lines) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), line.begin(), line.end());
        std::string shown;
        for (const auto& a : line) shown += a + " ";
        const auto refused = test::run_process(argv);
        EXPECT_EQ(refused.exit_code, 1) << shown;
        EXPECT_EQ(refused.err, "Error: Use the Velmora Host installer and its Start menu shortcut\n") << shown;
        EXPECT_EQ(refused.out, "") << shown;
    }

    // The service form outside a service manager says so, as the dispatcher's call fails.
    const auto service = test::run_process({"env", "-u", "NOTIFY_SOCKET", program, "--service"});
    EXPECT_EQ(service.exit_code, 1);
    EXPECT_NE(service.err.find("The service process could not connect to the service controller"), std::string::npos)
        << service.err;
}

TEST(HostProgram, TheEmbeddedFormEndsWithTheErrorOfARefusedConfigurationAndNoNotice) {
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service";
    velmora::test::TempDir dir;
    const std::string key = "SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSQ==";
    struct Case {
        std::string line;
        std::string err;
    };
    const std::vector<Case> cases = {
        {R"({"server":"https://relay.example","tenantId":"","issuerKey":")" + key + R"(","store":")" +
             (dir / "store").string() + "\"}\n",
         "Error: Invalid tenant\n"},
        {std::string(embedded::kMaxConfigBytes + 1, ' '), "Error: Embedded configuration is too large\n"},
    };
    for (const Case& c : cases) {
        const auto refused = test::run_process({program, "--embedded"}, c.line);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, c.err);
        EXPECT_EQ(refused.out, "");
    }
}

TEST(HostCommandLine, ASetupFailureIsLoggedOnceWithItsCausesAndPassedOn) {
    velmora::test::TempDir dir;
    platform::FileEventLog log(dir / "events.log");
    EXPECT_TRUE(report_setup_failure("installing the service", Status{}, log));
    EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));

    const Status failed = fail("The installer failed", Error("A different service already uses the Host service's name"));
    const Status passed = report_setup_failure("installing the service", failed, log);
    EXPECT_EQ(passed, failed);
    const std::string events = velmora::test::read_text_file(dir / "events.log");
    const std::string text = "Velmora Host setup, installing the service: The installer failed: A different service "
                             "already uses the Host service's name";
    EXPECT_NE(events.find(text), std::string::npos);
    EXPECT_EQ(events.find(text), events.rfind(text));
}

}  // namespace
}  // namespace velmora::main
