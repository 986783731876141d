// The installed-Host commands through the dispatcher: the status pipe requests as they go on
// the socket and the replies as they come back (from a scripted server in a child process, and
// from the Host's own status pipe server over a real socket), the elevated restart through a
// recording launcher, the enrolment file through scripted dialogs and read back by the Host
// program's staging job, and the download probe against the development server.

#include "desktop/commands/installed_host_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/chat_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "engine/json/pretty.hpp"
#include "engine/paths/paths.hpp"
#include "host/enrollment/staging.hpp"
#include "host/state/storage.hpp"
#include "host/status/server.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/os/installer_start.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/recording_log.hpp"
#include "tests/desktop/commands/call_and_wait.hpp"
#include "tests/desktop/transfers/scripted_dialogs.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"
#include "tests/host/status/child_server.hpp"
#include "tests/platform/support/one_status_services.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using runtime::LaunchMode;

// Flattens a reply to one string so that a table row can expect either an error or a value. A
// reply without a value reads "null", and an error with an empty text reads "error: ", so the two
// stay distinct.
std::string outcome(const Reply& r) {
    if (r.kind == Reply::Kind::error) return "error: " + r.error;
    return json::to_text(r.value);
}

// Reads in binary so that sizes and line ends compare exactly. A file that cannot be opened gives
// an empty string, not a failure.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A connection that ends at once: a server still waiting for its one client ends without a report.
void poke(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed above and the copy stops one byte short of the field, so the path
    // stays terminated even when it is cut.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// The commands with every system part scripted, on a runtime of their own.
class InstalledHostCommands : public ::testing::Test {
protected:
    InstalledHostCommands() {
        s.runtime = &rt;
        // Mode and pipe setup are read through the fixture at the time of the call, so a test can
        // change `mode` or `setup` after the commands are installed.
        s.launch_mode = [this] { return mode; };
        s.status_pipe = [this] { return setup; };
        s.own_program = []() -> Result<fs::path> { return fs::path("/opt/velmora/Velmora-Viewer"); };
        s.start_elevated = [this](const fs::path& program, std::string_view argument) -> Status {
            started.emplace_back(program.string(), std::string(argument));
            return {};
        };
        s.exit = [this](int code) { exits.push_back(code); };
        s.dialogs = dialogs;
        s.blocking = async::blocking_pool(pool);
        install_installed_host_commands(dispatcher, s);
        // The chat commands keep a mode of their own. A test that changes the fixture's `mode`
        // leaves them in the installed Host's mode, while both sets of commands share the one pipe
        // setup.
        chat.mode = LaunchMode::installed_host;
        chat.status_pipe = s.status_pipe;
        install_chat_commands(dispatcher, chat, windows);
        // The pipe's server is this test's child, started by nobody: as the window's starter.
        setup.folder = dir.path();
        setup.check = status::system_server_check(nullptr);
        // Looks up no real session: each process is reported as having none, so the result does
        // not depend on how the machine running the test is logged in.
        setup.check.session_of = [](pid_t) -> Result<std::optional<std::string>> { return std::optional<std::string>{}; };
    }

    Reply call(std::string command, json::Value args = json::Object{}) {
        return test::call_and_wait(dispatcher, std::move(command), std::move(args));
    }
    // Serves one reply on the Host's pipe as the window's starter; what it saw comes back.
    std::string exchange(const std::string& command, json::Value args, std::string reply, Reply* answer = nullptr) {
        // The name a former server left behind is taken over, as the Host does.
        fs::remove(status::status_socket(dir.path(), status::kHostStatusPipe));
        testing_server.emplace(status::status_socket(dir.path(), status::kHostStatusPipe), std::move(reply));
        const pid_t pid = testing_server->pid();
        // Makes the child server pass the client's check, which accepts the window's parent
        // process as the server. The pid is known only once the child runs, so this is set anew
        // for each exchange.
        setup.check.parent_process = [pid] { return pid; };
        Reply r = call(command, std::move(args));
        if (answer != nullptr) *answer = r;
        // Has to come after the call and before seen(). If the command was refused early, the
        // server still waits for its client; this empty connection ends that wait and seen()
        // returns an empty string.
        poke(status::status_socket(dir.path(), status::kHostStatusPipe));
        std::string seen = testing_server->seen();
        testing_server.reset();
        return seen;
    }

    ::velmora::test::TempDir dir;
    runtime::Runtime rt;
    runtime::RuntimeThread thread;
    boost::asio::thread_pool pool{1};
    // Work handed to the first argument runs inline on the caller's thread. The executor belongs
    // to a separate thread, which matters because call() blocks the test thread until the answer
    // is there.
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }, thread.executor()};
    InstalledHostServices s;
    chat::ChatServices chat;
    scripted::ScriptedWindows windows;
    status::ClientSetup setup;
    LaunchMode mode = LaunchMode::installed_host;
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<int> exits;
    std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
    std::optional<::velmora::test::StatusChildServer> testing_server;
};

TEST_F(InstalledHostCommands, EachCommandRefusesTheOtherLaunchModes) {
    struct Case {
        LaunchMode mode;
        const char* command;
        json::Value args;
        std::string error;
    };
    const std::string host(kInstalledHostRequired);
    // The enrolment file is the reverse of the others: it needs the Viewer's mode and is refused
    // in the installed Host's, where the pipe commands and the elevation are at home.
    const std::vector<Case> cases = {
        {LaunchMode::viewer, "installed_host_action", json::object({{"action", "status"}}), host},
        {LaunchMode::pellwin, "installed_host_action", json::object({{"action", "status"}}), host},
        {LaunchMode::host, "installed_host_pc_password", json::object({{"phrase", "long enough"}}), host},
        {LaunchMode::viewer, "installed_host_elevate", json::Object{}, host},
        {LaunchMode::installed_host, "save_enrollment_file", json::object({{"enrollment", json::Object{}}}),
         "Technician Viewer required"},
        {LaunchMode::pellwin, "save_enrollment_file", json::object({{"enrollment", json::Object{}}}),
         "Technician Viewer required"},
    };
    for (const Case& c : cases) {
        mode = c.mode;
        // A server waits: a request that reached it would show in what it saw.
        EXPECT_EQ(exchange(c.command, c.args, R"({"status":1})"), "") << c.command;
        // The same call again with the server gone. The error is still the mode's and not one
        // about a missing pipe, so the mode is checked first.
        EXPECT_EQ(outcome(call(c.command, c.args)), "error: " + c.error) << c.command;
    }
    // Checked over all rows together: no refused command started an elevated copy or showed a
    // dialog on the way to its error.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(dialogs->requests().empty());
}

TEST_F(InstalledHostCommands, RequestsGoOnTheSocketAsTheHostReadsThem) {
    struct Case {
        const char* command;
        json::Value args;
        std::string bytes;
    };
    // The page's sessionId becomes session_id on the socket, and only endSession carries it; with
    // pause it is dropped. An empty id or a short phrase is sent as it is and left to the Host to
    // judge. A missing phrase and a null one both go out as a null password.
    const std::vector<Case> cases = {
        {"installed_host_action", json::object({{"action", "status"}}), R"("status")"},
        {"installed_host_action", json::object({{"action", "pause"}, {"sessionId", "ignored"}}), R"("pause")"},
        {"installed_host_action", json::object({{"action", "resume"}}), R"("resume")"},
        {"installed_host_action", json::object({{"action", "refreshCode"}}), R"("refreshCode")"},
        {"installed_host_action", json::object({{"action", "endSession"}, {"sessionId", "s-1"}}),
         R"({"endSession":{"session_id":"s-1"}})"},
        {"installed_host_action", json::object({{"action", "endSession"}, {"sessionId", ""}}),
         R"({"endSession":{"session_id":""}})"},
        {"installed_host_pc_password", json::object({{"phrase", "short"}}), R"({"setPcPassword":{"password":"short"}})"},
        {"installed_host_pc_password", json::Object{}, R"({"setPcPassword":{"password":null}})"},
        {"installed_host_pc_password", json::object({{"phrase", nullptr}}), R"({"setPcPassword":{"password":null}})"},
    };
    for (const Case& c : cases) {
        Reply answer;
        EXPECT_EQ(exchange(c.command, c.args, R"({"status":{"paused":true}})", &answer), c.bytes + "|ack0")
            << json::to_text(c.args);
        // Only the content of the reply's `status` member reaches the page:
        // {"status":{"paused":true}} arrives as {"paused":true}.
        EXPECT_EQ(outcome(answer), R"({"paused":true})") << json::to_text(c.args);
    }
}

TEST_F(InstalledHostCommands, NamesThatAreNoRequestWithoutFieldsNeverReachThePipe) {
    struct Case {
        json::Value args;
        std::string error_part;
    };
    // A session id that is missing or null stops here, while the empty string in the test above
    // goes through. Names are matched with their case, so `Pause` is unknown. chatSend and
    // setPcPassword are known names, but they need fields that this command does not supply, which
    // gives a different error.
    const std::vector<Case> cases = {
        {json::object({{"action", "endSession"}}), "Missing support session"},
        {json::object({{"action", "endSession"}, {"sessionId", nullptr}}), "Missing support session"},
        {json::object({{"action", "Pause"}}),
         "unknown variant `Pause`, expected one of `status`, `chatSnapshot`, `chatSend`, `refreshCode`, `pause`, "
         "`resume`, `endSession`, `setPcPassword`"},
        {json::object({{"action", "chatSend"}}), "expected struct variant"},
        {json::object({{"action", "setPcPassword"}}), "expected struct variant"},
        {json::object({{"action", ""}}), "unknown variant"},
    };
    for (const Case& c : cases) {
        Reply answer;
        // The empty string is the point of the test: the request is turned down before anything is
        // written, though a server is ready to answer.
        EXPECT_EQ(exchange("installed_host_action", c.args, R"({"status":1})", &answer), "") << json::to_text(c.args);
        ASSERT_EQ(answer.kind, Reply::Kind::error) << json::to_text(c.args);
        EXPECT_NE(answer.error.find(c.error_part), std::string::npos) << answer.error;
    }
}

TEST_F(InstalledHostCommands, TheReplyGivesTheErrorTextOrTheStatusValue) {
    // An `error` that is a string wins over `status`, even when it is empty. An `error` of another
    // type is passed over, so {"error":5,"status":"s"} gives "s". A reply that is no object, or
    // has neither member, gives null and not an error.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"status":{"code":"123"}})", R"({"code":"123"})"},
        {R"({"error":"Open Velmora Host as administrator","status":{}})", "error: Open Velmora Host as administrator"},
        {R"({"error":""})", "error: "},
        {R"({"error":5,"status":"s"})", R"("s")"},
        {R"({"error":5})", "null"},
        {R"([{"status":1}])", "null"},
        {"12", "null"},
        {R"({"other":true})", "null"},
        {R"({"status":null})", "null"},
    };
    for (const auto& [reply, expected] : cases) {
        for (const char* command : {"installed_host_action", "installed_host_pc_password"}) {
            Reply answer;
            // One argument object serves both commands, since it holds the action for one and the
            // phrase for the other.
            exchange(command, json::object({{"action", "status"}, {"phrase", "abcdefgh"}}), reply, &answer);
            EXPECT_EQ(outcome(answer), expected) << command << " " << reply;
        }
    }
}

// Nothing serves the Host's pipe: the window is told whether the Host's service is gone or only
// not running, as the service manager says; not asked, or for an embedded Host, the client's text.
TEST_F(InstalledHostCommands, AnUnservedPipeIsTheHostRemovedOrStopped) {
    fs::remove(status::status_socket(dir.path(), status::kHostStatusPipe));
    const json::Value status = json::object({{"action", "status"}});
    // Empty until the first assignment, and the callback dereferences it, so a value has to be set
    // before the first call.
    std::optional<Result<bool>> registered;
    int asked = 0;
    s.host_service_registered = [&]() -> Result<bool> {
        ++asked;
        return *registered;
    };
    registered = false;
    EXPECT_EQ(outcome(call("installed_host_action", status)), "error: " + std::string(kHostNotInstalled));
    registered = true;
    EXPECT_EQ(outcome(call("installed_host_action", status)), "error: " + std::string(kHostNotRunning));
    EXPECT_EQ(outcome(call("installed_host_pc_password", json::object({{"phrase", nullptr}}))),
              "error: " + std::string(kHostNotRunning));
    const std::string unserved =
        "error: The status pipe " + status::status_socket(dir.path(), status::kHostStatusPipe).string() + " does not exist";
    // Stores a failed result inside the optional, which is not the same as an empty optional: the
    // callback then returns the failure as the service manager's answer.
    registered = Result<bool>(fail("The service manager cannot be reached"));
    EXPECT_EQ(outcome(call("installed_host_action", status)), unserved);
    // One question for each unserved call so far: not installed, not running for the action, not
    // running for the password, and the failed lookup.
    EXPECT_EQ(asked, 4);
    setup.embedded = true;
    // rfind with position 0 is a prefix test: only a match at the very start returns 0.
    EXPECT_EQ(outcome(call("installed_host_action", status)).rfind("error: The status pipe ", 0), 0u);
    EXPECT_EQ(asked, 4) << "an embedded Host is no service";
    setup.embedded = false;
    // With no callback set, the command falls back to the client's own text, as it does when the
    // lookup fails.
    s.host_service_registered = nullptr;
    EXPECT_EQ(outcome(call("installed_host_action", status)), unserved);
}

TEST_F(InstalledHostCommands, AServerThatIsNotTheHostIsRefusedWithTheClientsText) {
    testing_server.emplace(status::status_socket(dir.path(), status::kHostStatusPipe), R"({"status":1})");
    // exchange() reports the child's own pid here. Reporting process 1 instead means the server is
    // no longer the window's starter, and the client has to refuse it.
    setup.check.parent_process = [] { return 1; };
    EXPECT_EQ(outcome(call("installed_host_action", json::object({{"action", "status"}}))),
              "error: " + std::string(status::kNotServedByHost));
    EXPECT_EQ(testing_server->seen(), "") << "nothing is written to a refused server";
    testing_server.reset();
    // No pipe at all: the client's text for the first name.
    auto missing = call("installed_host_action", json::object({{"action", "status"}}));
    ASSERT_EQ(missing.kind, Reply::Kind::error);
    EXPECT_NE(missing.error.find("VelmoraHostStatus"), std::string::npos) << missing.error;
}

TEST_F(InstalledHostCommands, ChatGoesThroughTheHostsStatusPipe) {
    // Thirty-two hexadecimal digits in mixed case, expected on the socket exactly as given and not
    // folded to one case.
    const std::string id = "0123456789abcdef0123456789ABCDEF";
    const std::string snapshot = R"({"sessionId":")" + id +
                                 R"(","peer":"Ann Tech","active":true,"messages":[{"sequence":3,"local":false,"text":"Hi"}]})";
    Reply answer;
    EXPECT_EQ(exchange("chat_snapshot", json::object({{"id", id}}), R"({"chat":)" + snapshot + "}", &answer),
              R"({"chatSnapshot":{"session_id":")" + id + R"("}}|ack0)");
    // Compared as parsed values, so the order of members and the spacing in the reply play no
    // part.
    EXPECT_EQ(answer.value, *json::read<json::Value>(snapshot)) << outcome(answer);
    EXPECT_EQ(exchange("chat_send", json::object({{"id", id}, {"text", "Thanks"}}), R"({"sent":true})", &answer),
              R"({"chatSend":{"session_id":")" + id + R"(","text":"Thanks"}}|ack0)");
    EXPECT_EQ(outcome(answer), "null");

    // The first is the Host's refusal and is passed on whole. The second is a chat whose sessionId
    // has the wrong type, so the reply itself fails to parse. Only the start of the text is
    // compared, because the parser may add detail after it.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"error":"Windows session changed"})", "error: Windows session changed"},
        {R"({"chat":{"sessionId":1}})", "error: invalid type"},
    };
    for (const auto& [reply, expected] : refusals) {
        exchange("chat_snapshot", json::object({{"id", id}}), reply, &answer);
        EXPECT_EQ(outcome(answer).substr(0, expected.size()), expected) << reply;
    }
    exchange("chat_send", json::object({{"id", id}, {"text", "x"}}), R"({"error":"Session ended"})", &answer);
    EXPECT_EQ(outcome(answer), "error: Session ended");
    // Another session's window is refused before the pipe.
    Reply other = test::call_and_wait(dispatcher, "chat_send", json::object({{"id", id}, {"text", "x"}}),
                                      "chat-ffffffffffffffffffffffffffffffff");
    // The calls above came from the window "main". This one comes from a chat window named after a
    // different id, and the refusal text is the command's own.
    EXPECT_EQ(outcome(other), "error: " + std::string(chat::kOtherWindow));
}

// Through the program's own elevation: its path as the system started it, and pkexec played by a
// launcher that records what it was given.
TEST_F(InstalledHostCommands, TheElevatedCopyGetsOnlyTheInstalledHostSwitch) {
    const fs::path launcher = dir / "pkexec";
    const fs::path seen = dir / "argv";
    const auto launcher_does = [&](const std::string& then) {
        // The script writes its arguments one to a line into a .part file and then renames it. The
        // rename puts the complete file in place at once, so a reader that sees the file does not
        // catch it half written. `then` is the last line of the script and decides how the
        // launcher ends.
        std::ofstream(launcher) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << ".part'\nmv '" << seen.string()
                                << ".part' '" << seen.string() << "'\n" << then << "\n";
        ::chmod(launcher.c_str(), 0755);
    };
    os::Elevation elevation;
    elevation.helper = launcher;
    // Puts the real lookup of the program's path in place of the fixture's fixed one, so the
    // launcher is given this test program's own path.
    s.own_program = running_program;
    s.start_elevated = [&elevation](const fs::path& program, std::string_view argument) {
        return os::start_elevated(program, argument, elevation);
    };
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto argv_seen = [&] {
        // Waits up to 400 times 25 ms, ten seconds, for the launcher's file. If it does not come,
        // the result is an empty string and the comparison fails.
        for (int i = 0; i < 400 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string out = read_text(seen);
        // Removed after each reading, so that the next run cannot be judged by the arguments of
        // the one before.
        fs::remove(seen);
        return out;
    };

    // The elevated copy runs (here a program that ends at once, in place of this one).
    launcher_does("exec /bin/true");
    EXPECT_EQ(outcome(call("installed_host_elevate")), "null");
    EXPECT_EQ(argv_seen(), self.string() + "\n--installed-host\n");
    // The window exits with code 0 once the elevated copy has started. The vector keeps every
    // exit, so the same single entry further down shows that the declined prompt added none.
    EXPECT_EQ(exits, std::vector<int>{0});

    // The person dismissed the prompt: pkexec's 126.
    launcher_does("exit 126");
    EXPECT_EQ(outcome(call("installed_host_elevate")), "error: Opening as administrator was cancelled");
    EXPECT_EQ(argv_seen(), self.string() + "\n--installed-host\n");
    EXPECT_EQ(exits, std::vector<int>{0}) << "a declined prompt leaves the window running";

    // A failure to find the program's path ends the command before the launcher, and its text is
    // passed on as it is.
    s.own_program = []() -> Result<fs::path> { return fail("No such file or directory"); };
    EXPECT_EQ(outcome(call("installed_host_elevate")), "error: No such file or directory");
    EXPECT_FALSE(fs::exists(seen)) << "nothing is started without the program's path";
}

// The enrolment record the console hands over, with `pad` characters of an extra member.
json::Value enrollment(std::size_t pad = 0) {
    // A record that passes the checks: a token of 64 bytes and `pellwin` as the boolean false.
    // Tests change one member at a time from here.
    json::Value v = json::object({{"token", std::string(64, 'a')},
                                  {"tenantId", "tenant"},
                                  {"clientId", "client"},
                                  {"issuerKey", "issuer"},
                                  {"pellwin", false}});
    // Each further character adds exactly one byte to the written text, which the size tests rely
    // on to land on the limit.
    if (pad > 0) v["zpad"] = std::string(pad, 'p');
    return v;
}

TEST_F(InstalledHostCommands, TheEnrolmentFileHoldsThePrettyRecordForItsOwnerOnly) {
    mode = LaunchMode::viewer;
    const fs::path chosen = dir / "Velmora-enrollment.json";
    // A file already there, open to others, is replaced and closed to them.
    std::ofstream(chosen) << "old contents that are longer than the new ones will be, by far, surely";
    ::chmod(chosen.c_str(), 0644);
    dialogs->answer_next(chosen.string());
    // The members are given out of order on purpose, at both levels, to show that the written file
    // sorts them.
    json::Value given = json::object({{"pellwin", false},
                                      {"token", std::string(64, 'b')},
                                      {"nested", json::object({{"b", 1}, {"a", json::Array{true, nullptr}}})},
                                      {"empty", json::Object{}}});
    EXPECT_EQ(outcome(call("save_enrollment_file", json::object({{"enrollment", given}}))), "null");
    // The exact bytes: keys sorted, two spaces for each level, an empty object kept on one line
    // and no newline at the end. Any part of the longer old contents left behind would show here.
    EXPECT_EQ(read_text(chosen), "{\n"
                                 "  \"empty\": {},\n"
                                 "  \"nested\": {\n"
                                 "    \"a\": [\n"
                                 "      true,\n"
                                 "      null\n"
                                 "    ],\n"
                                 "    \"b\": 1\n"
                                 "  },\n"
                                 "  \"pellwin\": false,\n"
                                 "  \"token\": \"" + std::string(64, 'b') + "\"\n"
                                 "}");
    struct stat st {};
    ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the file must have
    // 0600 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto requests = dialogs->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, platform::dialogs::DialogRequest::Kind::save_file);
    EXPECT_EQ(requests[0].title, "");
    EXPECT_EQ(requests[0].proposed_name, std::optional<std::string>("Velmora-enrollment.json"));
    EXPECT_EQ(requests[0].filters,
              (std::vector<platform::dialogs::FileFilter>{{"Host enrollment", {"json"}}}));

    // Nothing chosen.
    EXPECT_EQ(outcome(call("save_enrollment_file", json::object({{"enrollment", enrollment()}}))),
              "error: Save cancelled");
    // A folder that cannot take it: the system's text.
    dialogs->answer_next((dir / "missing" / "e.json").string());
    EXPECT_EQ(outcome(call("save_enrollment_file", json::object({{"enrollment", enrollment()}}))),
              "error: No such file or directory");
}

TEST_F(InstalledHostCommands, TheRecordIsCheckedOnTheBytesTheFileWouldHold) {
    mode = LaunchMode::viewer;
    const std::size_t base = json::to_pretty_text(enrollment(1)).size();
    ASSERT_LT(base, kMaxEnrollmentText);
    // The base already holds one pad character, hence the 1. With a base of 200 and a limit of
    // 1000, say, the pad is 801: the 800 characters beyond the first bring the text from 200 to
    // exactly 1000.
    const std::size_t fits = 1 + kMaxEnrollmentText - base;
    ASSERT_EQ(json::to_pretty_text(enrollment(fits)).size(), kMaxEnrollmentText);
    // Returns a valid record with one member replaced. The key "drop" with a null value is a
    // signal, not a member: it removes `pellwin` instead.
    const auto with = [](std::string key, json::Value v) {
        json::Value e = enrollment();
        if (v.is_null() && key == "drop") {
            e.as_object()->erase("pellwin");
        } else {
            e[key] = std::move(v);
        }
        return e;
    };
    // The size limit is inclusive, so one more pad character fails. `pellwin` has to be present
    // and the boolean false: true, the string "false" and a missing member are all refused. A
    // token given as the number 64 is refused as well, as are records that are not objects.
    const std::pair<json::Value, bool> cases[] = {
        {enrollment(fits), true},
        {enrollment(fits + 1), false},
        {with("token", std::string(63, 'a')), false},
        {with("token", std::string(65, 'a')), false},
        // 64 bytes, 63 characters: the size counts bytes.
        {with("token", std::string(62, 'a') + "\xC3\xA9"), true},
        {with("token", 64), false},
        {with("pellwin", true), false},
        {with("pellwin", "false"), false},
        {with("drop", nullptr), false},
        {json::Array{}, false},
        {json::Value("token"), false},
    };
    std::size_t saved = 0;
    for (const auto& [record, ok] : cases) {
        // Numbered by the files saved so far, so each accepted record is read back from a file of
        // its own.
        const fs::path chosen = dir / ("e" + std::to_string(saved) + ".json");
        // Only a record that passes reaches the dialog, which then chooses the file.
        if (ok) dialogs->answer_next(chosen.string());
        const Reply r = call("save_enrollment_file", json::object({{"enrollment", record}}));
        if (ok) {
            EXPECT_EQ(outcome(r), "null") << json::to_text(record).substr(0, 100);
            EXPECT_EQ(read_text(chosen), json::to_pretty_text(record));
            ++saved;
        } else {
            EXPECT_EQ(outcome(r), "error: Invalid Host enrollment file") << json::to_text(record).substr(0, 100);
        }
    }
    // One dialog for each saved record and none for the others; a dialog shown before the check
    // would make this count higher.
    EXPECT_EQ(dialogs->requests().size(), saved) << "a refused record shows no dialog";
}

// Runs the Host program's staging job on `file` as setup runs it, as root, with its machine data
// folder at `program_data` (bound over /var/lib/velmora in a mount namespace of its own) and, as
// this test program has, an empty system configuration: a development trust file a run of
// run.sh put in /etc/velmora is not the test's.
::velmora::test::ProcessResult stage_with_host_program(const fs::path& program_data, const fs::path& file) {
    // The private mount namespace keeps these mounts from the rest of the system. The tmpfs over
    // /var/lib gives a place to create the mount point without touching the real folder.
    // /etc/velmora is covered only if it exists, since a mount needs its target. The exec makes
    // the exit code and error text the Host program's own. The "sh" after the script fills $0, so
    // the paths are $1 to $3.
    return ::velmora::test::run_process(
        {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=0755 tmpfs /var/lib && mkdir /var/lib/velmora && "
         "mount --bind \"$1\" /var/lib/velmora && { [ ! -d /etc/velmora ] || mount -t tmpfs tmpfs /etc/velmora; } && "
         "exec \"$2\" --stage-enrollment-file \"$3\"",
         "sh", program_data.string(), std::string(VELMORA_BINARY_DIR) + "/host/Velmora-Service", file.string()});
}

// The file the Viewer saves through the dialog is the one the Host program's staging takes, and a
// file it takes apart and refuses leaves what was staged as it was.
TEST_F(InstalledHostCommands, TheHostProgramStagesTheSavedFile) {
    // Mounting and staging need root, so another user sees the test skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "staging runs as root, in a mount namespace of its own";
    mode = LaunchMode::viewer;
    // Tenant, issuer key and server come from the configuration built into the program, so the
    // record matches what the staging job compares it with.
    auto pin = enrollment::built_in_server_config();
    ASSERT_TRUE(pin) << pin.error().chain();
    const std::string token = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    const auto record = [&](std::string_view key, json::Value v) {
        json::Value e = json::object({{"token", token},
                                      {"tenantId", pin->tenant_id},
                                      {"clientId", "client"},
                                      {"issuerKey", pin->issuer_key},
                                      {"pellwin", false},
                                      {"server", pin->server}});
        // Here null removes the named member, unlike the other helper, where it does so only for
        // one special key. A record with a null member therefore cannot be built this way.
        if (v.is_null()) {
            e.as_object()->erase(std::string(key));
        } else {
            e[std::string(key)] = std::move(v);
        }
        return e;
    };
    // The staged record in the Host's own order of members.
    const auto staged_as = [&](std::string_view client, const json::Value& server) {
        // Compared as text, so the order of members counts. The Host adds `fromInstallerName` at
        // the end, and it writes the server as null when the record had none.
        return R"({"token":")" + token + R"(","tenantId":)" + json::to_text(pin->tenant_id) + R"(,"clientId":)" +
               json::to_text(std::string(client)) + R"(,"issuerKey":)" + json::to_text(pin->issuer_key) +
               R"(,"pellwin":false,"server":)" + json::to_text(server) + R"(,"fromInstallerName":false})";
    };
    // The largest file the Viewer writes, with a member the Host does not read.
    const std::size_t base = json::to_pretty_text(record("zpad", "p")).size();
    const json::Value largest = record("zpad", std::string(1 + kMaxEnrollmentText - base, 'p'));
    // Ties the two programs' limits together: the largest text the Viewer saves has to be exactly
    // the largest file the Host reads. If one limit changes alone, this fails before anything is
    // staged.
    ASSERT_EQ(json::to_pretty_text(largest).size(), enrollment::kMaxEnrollmentFile);

    struct Case {
        const char* what;
        json::Value saved;
        std::string error;   // empty: staged
        std::string staged;  // what the Host keeps afterwards; empty: nothing
    };
    const std::string mismatch = "Error: " + std::string(enrollment::kMismatch) + "\n";
    const std::vector<Case> cases = {
        {"another organisation's tenant, on a PC with nothing staged", record("tenantId", "other-tenant"), mismatch, ""},
        {"the whole record", record("clientId", "first"), "", staged_as("first", pin->server)},
        {"no server", record("server", nullptr), "", staged_as("client", nullptr)},
        {"at the size limit", largest, "", staged_as("client", pin->server)},
        {"a token of 64 bytes that is not hexadecimal", record("token", std::string(64, 'g')), mismatch,
         staged_as("client", pin->server)},
        {"no client", record("clientId", nullptr), "Error: missing field `clientId` at line 7 column 1\n",
         staged_as("client", pin->server)},
    };

    const ::velmora::test::TempDir data;
    // While this object lives, paths::program_data() lies below the temporary folder. The child
    // process gets that same folder bound in place of its own, so both work on the same files.
    paths::ScopedRoots roots(data.path());
    fs::create_directories(paths::program_data());
    platform::FileKeyStore keys;
    platform::FileEventLog log(data / "events.log");
    state::Services services;
    services.keys = &keys;
    services.log = &log;
    for (const Case& c : cases) {
        const fs::path chosen = dir / "Velmora-enrollment.json";
        dialogs->answer_next(chosen.string());
        // Every record here passes the Viewer's checks and is saved, even those the Host then
        // refuses: the Viewer does not compare the tenant, test the token for hexadecimal digits
        // or ask for a client.
        ASSERT_EQ(outcome(call("save_enrollment_file", json::object({{"enrollment", c.saved}}))), "null") << c.what;

        const auto run = stage_with_host_program(paths::program_data(), chosen);
        EXPECT_EQ(run.exit_code, c.error.empty() ? 0 : 1) << c.what << ": " << run.err;
        EXPECT_EQ(run.err, c.error) << c.what;
        EXPECT_EQ(run.out, "") << c.what;

        // Opened anew for each row, after the child has ended, so the answer comes from what is on
        // disk and not from an earlier reading.
        auto storage = state::open_host_storage(true, services);
        ASSERT_TRUE(storage) << storage.error().chain();
        auto staged = state::read_staged_enrollment(*storage);
        ASSERT_TRUE(staged) << staged.error().chain();
        // With nothing staged the inner optional is empty and reads as an empty string, which is
        // what the first row expects.
        EXPECT_EQ(*staged ? json::to_text(**staged) : std::string(), c.staged) << c.what;
    }
}

// The Host's own status pipe server, in this process as root, found as the installed service.
struct AnyPeer final : status::PeerIdentifier {
    // Gives the same session, target and account for any connection, so the server's answers do
    // not depend on who runs the test.
    Result<std::uint32_t> client_session(int) override { return 2u; }
    Result<security::WindowsTarget> client_target(int) override { return security::WindowsTarget{2, "epoch"}; }
    Result<status::Account> client_account(int) override { return status::Account{"S-1-5-21-1-2-3-1000", false}; }
};

TEST_F(InstalledHostCommands, TheHostsOwnServerAnswersTheCommands) {
    os::SessionTableProvider sessions(dir / "sessions");
    AnyPeer peers;
    // The test keeps the receiving end and plays the Host's main loop, so it can look at what the
    // server hands over.
    auto queue = async::channel<daemon::LocalRequest>(8);
    auto record = std::make_shared<daemon::StatusRecord>();
    record->lock()->enrolled = true;
    const status::StatusContext context{record, queue.first, &sessions, &peers};
    testing::RecordingLog log;
    async::CancellationToken cancel;
    fs::create_directories(dir / "pipes");
    status::ServerSetup server;
    server.socket = status::status_socket(dir / "pipes", status::kHostStatusPipe);
    server.log = &log;
    // The server gets a thread of its own because the test thread blocks in each call and could
    // not serve the pipe meanwhile.
    runtime::RuntimeThread host;
    boost::asio::co_spawn(host.executor(), status::serve_socket(std::move(server), context, cancel),
                          boost::asio::detached);
    // Waits up to 200 times 10 ms, two seconds, for the socket to appear. A command sent before
    // that would find no pipe and fail for the wrong reason.
    for (int i = 0; i < 200 && !fs::exists(dir / "pipes" / std::string(status::kHostStatusPipe)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ::velmora::test::OneStatus service(platform::ServiceStatus{platform::ServiceState::running,
                                                                static_cast<std::uint32_t>(::getpid())});
    setup.folder = dir / "pipes";
    setup.check = status::system_server_check(&service);
    // With process 1 as the parent, the server cannot pass as the window's starter. What lets it
    // through is the service status above, which names this very process as the running service.
    setup.check.parent_process = [] { return 1; };

    const Reply status = call("installed_host_action", json::object({{"action", "status"}}));
    ASSERT_EQ(status.kind, Reply::Kind::json) << status.error;
    ASSERT_TRUE(status.value.is_object()) << outcome(status);
    EXPECT_NE(status.value.find("paused"), nullptr) << outcome(status);

    const Reply paused = call("installed_host_action", json::object({{"action", "pause"}}));
    EXPECT_TRUE(paused.kind == Reply::Kind::json && paused.value.is_object()) << outcome(paused);
    // The reply to the pause is already here although nothing has read the queue, so the server
    // answers without waiting for the main loop.
    auto handed = queue.second.try_receive();
    EXPECT_TRUE(handed && std::holds_alternative<daemon::Pause>(*handed)) << "the pause reached the main loop";

    // The Host's refusals arrive as the commands' errors.
    EXPECT_EQ(outcome(call("installed_host_pc_password", json::object({{"phrase", "a long phrase"}}))),
              "error: " + std::string(daemon::kAdministratorNeeded));
    // No session was set up in the status record, so the request to end one has to come back as an
    // error.
    const Reply ended = call("installed_host_action", json::object({{"action", "endSession"}, {"sessionId", "s9"}}));
    EXPECT_EQ(ended.kind, Reply::Kind::error) << outcome(ended);

    // The same server, not the one the service manager names, is refused.
    service.status->process_id = 1;
    EXPECT_EQ(outcome(call("installed_host_action", json::object({{"action", "status"}}))),
              "error: " + std::string(status::kNotServedByHost));
    cancel.cancel();
}

TEST_F(InstalledHostCommands, DownloadsAreOfferedByTheirStatusAndType) {
    auto server = testing::start_devserver();
    const std::string origin = "https://127.0.0.1:" + std::to_string(server->endpoint().port());
    *rt.server_url.lock() = origin;
    // Replaces the transport with the real one, so the probes below go over HTTPS to the
    // development server.
    s.api = runtime::https_transport();
    auto& downloads = server->downloads();
    downloads.offer("Velmora-Host-Setup.exe", {200, std::string("application/octet-stream")});
    downloads.offer("Velmora-Host.pkg", {204, std::nullopt});
    downloads.offer("page.html", {200, std::string("TEXT/HTML; charset=utf-8")});
    downloads.offer("spaced%20name.msi", {200, std::string("application/x-msi")});
    downloads.offer("moved", {302, std::string("application/octet-stream")});
    // A 2xx status offers the file, 204 without a content type included, unless the type is HTML
    // in any case. The redirect counts as not offered. "spaced name.msi" is found only if the
    // space is sent as %20. Names with a slash are refused as unknown, which is an error and not a
    // plain false.
    const std::pair<std::string, std::string> cases[] = {
        {"Velmora-Host-Setup.exe", "true"}, {"Velmora-Host.pkg", "true"}, {"page.html", "false"},
        {"spaced name.msi", "true"},        {"moved", "false"},
        {"not-offered.exe", "false"},       {"../etc", "error: Unknown download"},
        {"a/b", "error: Unknown download"},
    };
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(outcome(call("download_available", json::object({{"file", file}}))), expected) << file;

    // No server there at all: not offered, and no error.
    const auto port = server->endpoint().port();
    // The port is read before the server goes, since the next address needs it and nothing answers
    // there any more.
    server.reset();
    *rt.server_url.lock() = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(outcome(call("download_available", json::object({{"file", "Velmora-Host-Setup.exe"}}))), "false");
    *rt.server_url.lock() = "http://127.0.0.1:1";
    // A plain http address is an error, whereas the unreachable https server above gives a quiet
    // false.
    const Reply bad = call("download_available", json::object({{"file", "x.exe"}}));
    EXPECT_EQ(bad.kind, Reply::Kind::error);
}

TEST(DownloadOffered, StatusAndContentType) {
    // The status range is 200 to 299 with both ends included. The type is cut at the semicolon,
    // trimmed at the end and compared without case: "Text/Html;charset=x" becomes text/html and is
    // not offered. A space in front is not trimmed and a stray byte behind is kept, so neither of
    // those counts as HTML. A missing or empty type does not stand in the way.
    const std::tuple<unsigned, std::optional<std::string>, bool> cases[] = {
        {200, std::nullopt, true},
        {299, std::string(""), true},
        {199, std::nullopt, false},
        {300, std::nullopt, false},
        {200, std::string("text/html"), false},
        {200, std::string("Text/Html;charset=x"), false},
        {200, std::string("text/htm"), true},
        {200, std::string(" text/html"), true},
        {200, std::string("text/html\t"), false},
        {200, std::string("text/html\xff"), true},
        {200, std::string("application/octet-stream"), true},
    };
    for (const auto& [status, type, offered] : cases)
        EXPECT_EQ(download_offered(status, type), offered) << status << " " << type.value_or("(none)");
}

}  // namespace
}  // namespace velmora::desktop
