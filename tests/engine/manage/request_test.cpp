// The management request reader and writer: form only, first fault wins,
// and every operation written reads back equal through the command reader.

#include "engine/manage/request.hpp"

#include <gtest/gtest.h>

#include "engine/session/command.hpp"
#include "support/manage_requests.hpp"

namespace velmora::manage {
namespace {

using test::read_request;

// What a request reads as: the written form, or the reader's message.
std::string outcome(std::string_view object) {
    // Success and refusal both end up as one string, so a single table can hold them side by side.
    // Writing an accepted request back also shows what the reader filled in or dropped:
    // {"offset":3,"op":"processList"} comes out with "op" first, and an absent offset appears as
    // 0.
    auto r = read_request(object);
    if (!r) return r.error().message();
    json::Writer w;
    // write_request_members adds members to an object that is already open, so the braces have to
    // be written around the call.
    w.begin_object();
    write_request_members(w, *r);
    w.end_object();
    return w.take();
}

// Builds the list of names from kOperationNames, so the expected "unknown variant" messages follow
// the table when an operation is added. The names are joined by commas alone, with no "or" before
// the last. A set of two reads differently, as the eventList row with `System` or `Application`
// shows.
std::string all_names() {
    std::string out;
    for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
        out += i == 0 ? "" : i + 1 == kOperationNames.size() ? ", " : ", ";
        out += "`" + std::string(kOperationNames[i]) + "`";
    }
    return out;
}

// Many rows fix which fault is reported when there are several. Members are judged in the order of
// the object, so a name of 1 placed before a pid of -1 gives the message about the string. A
// faulty "op" goes first even when a bad offset stands before it. A second "op" is a duplicate
// whatever it holds, so "nonsense" there is not reported as an unknown variant.
TEST(ManageRequest, ReaderTable) {
    struct Row {
        std::string_view in;
        // An owned string, because some rows append all_names() to their message. The input can
        // stay a view, since each one is a literal.
        std::string want;
    };
    // Limits are tried on both sides: position 23 is refused because positions run from 0 to 22,
    // and pid 4294967295 passes where 4294967296 does not. 1e2 counts as floating point although
    // its value is whole. An absent timeout becomes 60, but a given 0 stays 0. In a registry value
    // "data" may come before "kind" and still gets the range error of its kind, so it can only be
    // judged once the kind is known. A position is accepted as kind in the array form, [3,1], but
    // not in the object form.
    const std::vector<Row> rows{
        // "op" first or last, by name or position.
        {R"({"op":"processList","offset":3})", R"({"op":"processList","offset":3})"},
        {R"({"offset":3,"op":"processList"})", R"({"op":"processList","offset":3})"},
        {R"({"op":6,"name":"ignored","x":[1]})", R"({"op":"printerList"})"},
        {R"({"op":0})", R"({"op":"processList","offset":0})"},
        {R"({"op":23})", "invalid value: integer `23`, expected variant index 0 <= i < 23"},
        {R"({"op":-1})", "invalid value: integer `-1`, expected variant index 0 <= i < 23"},
        {R"({"op":"PrinterList"})", "unknown variant `PrinterList`, expected one of " + all_names()},
        {R"({"op":{"printerList":null}})", "invalid type: map, expected variant identifier"},
        {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"offset":1})", "missing field `op`"},
        {R"({"op":"processList","op":"processList"})", "duplicate field `op`"},
        {R"({"op":"processList","op":"nonsense"})", "duplicate field `op`"},
        // A faulty "op" is reported before any member.
        {R"({"offset":"x","op":"nonsense"})",
         "unknown variant `nonsense`, expected one of " + all_names()},
        // Integers.
        {R"({"op":"processEnd","pid":4294967295,"name":"a"})", R"({"op":"processEnd","pid":4294967295,"name":"a"})"},
        {R"({"op":"processEnd","pid":-1,"name":"a"})", "invalid value: integer `-1`, expected u32"},
        {R"({"op":"processEnd","pid":4294967296,"name":"a"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"op":"processEnd","pid":4.5,"name":"a"})", "invalid type: floating point `4.5`, expected u32"},
        {R"({"op":"processEnd","pid":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u32"},
        {R"({"op":"processEnd","pid":"5","name":"a"})", R"(invalid type: string "5", expected u32)"},
        {R"({"op":"processEnd"})", "missing field `pid`"},
        {R"({"op":"processEnd","name":"a"})", "missing field `pid`"},
        {R"({"op":"processEnd","pid":5,"pid":5,"name":"a"})", "duplicate field `pid`"},
        // The first faulty member in the object's order.
        {R"({"op":"processEnd","name":1,"pid":-1})", "invalid type: integer `1`, expected a string"},
        // Unknown members are skipped; defaults.
        {R"({"op":"processList","ofset":9})", R"({"op":"processList","offset":0})"},
        {R"({"op":"commandOutput","runId":"r"})", "missing field `offset`"},
        {R"({"op":"commandStart","shell":"cmd","text":"x"})",
         R"({"op":"commandStart","shell":"cmd","text":"x","timeout":60})"},
        {R"({"op":"commandStart","shell":"cmd","text":"x","timeout":0,"script":null})",
         R"({"op":"commandStart","shell":"cmd","text":"x","timeout":0})"},
        {R"({"op":"commandStart","shell":"cmd","text":"x","script":"s"})",
         R"({"op":"commandStart","shell":"cmd","text":"x","timeout":60,"script":"s"})"},
        {R"({"op":"commandStart","shell":"cmd","text":"x","script":1})", "invalid type: integer `1`, expected a string"},
        // Value sets.
        {R"({"op":"serviceControl","name":"s","action":"Start"})",
         "unknown variant `Start`, expected one of `start`, `stop`, `restart`"},
        {R"({"op":"serviceControl","name":"s","action":2})", R"({"op":"serviceControl","name":"s","action":"restart"})"},
        {R"({"op":"serviceControl","name":"s","action":3})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"op":"serviceControl","name":"s","action":{"stop":null}})",
         R"({"op":"serviceControl","name":"s","action":"stop"})"},
        {R"({"op":"serviceControl","name":"s","action":{"stop":{}}})",
         R"({"op":"serviceControl","name":"s","action":"stop"})"},
        {R"({"op":"serviceControl","name":"s","action":{"stop":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"op":"serviceControl","name":"s","action":{}})",
         "invalid value: map with 0 members, expected map with a single key"},
        {R"({"op":"serviceControl","name":"s","action":{"stop":null,"start":null}})",
         "invalid value: map with more than one member, expected map with a single key"},
        {R"({"op":"eventList","log":"system","count":1})",
         "unknown variant `system`, expected `System` or `Application`"},
        {R"({"op":"eventList","log":"Application","count":1})",
         R"({"op":"eventList","log":"Application","count":1,"offset":0})"},
        {R"({"op":"cleanupRun","target":1})", R"({"op":"cleanupRun","target":"userTemp"})"},
        {R"({"op":"registryRead","path":"HKLM","name":""})", R"({"op":"registryRead","path":"HKLM","name":""})"},
        // Registry values.
        {R"({"op":"registrySet","path":"p","name":"n","value":{"data":5,"kind":"dword"}})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"dword","data":5}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"sz"}})", "missing field `data`"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"data":"x"}})", "missing field `kind`"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"dword","data":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"data":4294967296,"kind":"dword"}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"qword","data":18446744073709551615}})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"qword","data":18446744073709551615}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"multiSz","data":[]}})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"multiSz","data":[]}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"multiSz","data":["a",1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"op":"registrySet","path":"p","name":"n","value":["qword",1]})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"qword","data":1}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":[3,1]})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"qword","data":1}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":["qword",1,2]})",
         "invalid length 3, expected a registry value of 2 elements"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":3,"data":1}})",
         "invalid type: integer `3`, expected variant identifier"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":{"sz":null},"data":"t","x":0}})",
         R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"sz","data":"t"}})"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"kind":"sz","kind":"sz","data":"t"}})",
         "duplicate field `kind`"},
        {R"({"op":"registrySet","path":"p","name":"n","value":{"data":"t","data":"t","kind":"sz"}})",
         "duplicate field `data`"},
        {R"({"op":"registrySet","path":"p","name":"n","value":"x"})",
         R"(invalid type: string "x", expected a registry value)"},
    };
    // The input is printed with a failure because different rows can expect the same message, such
    // as the two with a missing pid.
    for (const Row& row : rows) EXPECT_EQ(outcome(row.in), row.want) << row.in;
}

// Every operation, written by the session command writer, reads back equal
// through the session command reader with its requestId.
TEST(ManageRequest, EveryOperationRoundTripsThroughTheCommandReader) {
    // Holds at least one sample of each operation. RegistrySet appears once for each of its five
    // value kinds, and CommandStart both with and without a script. The values are chosen to break
    // a careless writer or reader: quotes, backslashes and line breaks need escaping, and
    // 18446744073709551615 would lose digits if it passed through a double.
    const std::vector<Operation> operations{
        op::ProcessList{7},
        op::ProcessEnd{1234, "note pad.exe"},
        op::ServiceList{1},
        op::ServiceControl{"Spooler", ServiceAction::restart},
        op::AppList{2},
        op::AppUninstall{"u:a:b"},
        op::PrinterList{},
        op::PrinterTestPage{"\\\\server\\P"},
        op::PrinterClearQueue{"P"},
        op::PrinterSetDefault{"P"},
        op::SpoolerRestart{},
        op::RegistryList{"HKLM\\SOFTWARE", 5},
        op::RegistryRead{"HKCU\\A", ""},
        op::RegistrySet{"HKCU\\A", "v", Sz{"q\"uote\n"}},
        op::RegistrySet{"HKCU\\A", "v", ExpandSz{"%X%"}},
        op::RegistrySet{"HKCU\\A", "v", Dword{4294967295u}},
        op::RegistrySet{"HKCU\\A", "v", Qword{18446744073709551615u}},
        op::RegistrySet{"HKCU\\A", "v", MultiSz{{"a", "b"}}},
        op::RegistryDeleteValue{"HKCU\\A", "v"},
        op::RegistryCreateKey{"HKCU\\A\\B"},
        op::RegistryDeleteKey{"HKCU\\A\\B"},
        op::CleanupScan{},
        op::CleanupRun{CleanupTarget::update_cache},
        op::EventList{EventLogName::application, 200, 3},
        op::CommandStart{Shell::cmd, "dir", 600, std::nullopt},
        op::CommandStart{Shell::power_shell, "gps\nexit", 1, "{\"payload\":\"\"}"},
        op::CommandOutput{"r1", 1048576},
        op::CommandCancel{"r1"},
    };
    // One flag for each operation name, set through the index of the variant. This relies on the
    // alternatives of Operation standing in the same order as kOperationNames.
    std::vector<bool> seen(kOperationNames.size(), false);
    for (const Operation& o : operations) {
        const session::Command command{session::Command::Manage{"req-1", Request{o}}};
        auto text = session::serialize_command(command);
        // Has to stop the test here, as the next step dereferences the text.
        ASSERT_TRUE(text);
        auto back = session::parse_command(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().message();
        // Compares the whole command, so a lost or altered request id fails as surely as a changed
        // member.
        EXPECT_EQ(*back, command) << *text;
        seen[o.index()] = true;
    }
    // Fails for an operation that is in the name table but has no sample above, and prints its
    // name. Whoever adds an operation must therefore add a sample too.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kOperationNames[i];
}

TEST(ManageRequest, WrittenInTableOrderWithEveryMember) {
    // The offset is 0, the same value the reader supplies when the member is absent, so a writer
    // that left out defaults would be noticed.
    const session::Command command{
        session::Command::Manage{"r", Request{op::EventList{EventLogName::system, 5, 0}}}};
    // The exact text is compared because a round trip cannot show this: the reader takes members
    // in any order and fills in a missing offset, so a reordered or shortened form would still
    // read back equal.
    EXPECT_EQ(*session::serialize_command(command),
              R"({"type":"manage","requestId":"r","op":"eventList","log":"System","count":5,"offset":0})");
}

}  // namespace
}  // namespace velmora::manage
