// The command writer's exact bytes: one row per variant and per management operation, each
// read back by the Host's reader to the same command.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/session/command.hpp"

namespace velmora::session {
namespace {

// Each row is the written form itself: reading it and writing the command again gives these
// bytes exactly, so member order, left-out members and value forms are all checked.
constexpr std::string_view kGolden[] = {
    R"({"type":"pointer","x":-5,"y":10,"button":0,"down":false})",
    R"({"type":"key","code":65,"down":true})",
    R"({"type":"key","code":65,"down":false,"scan":30,"extended":true})",
    R"({"type":"wheel","delta":-120})",
    R"({"type":"wheel","delta":120,"horizontal":true})",
    R"({"type":"text","text":"hello"})",
    R"({"type":"text","text":"ab","keys":true})",
    R"({"type":"selectScreen","index":1})",
    R"({"type":"videoFormat","h264":true})",
    R"({"type":"videoConfig","quality":"sharp","maxFps":30,"cursor":true,"paused":false})",
    R"({"type":"feedback","frame":9,"heldMs":1,"frames":2,"bytes":3,"rendered":4,"dropped":5,"decodeQueue":6,"intervalMs":300})",
    R"({"type":"requestKeyframe"})",
    R"({"type":"viewScreens","screens":[2,0]})",
    R"({"type":"inputScreen","screen":1})",
    R"({"type":"screenKeyframe","screen":3})",
    R"({"type":"layoutSeen","layout":7})",
    R"({"type":"layoutSeen","layout":7,"screen":1})",
    R"({"type":"installHost"})",
    R"({"type":"clipboardRead"})",
    R"({"type":"clipboardWrite","text":"copied"})",
    R"({"type":"clipboardWrite","text":"copied","request":4})",
    R"({"type":"clipboardImage","name":"a.bmp","request":5})",
    R"({"type":"clipboardFiles","names":["a.txt","b.txt"],"request":6})",
    R"({"type":"clipboardFormats"})",
    R"({"type":"clipboardBundle","name":"Velmora clipboard 1.VLCLIP","request":7})",
    R"({"type":"clipboardWatch","on":true})",
    R"({"type":"clipboardSequence"})",
    R"({"type":"chat","text":"Hi there"})",
    R"({"type":"fileList","requestId":"r1","path":null,"after":null})",
    R"({"type":"fileList","requestId":"r1","path":"C:\\Users","after":"b.txt"})",
    R"({"type":"fileOpen","requestId":"r2","name":"a.txt","path":null})",
    R"({"type":"fileClose","requestId":"r3","downloadId":"d1"})",
    R"({"type":"fileCancel","requestId":"r4","transferId":"t1"})",
    R"({"type":"fileCancel","requestId":"r4","transferId":"t1","discard":true})",
    R"({"type":"fileMkdir","requestId":"r5","name":"new","path":null})",
    R"({"type":"fileBegin","requestId":"r6","name":"a.bin","total":10,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","path":null})",
    R"({"type":"fileWrite","requestId":"r7","transferId":"t1","offset":0,"data":"AAEC"})",
    R"({"type":"fileFinish","requestId":"r8","transferId":"t1"})",
    R"({"type":"fileFinish","requestId":"r8","transferId":"t1","poll":true})",
    R"({"type":"fileRead","requestId":"r9","name":"a.bin","offset":0,"path":null,"downloadId":null,"hashOnly":false})",
    R"({"type":"fileRead","requestId":"r9","name":"a.bin","offset":5,"path":"D:\\","downloadId":"d2","hashOnly":true,"length":100,"binary":true})",
    R"({"type":"runTool","tool":"printTestPage"})",
    R"({"type":"runTool","tool":"registryEditor"})",
    R"({"type":"reboot"})",
    R"({"type":"rebootSafeMode"})",
    R"({"type":"userRestart"})",
    R"({"type":"privacy","on":true})",
    R"({"type":"privacy","on":false,"technician":"Ann"})",
    R"({"type":"recording","on":true})",
    R"({"type":"recording","on":true,"progress":true})",
    R"({"type":"recordingProgress","bytes":12345})",
    R"({"type":"direct","candidates":["192.0.2.1:4000"]})",
    R"({"type":"audio","on":true})",
    R"({"type":"control","on":false})",
    R"({"type":"annotate","mode":"clear","screen":0})",
    R"({"type":"annotate","mode":"pen","screen":1,"points":[[1,2],[3,4]],"stroke":3})",
    R"({"type":"displayModes","screen":0})",
    R"({"type":"resolution","screen":0,"width":1920,"height":1080})",
    R"({"type":"end"})",
    // The management operations, flattened after "requestId".
    R"({"type":"manage","requestId":"m1","op":"processList","offset":0})",
    R"({"type":"manage","requestId":"m1","op":"processEnd","pid":42,"name":"notepad.exe"})",
    R"({"type":"manage","requestId":"m1","op":"serviceList","offset":10})",
    R"({"type":"manage","requestId":"m1","op":"serviceControl","name":"Spooler","action":"restart"})",
    R"({"type":"manage","requestId":"m1","op":"appList","offset":0})",
    R"({"type":"manage","requestId":"m1","op":"appUninstall","id":"m64:App1"})",
    R"({"type":"manage","requestId":"m1","op":"printerList"})",
    R"({"type":"manage","requestId":"m1","op":"printerTestPage","name":"P1"})",
    R"({"type":"manage","requestId":"m1","op":"printerClearQueue","name":"P1"})",
    R"({"type":"manage","requestId":"m1","op":"printerSetDefault","name":"P1"})",
    R"({"type":"manage","requestId":"m1","op":"spoolerRestart"})",
    R"({"type":"manage","requestId":"m1","op":"registryList","path":"HKLM\\Software","offset":0})",
    R"({"type":"manage","requestId":"m1","op":"registryRead","path":"HKLM\\Software","name":"v"})",
    R"({"type":"manage","requestId":"m1","op":"registrySet","path":"HKLM\\Software","name":"v","value":{"kind":"sz","data":"x"}})",
    R"({"type":"manage","requestId":"m1","op":"registrySet","path":"HKLM\\Software","name":"v","value":{"kind":"expandSz","data":"%TEMP%"}})",
    R"({"type":"manage","requestId":"m1","op":"registrySet","path":"HKLM\\Software","name":"v","value":{"kind":"dword","data":4294967295}})",
    R"({"type":"manage","requestId":"m1","op":"registrySet","path":"HKLM\\Software","name":"v","value":{"kind":"qword","data":18446744073709551615}})",
    R"({"type":"manage","requestId":"m1","op":"registrySet","path":"HKLM\\Software","name":"v","value":{"kind":"multiSz","data":["a","b"]}})",
    R"({"type":"manage","requestId":"m1","op":"registryDeleteValue","path":"HKLM\\Software","name":"v"})",
    R"({"type":"manage","requestId":"m1","op":"registryCreateKey","path":"HKLM\\Software\\New"})",
    R"({"type":"manage","requestId":"m1","op":"registryDeleteKey","path":"HKLM\\Software\\New"})",
    R"({"type":"manage","requestId":"m1","op":"cleanupScan"})",
    R"({"type":"manage","requestId":"m1","op":"cleanupRun","target":"recycleBin"})",
    R"({"type":"manage","requestId":"m1","op":"eventList","log":"System","count":50,"offset":0})",
    R"({"type":"manage","requestId":"m1","op":"commandStart","shell":"powerShell","text":"Get-Date","timeout":30})",
    R"({"type":"manage","requestId":"m1","op":"commandStart","shell":"cmd","text":"dir","timeout":30,"script":"lib-1"})",
    R"({"type":"manage","requestId":"m1","op":"commandOutput","runId":"run1","offset":0})",
    R"({"type":"manage","requestId":"m1","op":"commandCancel","runId":"run1"})",
    // Escapes for the quotation mark, the backslash and control characters; other text as UTF-8.
    R"({"type":"chat","text":"say \"hi\" \\ \u0001 é ✓"})",
};

TEST(CommandWriter, EveryRowIsWrittenExactlyAndReadBackEqual) {
    for (std::string_view row : kGolden) {
        auto command = parse_command(row);
        if (!command) {
            ADD_FAILURE() << row << ": " << command.error().message();
            continue;
        }
        auto written = serialize_command(*command);
        ASSERT_TRUE(written) << row;
        EXPECT_EQ(*written, row);
        auto again = parse_command(*written);
        ASSERT_TRUE(again) << *written;
        EXPECT_TRUE(*again == *command) << row;
    }
}

}  // namespace
}  // namespace velmora::session
