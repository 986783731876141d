// How management requests are described for the audit, from the members
// they arrive with.

#include <gtest/gtest.h>

#include "engine/manage/describe.hpp"

namespace velmora::manage {
namespace {

Request request(std::vector<RequestMember> members) { return Request{std::move(members)}; }

TEST(ManageDescribe, EachOperationGetsItsAreaSummaryOrNothing) {
    struct Row {
        Request request;
        RequestAudit want;
    };
    const std::vector<Row> rows{
        {request({{"op", R"("processList")"}}), View{"Processes"}},
        {request({{"op", "6"}}), View{"Printers"}},  // a position stands for the name
        {request({{"op", R"("registryRead")"}, {"path", R"("HKLM")"}, {"name", R"("")"}}), View{"Registry"}},
        {request({{"op", R"("eventList")"}, {"log", R"("System")"}, {"count", "5"}}), View{"Event log"}},
        {request({{"name", R"("x")"}, {"op", R"("serviceControl")"}, {"action", "2"}}),
         Change{"Restart service x", "manage.service.control"}},
        {request({{"op", R"("serviceControl")"}, {"name", R"("Spooler")"}, {"action", R"({"stop":null})"}}),
         Change{"Stop service Spooler", "manage.service.control"}},
        {request({{"op", R"("appUninstall")"}, {"id", R"("m64:{ABC}")"}}),
         Change{"Uninstall m64:{ABC}", "manage.app.uninstall"}},
        {request({{"op", R"("registrySet")"}, {"path", R"("HKLM\\Software\\Example")"}, {"name", R"("Level")"},
                  {"value", R"({"kind":"dword","data":255})"}}),
         Change{R"(Set HKLM\Software\Example [Level] REG_DWORD = 255 (0x000000ff))", "manage.registry.write"}},
        {request({{"op", R"("registrySet")"}, {"path", R"("HKCU")"}, {"name", R"("")"},
                  {"value", R"({"data":["a","b"],"kind":"multiSz"})"}}),
         Change{"Set HKCU [(Default)] REG_MULTI_SZ = a | b", "manage.registry.write"}},
        {request({{"op", R"("registrySet")"}, {"path", R"("HKCU")"}, {"name", R"("Q")"}, {"value", R"(["qword",1])"}}),
         Change{"Set HKCU [Q] REG_QWORD = 1 (0x0000000000000001)", "manage.registry.write"}},
        {request({{"op", R"("registryDeleteValue")"}, {"path", R"("HKU\\S")"}, {"name", R"("")"}}),
         Change{R"(Delete value HKU\S [(Default)])", "manage.registry.write"}},
        {request({{"op", R"("cleanupRun")"}, {"target", R"("recycleBin")"}}),
         Change{"Remove the signed-in user's Recycle Bin older than one day", "manage.cleanup"}},
        {request({{"op", R"("commandStart")"}, {"shell", R"("cmd")"}, {"text", R"("ipconfig /all")"}}),
         Change{"Command Prompt as SYSTEM, timeout 60 s: ipconfig /all", "manage.command"}},
        {request({{"op", R"("commandOutput")"}, {"runId", R"("r1")"}, {"offset", "0"}}), Quiet{}},
        {request({{"op", R"("commandCancel")"}, {"runId", R"("r1")"}}), Quiet{}},
        // Nothing unknown runs unrecorded.
        {request({{"op", R"("formatDisk")"}, {"drive", R"("C")"}}),
         Change{R"(Unknown management request {"op":"formatDisk","drive":"C"})", "manage.command"}},
    };
    for (const Row& row : rows) EXPECT_EQ(describe_request(row.request), row.want) << row.request.members[0].value;
}

TEST(ManageDescribe, LongTextsAreShortenedByCharacters) {
    EXPECT_EQ(ellipsize(std::string(120, 'a'), 120), std::string(120, 'a'));
    EXPECT_EQ(ellipsize(std::string(121, 'a'), 120), std::string(119, 'a') + "…");
    EXPECT_EQ(ellipsize("é€x", 2), "é…");
    EXPECT_EQ(ellipsize("abc", 0), "…");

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
