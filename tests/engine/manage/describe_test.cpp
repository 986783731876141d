// How management requests are described for the audit.

#include <gtest/gtest.h>

#include "engine/manage/describe.hpp"

#include "support/manage_requests.hpp"

namespace velmora::manage {
namespace {

// Checks what describe_request reports for a management request and how long texts are shortened.
// JSON objects go through read, which parses them with the shared test reader, and the result is
// compared with a View that names an area, a Change that holds a summary and an action name, or
// Quiet. Other tests build op::RegistrySet directly, so parsing plays no part, and look only at
// the summary inside the Change. The last test calls ellipsize and command_audit_text without a
// request.
Request read(std::string_view object) {
    auto r = test::read_request(object);
    // The streamed part is evaluated only when the check fails, so r.error() is not touched for a
    // request that was read. The failure is recorded and a default Request returned, which lets
    // the remaining rows run.
    EXPECT_TRUE(r) << object << ": " << r.error().message();
    return r ? *r : Request{};
}

TEST(ManageDescribe, EachOperationGetsItsAreaSummaryOrNothing) {
    struct Row {
        std::string_view request;
        RequestAudit want;
    };
    // Requests that only read give a View, those that alter something give a Change, and the two
    // that follow a running command give Quiet. Numbers in registry summaries appear in decimal
    // and in hex padded to their width: the dword 255 becomes 255 (0x000000ff), the qword 1 gets
    // sixteen digits. An empty value name is shown as (Default), and an empty multiSz leaves
    // nothing after the equals sign, so the trailing space there is expected.
    const std::vector<Row> rows{
        {R"({"op":"processList"})", View{"Processes"}},
        {R"({"op":6})", View{"Printers"}},
        {R"({"op":"serviceList"})", View{"Services"}},
        {R"({"op":"appList"})", View{"Installed apps"}},
        {R"({"op":"registryRead","path":"HKLM","name":""})", View{"Registry"}},
        {R"({"op":"registryList","path":"HKLM"})", View{"Registry"}},
        {R"({"op":"cleanupScan"})", View{"Disk cleanup"}},
        {R"({"op":"eventList","log":"System","count":5})", View{"Event log"}},
        {R"({"op":"processEnd","pid":1234,"name":"notepad.exe"})",
         Change{"End process notepad.exe (PID 1234)", "manage.process.end"}},
        {R"({"name":"x","op":"serviceControl","action":2})", Change{"Restart service x", "manage.service.control"}},
        {R"({"op":"serviceControl","name":"Spooler","action":{"stop":null}})",
         Change{"Stop service Spooler", "manage.service.control"}},
        {R"({"op":"serviceControl","name":"W","action":"start"})", Change{"Start service W", "manage.service.control"}},
        {R"({"op":"appUninstall","id":"m64:{ABC}"})", Change{"Uninstall m64:{ABC}", "manage.app.uninstall"}},
        {R"({"op":"printerTestPage","name":"P"})", Change{"Print a test page on P", "manage.printer"}},
        {R"({"op":"printerClearQueue","name":"P"})", Change{"Clear the print queue of P", "manage.printer"}},
        {R"({"op":"printerSetDefault","name":"P"})",
         Change{"Set the signed-in user's default printer to P", "manage.printer"}},
        {R"({"op":"spoolerRestart"})", Change{"Restart the Print Spooler", "manage.printer"}},
        {R"({"op":"registrySet","path":"HKLM\\Software\\Example","name":"Level","value":{"kind":"dword","data":255}})",
         Change{R"(Set HKLM\Software\Example [Level] REG_DWORD = 255 (0x000000ff))", "manage.registry.write"}},
        {R"({"op":"registrySet","path":"HKCU","name":"","value":{"data":["a","b"],"kind":"multiSz"}})",
         Change{"Set HKCU [(Default)] REG_MULTI_SZ = a | b", "manage.registry.write"}},
        {R"({"op":"registrySet","path":"HKCU","name":"E","value":{"kind":"multiSz","data":[]}})",
         Change{"Set HKCU [E] REG_MULTI_SZ = ", "manage.registry.write"}},
        {R"({"op":"registrySet","path":"HKCU","name":"Q","value":["qword",1]})",
         Change{"Set HKCU [Q] REG_QWORD = 1 (0x0000000000000001)", "manage.registry.write"}},
        {R"({"op":"registrySet","path":"HKCU","name":"S","value":{"kind":"expandSz","data":"%TEMP%\\x \"q\""}})",
         Change{R"(Set HKCU [S] REG_EXPAND_SZ = %TEMP%\x "q")", "manage.registry.write"}},
        {R"({"op":"registryDeleteValue","path":"HKU\\S","name":""})",
         Change{R"(Delete value HKU\S [(Default)])", "manage.registry.write"}},
        {R"({"op":"registryCreateKey","path":"HKLM\\A\\B"})", Change{R"(Create key HKLM\A\B)", "manage.registry.write"}},
        {R"({"op":"registryDeleteKey","path":"HKLM\\A\\B"})", Change{R"(Delete key HKLM\A\B)", "manage.registry.write"}},
        {R"({"op":"cleanupRun","target":"recycleBin"})",
         Change{"Remove the signed-in user's Recycle Bin older than one day", "manage.cleanup"}},
        {R"({"op":"cleanupRun","target":"updateCache"})",
         Change{"Remove the Windows Update download cache older than one day", "manage.cleanup"}},
        {R"({"op":"commandStart","shell":"cmd","text":"ipconfig /all"})",
         Change{"Command Prompt as SYSTEM, timeout 60 s: ipconfig /all", "manage.command"}},
        {R"({"op":"commandStart","shell":"powerShell","text":"gps","timeout":9,"script":"s"})",
         Change{"PowerShell as SYSTEM, timeout 9 s: gps", "manage.command"}},
        {R"({"op":"commandOutput","runId":"r1","offset":0})", Quiet{}},
        {R"({"op":"commandCancel","runId":"r1"})", Quiet{}},
    };
    // Equality of the variant covers the alternative as well as its text, so a View can never pass
    // for a Change.
    for (const Row& row : rows) EXPECT_EQ(describe_request(read(row.request)), row.want) << row.request;
}

// The registry keeps what it is given, but the audit trail does not show the
// data of values named as secrets.
TEST(ManageDescribe, SecretValuesAreHiddenInTheSummary) {
    struct Row {
        std::string_view name;
        bool hidden;
    };
    // The match ignores case and may sit inside a longer name, as in db_pwd and my_API_KEY. The
    // rows expected to show their data mark where it ends: Pass is too short to match, and the
    // hyphen keeps Api-Key from matching.
    const std::vector<Row> rows{
        {"DefaultPassword", true}, {"PASSWD", true},    {"db_pwd", true},     {"ClientSecret", true},
        {"AuthToken", true},       {"Credentials", true}, {"ApiKey", true},   {"my_API_KEY", true},
        {"Level", false},          {"Pass", false},     {"Api-Key", false},   {"", false},
    };
    for (const Row& row : rows) {
        op::RegistrySet set{"HKLM\\Software\\A", std::string(row.name), Sz{"hunter2"}};
        const RequestAudit described = describe_request(Request{set});
        // get_if gives null for any other alternative, so the assertion below has to come before
        // the summary is read.
        const auto* change = std::get_if<Change>(&described);
        ASSERT_NE(change, nullptr);
        const std::string shown = row.name.empty() ? "(Default)" : std::string(row.name);
        EXPECT_EQ(change->summary, "Set HKLM\\Software\\A [" + shown + "] REG_SZ = " +
                                       (row.hidden ? "[hidden]" : "hunter2"))
            << row.name;
    }
    // Hiding replaces the data of a number too, including the hex form that would repeat it. The
    // value type stays visible.
    const auto described = describe_request(Request{op::RegistrySet{"HKCU\\A", "Token", Dword{7}}});
    EXPECT_EQ(std::get<Change>(described).summary, "Set HKCU\\A [Token] REG_DWORD = [hidden]");
}

TEST(ManageDescribe, LongNamesAndValuesAreCutTo120Characters) {
    // The name is one character over the limit and the value far over it. Each is cut on its own
    // to 119 letters and an ellipsis, 120 characters in all.
    const std::string name(121, 'n');
    const std::string value(200, 'v');
    const auto described = describe_request(Request{op::RegistrySet{"HKCU\\A", name, Sz{value}}});
    EXPECT_EQ(std::get<Change>(described).summary,
              "Set HKCU\\A [" + std::string(119, 'n') + "…] REG_SZ = " + std::string(119, 'v') + "…");
}

TEST(ManageDescribe, LongTextsAreShortenedByCharacters) {
    // A text of exactly the limit is left whole. The ellipsis counts towards the limit, so 121
    // letters come back as 119 and the mark.
    EXPECT_EQ(ellipsize(std::string(120, 'a'), 120), std::string(120, 'a'));
    EXPECT_EQ(ellipsize(std::string(121, 'a'), 120), std::string(119, 'a') + "…");
    // Three characters in six bytes: with a limit of 2, one character and the ellipsis remain.
    // Counting bytes would cut inside a character.
    EXPECT_EQ(ellipsize("é€x", 2), "é…");
    // Even a limit of 0 yields the ellipsis, so a cut text is never returned empty.
    EXPECT_EQ(ellipsize("abc", 0), "…");

    // 480 characters is the longest command text kept as it is. One more and it drops to 319
    // letters and an ellipsis, 320 characters, followed by a note with the full length and a
    // digest.
    const std::string command(480, 'c');
    EXPECT_EQ(command_audit_text(command), command);
    const std::string longer(481, 'c');
    EXPECT_EQ(command_audit_text(longer),
              std::string(319, 'c') + "… [481 characters in all; SHA-256 "
                                      "07699ad1ea8ce05cd884bf6afecefd0df2c836292b1fdb7f501015e767096587" +
                  "; full text in the PC's Application log]");
}

}  // namespace
}  // namespace velmora::manage
