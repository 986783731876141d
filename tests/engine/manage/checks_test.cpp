// The argument rules of management requests, one boundary table per rule,
// and the readers of registry paths and app ids.

#include "engine/manage/checks.hpp"

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace velmora::manage {
namespace {

using testing_support::repeat;

const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

std::string outcome(const Operation& o) {
    Status s = validate_request(Request{o});
    return s ? "ok" : s.error().message();
}

struct Row {
    std::string label;
    Operation request;
    std::string want;
};

void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(outcome(row.request), row.want) << row.label;
}

TEST(ManageChecks, Processes) {
    run({
        {"pid 4", op::ProcessEnd{4, "System"}, "This process cannot be ended"},
        {"pid 0, empty name", op::ProcessEnd{0, ""}, "This process cannot be ended"},
        {"pid 5, empty name", op::ProcessEnd{5, ""}, "Invalid name"},
        {"260 characters", op::ProcessEnd{5, repeat("é", 260)}, "ok"},
        {"261 characters", op::ProcessEnd{5, repeat("a", 261)}, "Invalid name"},
        {"control", op::ProcessEnd{5, "a\x7f"}, "Invalid name"},
        {"C1 control", op::ProcessEnd{5, "a\xC2\x9F"}, "Invalid name"},
    });
}

TEST(ManageChecks, ServicesAndPrinters) {
    run({
        {"slash", op::ServiceControl{"a/b", ServiceAction::stop}, "Invalid service name"},
        {"backslash", op::ServiceControl{"a\\b", ServiceAction::stop}, "Invalid service name"},
        {"256", op::ServiceControl{repeat("s", 256), ServiceAction::stop}, "ok"},
        {"257", op::ServiceControl{repeat("s", 257), ServiceAction::stop}, "Invalid service name"},
        {"empty", op::ServiceControl{"", ServiceAction::stop}, "Invalid service name"},
        {"empty printer", op::PrinterTestPage{""}, "Invalid name"},
        {"comma", op::PrinterClearQueue{"a,b"}, "Invalid printer name"},
        {"quote", op::PrinterSetDefault{"a\"b"}, "Invalid printer name"},
        {"connection", op::PrinterTestPage{"\\\\srv\\P"}, "ok"},
        {"261 printer", op::PrinterTestPage{repeat("p", 261)}, "Invalid name"},
    });
}

TEST(ManageChecks, RegistryPaths) {
    struct PathRow {
        std::string text;
        std::string want;  // "root:subkey|subkey" or the message
    };
    const std::string kRoots = "Registry paths start with HKLM, HKU, HKCR or HKCU";
    const std::vector<PathRow> rows{
        {"hkcu\\Software", "3:Software"},
        {"HKLM", "0:"},
        {"HKEY_USERS\\S-1-5-18\\X", "1:S-1-5-18|X"},
        {"HkEy_ClAsSeS_rOoT", "2:"},
        {"HKLM\\a/b", "0:a/b"},
        {"HKLM\\", "Invalid registry path"},
        {"HKLM\\a\\\\b", "Invalid registry path"},
        {"Software", kRoots},
        {"\\HKLM", kRoots},
        {"", kRoots},
        {"HKLM/Software", kRoots},
        {"HKLM\\a\tb", "Invalid registry path"},
        {"HKLM\\" + repeat("k", 255), "0:" + repeat("k", 255)},
        {"HKLM\\" + repeat("k", 256), "Invalid registry path"},
        {"HKLM\\" + repeat("k", 254) + kAstral, "Invalid registry path"},
        {"HKLM\\" + repeat("k", 253) + kAstral, "0:" + repeat("k", 253) + kAstral},
        // 1024 units in all: HKLM (4), then four "\\" + 254 units (1020).
        {"HKLM" + repeat("\\" + repeat("k", 254), 4), "ok"},
        {"HKLM" + repeat("\\" + repeat("k", 254), 4) + "k", "Invalid registry path"},
        {"HKLM" + repeat("\\" + repeat("k", 254), 3) + "\\" + repeat("k", 253) + kAstral, "Invalid registry path"},
    };
    for (const PathRow& row : rows) {
        auto p = parse_registry_path(row.text);
        std::string got;
        if (!p) {
            got = p.error().message();
        } else if (row.want == "ok") {
            got = "ok";
        } else {
            got = std::to_string(static_cast<int>(p->root)) + ":";
            for (std::size_t i = 0; i < p->subkeys.size(); ++i) got += (i ? "|" : "") + p->subkeys[i];
        }
        EXPECT_EQ(got, row.want) << row.text.substr(0, 40);
    }
    run({{"path checked", op::RegistryList{"Software", 0}, kRoots},
         {"create", op::RegistryCreateKey{"HKLM\\"}, "Invalid registry path"},
         {"delete", op::RegistryDeleteKey{"HKLM\\A\\B"}, "ok"}});
}

TEST(ManageChecks, RegistryValuesAndNames) {
    const auto strings = [](std::size_t n, const std::string& s) { return std::vector<std::string>(n, s); };
    run({
        {"name 1024", op::RegistryRead{"HKLM", repeat("n", 1024)}, "ok"},
        {"name 1025", op::RegistryRead{"HKLM", repeat("n", 1025)}, "Invalid registry value name"},
        {"empty name", op::RegistryDeleteValue{"HKLM", ""}, "ok"},
        {"name with control", op::RegistryDeleteValue{"HKLM", "a\nb"}, "Invalid registry value name"},
        {"path before name", op::RegistryRead{"X", repeat("n", 1025)}, "Registry paths start with HKLM, HKU, HKCR or HKCU"},
        {"sz 16384", op::RegistrySet{"HKLM\\A", "n", Sz{repeat("a", 16384)}}, "ok"},
        {"sz 16385", op::RegistrySet{"HKLM\\A", "n", Sz{repeat("a", 16385)}}, "Invalid registry string"},
        {"sz astral", op::RegistrySet{"HKLM\\A", "n", Sz{repeat("a", 16383) + kAstral}}, "Invalid registry string"},
        {"expandSz NUL", op::RegistrySet{"HKLM\\A", "n", ExpandSz{std::string("a\0b", 3)}}, "Invalid registry string"},
        {"empty sz", op::RegistrySet{"HKLM\\A", "n", Sz{""}}, "ok"},
        {"multi 256", op::RegistrySet{"HKLM\\A", "n", MultiSz{strings(256, "ab")}}, "ok"},
        {"multi 257", op::RegistrySet{"HKLM\\A", "n", MultiSz{strings(257, "ab")}}, "Invalid registry multi-string"},
        {"multi empty string", op::RegistrySet{"HKLM\\A", "n", MultiSz{{"a", ""}}}, "Invalid registry multi-string"},
        {"multi empty list", op::RegistrySet{"HKLM\\A", "n", MultiSz{}}, "ok"},
        // Two strings of 8191 units with their terminators: 16384; one more unit is too many.
        {"multi 16384 units", op::RegistrySet{"HKLM\\A", "n", MultiSz{strings(2, repeat("m", 8191))}}, "ok"},
        {"multi 16385 units", op::RegistrySet{"HKLM\\A", "n", MultiSz{{repeat("m", 8191), repeat("m", 8192)}}},
         "Invalid registry multi-string"},
        {"dword", op::RegistrySet{"HKLM\\A", "n", Dword{0xFFFFFFFF}}, "ok"},
    });
}

TEST(ManageChecks, AppIds) {
    struct AppRow {
        std::string text;
        std::string want;
    };
    const std::vector<AppRow> rows{
        {"m64:{ABC}", "0:{ABC}"}, {"m32:x", "1:x"},        {"u:a:b", "2:a:b"},      {"M64:x", "Invalid app"},
        {"m65:x", "Invalid app"}, {"u:", "Invalid app"},    {"u:a\\b", "Invalid app"}, {"ux", "Invalid app"},
        {"u:" + repeat("k", 255), "2:" + repeat("k", 255)}, {"u:" + repeat("k", 256), "Invalid app"},
        {"u:a\x01", "Invalid app"},
    };
    for (const AppRow& row : rows) {
        auto id = parse_app_id(row.text);
        const std::string got =
            id ? std::to_string(static_cast<int>(id->scope)) + ":" + std::string(id->key) : id.error().message();
        EXPECT_EQ(got, row.want) << row.text.substr(0, 20);
    }
    run({{"uninstall", op::AppUninstall{"M64:x"}, "Invalid app"}, {"uninstall ok", op::AppUninstall{"u:x"}, "ok"}});
}

TEST(ManageChecks, EventsAndCommands) {
    using op::CommandStart;
    run({
        {"count 0", op::EventList{EventLogName::system, 0, 0}, "Invalid event count"},
        {"count 1", op::EventList{EventLogName::system, 1, 0}, "ok"},
        {"count 200", op::EventList{EventLogName::system, 200, 0}, "ok"},
        {"count 201", op::EventList{EventLogName::system, 201, 0}, "Invalid event count"},
        {"blank", CommandStart{Shell::cmd, " \r\n\t", 60, {}}, "Invalid command"},
        {"8192 bytes", CommandStart{Shell::cmd, repeat("c", 8192), 60, {}}, "ok"},
        {"8193 bytes", CommandStart{Shell::cmd, repeat("c", 8193), 60, {}}, "Invalid command"},
        {"NUL", CommandStart{Shell::power_shell, std::string("a\0b", 3), 60, {}}, "Invalid command"},
        {"cmd line feed", CommandStart{Shell::cmd, "a\nb", 60, {}}, "A Command Prompt command is one line"},
        {"cmd carriage return", CommandStart{Shell::cmd, "a\rb", 60, {}}, "A Command Prompt command is one line"},
        {"powerShell line feed", CommandStart{Shell::power_shell, "a\nb", 60, {}}, "ok"},
        {"timeout 0", CommandStart{Shell::cmd, "a", 0, {}}, "Invalid timeout"},
        {"timeout 600", CommandStart{Shell::cmd, "a", 600, {}}, "ok"},
        {"timeout 601", CommandStart{Shell::cmd, "a", 601, {}}, "Invalid timeout"},
        {"script 16384", CommandStart{Shell::cmd, "a", 60, repeat("s", 16384)}, "ok"},
        // Checked before the shell and time-out rules.
        {"script 16385", CommandStart{Shell::cmd, "a\nb", 0, repeat("s", 16385)}, "Invalid script statement"},
        {"run id 32", op::CommandOutput{repeat("r", 32), 0}, "ok"},
        {"run id 33", op::CommandOutput{repeat("r", 33), 0}, "Invalid command run"},
        {"run id hyphen", op::CommandCancel{"a-b"}, "Invalid command run"},
        {"run id empty", op::CommandCancel{""}, "Invalid command run"},
        {"offset 1048576", op::CommandOutput{"r", 1048576}, "ok"},
        {"offset 1048577", op::CommandOutput{"r", 1048577}, "Invalid output offset"},
        {"nothing to check", op::CleanupRun{CleanupTarget::recycle_bin}, "ok"},
    });
}

TEST(ManageChecks, PlainNames) {
    EXPECT_FALSE(is_plain_name("", 5));
    EXPECT_TRUE(is_plain_name("  ", 5));  // blank is not the rule here; empty is
    EXPECT_TRUE(is_plain_name(repeat("名", 5), 5));
    EXPECT_FALSE(is_plain_name(repeat("名", 6), 5));
    EXPECT_EQ(utf16_length("a" + kAstral + "é"), 4u);
}

}  // namespace
}  // namespace velmora::manage
