// The session's desktop in the service: the permission gate of each command kind, where each
// command runs (by variant, by whether the main worker runs as SYSTEM, and for sound by whether
// the user's worker already runs), and the cleanup scan's merge of the user's half. Then the
// desktop itself over the real channels, with the test playing each worker on the far side of
// its three pipes, the service's own jobs on a real blocking pool, and the Windows session in
// a session table the test rewrites. Last, a session's start and its desktop over real worker
// processes, started by the real launcher as root and as the session's user.

#include "host/worker/session_workers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>

#include "engine/json/codec.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/reply.hpp"
#include "host/state/state_files.hpp"
#include "host/worker/setup.hpp"
#include "tests/host/safemode/safemode_fixture.hpp"
#include "tests/host/state_fixture.hpp"
#include "tests/host/worker/worker_program_fixture.hpp"
#include "tests/support/async.hpp"

namespace velmora::worker {
namespace {

using session::Command;

template <class V>
Command make(V v = {}) {
    return Command(std::in_place_type<V>, std::move(v));
}
Command tool(tools::ToolName t) { return make(Command::RunTool{t}); }
Command manage_op(manage::Operation op) {
    Command::Manage m;
    m.request_id = "m1";
    m.request.operation = std::move(op);
    return make(std::move(m));
}

std::string verdict(const Command& c, std::uint32_t permissions) {
    auto r = command_permitted(c, permissions);
    return r ? std::string("ok") : r.error().message();
}

TEST(SessionWorkerPermissions, Table) {
    using tools::ToolName;
    const std::string tool_no = std::string(kToolRefused), no = std::string(kCommandRefused);
    struct Row {
        Command command;
        std::uint32_t permissions;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {tool(ToolName::RegistryEditor), 0x03, tool_no},
        {tool(ToolName::RegistryEditor), 0x43, "ok"},
        {tool(ToolName::DiskCleanup), 0x03, tool_no},
        {tool(ToolName::PowerShellAdmin), 0x03, tool_no},
        {tool(ToolName::CommandPromptAdmin), 0x43, "ok"},
        {tool(ToolName::TaskManager), 0x03, "ok"},
        {tool(ToolName::FlushDns), 0x01, tool_no},
        {tool(ToolName::FlushDns), 0x41, tool_no},
        {make<Command::Reboot>(), 0x103, "ok"},
        {make<Command::Reboot>(), 0x43, "ok"},
        {make<Command::Reboot>(), 0x03, no},
        {make<Command::Reboot>(), 0x140, no},
        {make<Command::RebootSafeMode>(), 0x43, "ok"},
        {make<Command::RebootSafeMode>(), 0x103, no},
        {manage_op(manage::op::RegistryList{}), 0x43, "ok"},
        {manage_op(manage::op::RegistryList{}), 0x42, no},
        {make<Command::DisplayModes>(), 0x03, "ok"},
        {make<Command::Resolution>(), 0x01, no},
        {make<Command::Privacy>(), 0x00, "ok"},
        {make<Command::UserRestart>(), 0x00, "ok"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(verdict(row.command, row.permissions), row.expected)
            << session::wire_name(row.command) << " with 0x" << std::hex << row.permissions;
}

TEST(SessionWorkerRouting, Table) {
    using tools::ToolName;
    manage::op::CleanupRun user_temp;
    user_temp.target = manage::CleanupTarget::user_temp;
    manage::op::CleanupRun windows_temp;
    windows_temp.target = manage::CleanupTarget::windows_temp;
    struct Row {
        Command command;
        Place system_main;  // the main worker runs as SYSTEM (an elevated session)
        Place user_main;    // the main worker runs as the signed-in user
    };
    const std::vector<Row> rows = {
        {make<Command::Pointer>(), Place::main_worker, Place::main_worker},
        {make<Command::Key>(), Place::main_worker, Place::main_worker},
        {make<Command::Text>(), Place::main_worker, Place::main_worker},
        {make<Command::VideoFormat>(), Place::main_worker, Place::main_worker},
        {make<Command::Privacy>(), Place::main_worker, Place::main_worker},
        {make<Command::Annotate>(), Place::main_worker, Place::main_worker},
        {make<Command::DisplayModes>(), Place::main_worker, Place::main_worker},
        {make<Command::Resolution>(), Place::main_worker, Place::main_worker},
        {make<Command::ClipboardRead>(), Place::user_worker, Place::main_worker},
        {make<Command::FileList>(), Place::user_worker, Place::main_worker},
        {make<Command::UserRestart>(), Place::user_worker, Place::main_worker},
        {tool(ToolName::RegistryEditor), Place::user_worker, Place::main_worker},
        {tool(ToolName::FlushDns), Place::service, Place::service},
        {make<Command::Reboot>(), Place::service, Place::service},
        {make<Command::RebootSafeMode>(), Place::service, Place::service},
        {manage_op(manage::op::RegistryList{}), Place::service, Place::service},
        {manage_op(user_temp), Place::user_worker, Place::user_worker},
        {manage_op(windows_temp), Place::service, Place::service},
        {manage_op(manage::op::CleanupScan{}), Place::service_then_user_worker, Place::service_then_user_worker},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(command_place(row.command, true), row.system_main) << session::wire_name(row.command);
        EXPECT_EQ(command_place(row.command, false), row.user_main) << session::wire_name(row.command);
    }
    // Sound never starts the user's worker.
    EXPECT_FALSE(sound_to_user_worker(true, false));
    EXPECT_TRUE(sound_to_user_worker(true, true));
    EXPECT_FALSE(sound_to_user_worker(false, true));
}

json::Value service_scan() {
    return json::Object{{"targets", json::Array{json::Object{{"id", "windowsTemp"}, {"available", true}}}}};
}

TEST(CleanupScanMerge, TheUsersTargetsFollowTheServicesOrTwoUnavailableOnes) {
    const json::Value users =
        json::Object{{"targets", json::Array{json::Object{{"id", "userTemp"}}, json::Object{{"id", "recycleBin"}}}}};
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), users)),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"},{\"id\":\"userTemp\"},{\"id\":\"recycleBin\"}]}");
    // A user's answer without targets adds nothing.
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), json::Value())),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"}]}");
    // The user's worker could not start: its error's own message, without its causes.
    const Result<json::Value> failed =
        fail("The user's worker for clipboard and files did not start: exit code 1", Error("cause"));
    EXPECT_EQ(json::to_text(merge_cleanup_scan(service_scan(), failed)),
              "{\"targets\":[{\"available\":true,\"id\":\"windowsTemp\"},"
              "{\"available\":false,\"error\":\"The user's worker for clipboard and files did not start: exit code 1\","
              "\"id\":\"userTemp\"},"
              "{\"available\":false,\"error\":\"The user's worker for clipboard and files did not start: exit code 1\","
              "\"id\":\"recycleBin\"}]}");
    // A service result without a "targets" array stays as it is.
    EXPECT_EQ(json::to_text(merge_cleanup_scan(json::Object{{"partial", true}}, failed)), "{\"partial\":true}");
}

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// One worker as the test plays it: every request on its three pipes is noted and answered at
// once, naming the worker. A command's answer also carries a cleanup "targets" array with one
// entry of that name, so that a merged scan shows whose half it took in.
class ScriptedWorker {
public:
    ScriptedWorker(asio::io_context& io, std::string name) : io_(io), name_(std::move(name)) {}

    // The service's handle: the channels over the other ends of the pipes, and a process that
    // has ended already, so that the stop does not wait for it.
    Worker handle(std::uint32_t tools) {
        std::array<Fd, 3> service;
        for (std::size_t i = 0; i < 3; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
            service[i] = Fd(fds[0]);
            auto end = std::make_shared<Socket>(io_, asio::local::stream_protocol(), fds[1]);
            asio::co_spawn(io_, i == 0 ? serve_capture(end) : serve_serial(end), asio::detached);
        }
        auto channels = ipc::Channels::start(io_.get_executor(), std::move(service[0]), std::move(service[1]),
                                             std::move(service[2]), {desktop::Screen{name_, 0, 0, 800, 600}});
        process::Child child;
        child.program = "/bin/true";
        auto ended = process::Process::start(child);
        if (!ended) throw std::runtime_error(ended.error().chain());
        const auto pid = static_cast<std::uint32_t>(ended->pid());
        return Worker{std::move(channels), os::LaunchedProcess{std::move(*ended), nullptr, pid}, tools};
    }

    std::vector<std::string> seen;  // "frame", "audio", "release", "file fileRead", "command pointer", ...
    // Where the workers of one session note their releases in the order they came, by name.
    std::vector<std::string>* releases = nullptr;
    // Runs before a frame is answered.
    std::function<void()> before_frame;

private:
    asio::awaitable<void> serve_capture(std::shared_ptr<Socket> pipe) {
        for (;;) {
            auto packet = co_await ipc::read_packet(*pipe, ipc::kCaptureRequestLimit);
            if (!packet) co_return;
            const auto opened = ipc::open_envelope(*packet);
            if (!opened) co_return;
            auto request = ipc::decode_request(opened->body);
            if (!request) co_return;
            Bytes reply;
            if (std::holds_alternative<ipc::request::Audio>(request->variant())) {
                seen.push_back("audio");
                session::SoundTake take;
                take.packets.push_back(Bytes(name_.begin(), name_.end()));
                reply = *ipc::sound_reply(take);
            } else {
                seen.push_back("frame");
                if (before_frame) before_frame();
                const std::string frame = char(ipc::ReplyKind::Frame) + name_;
                reply.assign(frame.begin(), frame.end());
            }
            if (!co_await ipc::write_packet(*pipe, ipc::envelope(opened->id, reply), ipc::kCaptureReplyLimit)) co_return;
        }
    }

    asio::awaitable<void> serve_serial(std::shared_ptr<Socket> pipe) {
        for (;;) {
            auto packet = co_await ipc::read_packet(*pipe, ipc::kChannelLimit);
            if (!packet) co_return;
            auto request = ipc::decode_request(*packet);
            if (!request) co_return;
            json::Value answer;
            if (const auto* c = std::get_if<ipc::request::Command>(&request->variant())) {
                const std::string type(session::wire_name(c->command));
                seen.push_back("command " + type);
                answer = json::Object{{"by", name_},
                                      {"screen", static_cast<std::int64_t>(c->screen)},
                                      {"targets", json::Array{json::Object{{"id", name_}}}}};
            } else if (const auto* f = std::get_if<ipc::request::File>(&request->variant())) {
                seen.push_back("file " + std::string(session::wire_name(f->command)));
                answer = json::Object{{"by", name_}};
            } else {
                seen.push_back("release");
                if (releases != nullptr) releases->push_back(name_);
            }
            const std::string text = char(ipc::ReplyKind::Json) + json::to_text(answer);
            const Bytes reply(text.begin(), text.end());
            if (!co_await ipc::write_packet(*pipe, reply, ipc::kChannelLimit)) co_return;
        }
    }

    asio::io_context& io_;
    std::string name_;
};

std::string answer_of(const Result<json::Value>& r) { return r ? json::to_text(*r) : r.error().message(); }

// Runs a session desktop's stop to its end.
void stop_on(velmora::testing::Runtime& runtime, SessionWorkers& desktop) {
    runtime.run([](SessionWorkers& d) -> asio::awaitable<int> {
        co_await d.stop();
        co_return 0;
    }(desktop));
}

class SessionDesktop : public test::StateFolderTest {
protected:
    static constexpr std::uint32_t kElevated = 0x7F;  // view, control, clipboard, files, elevated

    SessionDesktop() {
        session_.id = 2;
        session_.uid = 61001;
        session_.active = true;
        session_.console = true;
        session_.display = ":42";
        session_.runtime_dir = temp_.path().string();
        session_.created_us = 77;
        session_.user_name = "worker-test";
        write_session();
        ground_.start.sessions = &sessions_;
        ground_.blocking = async::blocking_pool(pool_);
        ground_.clock = &target_clock_;
        ground_.shutdown = &shutdown_;
        ground_.storage = services;
        ground_.run_detached = [this](std::function<void()> job) { detached_.push_back(std::move(job)); };
        ground_.sleep = [this](std::chrono::seconds s) { clock.advance(s); };
    }
    ~SessionDesktop() override {
        if (desktop_) stop();
    }

    void stop() { stop_on(rt_, *desktop_); }

    void write_session() {
        if (auto written = os::SessionTableProvider::write(temp_.path() / "sessions", {session_}); !written)
            throw std::runtime_error(written.error().chain());
    }
    // The next check asks the session table again rather than trusting the last one.
    void later() { target_clock_.advance(std::chrono::seconds(1)); }

    // The desktop of a session with `permissions`; `user_running`: its user's worker started beside the main one.
    SessionWorkers& open(std::uint32_t permissions, bool user_running = false) {
        auto target = os::windows_target_of_session(sessions_, 2);
        if (!target) throw std::runtime_error(target.error().chain());
        SessionStart start;
        start.target = *target;
        start.session_id = "s-7";
        start.technician = "Tess";
        start.permissions = permissions;
        if (user_running) start.user = user_.handle(kUserTools);
        start.ready_after = std::chrono::milliseconds(420);
        start.start_user = [this]() -> asio::awaitable<Result<Worker>> {
            ++user_starts_;
            if (user_start_failure_) co_return fail(*user_start_failure_);
            co_return user_.handle(kUserTools);
        };
        desktop_ = std::make_unique<SessionWorkers>(ground_, main_.handle(0), std::move(start));
        return *desktop_;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return rt_.run(std::move(op));
    }
    Result<json::Value> ask(Command command, std::uint64_t screen = 0) {
        return run(desktop_->request(std::move(command), screen));
    }

    velmora::testing::Runtime rt_;
    asio::thread_pool pool_{2};
    os::SessionRecord session_;
    os::SessionTableProvider sessions_{temp_.path() / "sessions"};
    ManualClock target_clock_;
    test::RecordingShutdown shutdown_;
    std::vector<std::function<void()>> detached_;
    SessionGround ground_;
    ScriptedWorker main_{rt_.io(), "main"};
    ScriptedWorker user_{rt_.io(), "user"};
    int user_starts_ = 0;
    std::optional<Error> user_start_failure_;
    std::unique_ptr<SessionWorkers> desktop_;
};

Command file_read() {
    Command::FileRead read;
    read.request_id = "r1";
    read.name = "a.txt";
    return make(std::move(read));
}

TEST_F(SessionDesktop, RoutingOverTheChannels) {
    using tools::ToolName;
    struct Row {
        std::uint32_t permissions;
        bool user_running;
        Command command;
        std::string main_sees, user_sees;  // empty: nothing
    };
    const std::vector<Row> rows = {
        // A session whose main worker is the user's own: everything goes to it.
        {0x3F, false, make<Command::Pointer>(), "command pointer", ""},
        {0x3F, false, make<Command::ClipboardRead>(), "command clipboardRead", ""},
        {0x3F, false, make<Command::FileList>(), "command fileList", ""},
        {0x3F, false, tool(ToolName::TaskManager), "command runTool", ""},
        // An elevated session: the user's work goes to the user's worker, started when needed.
        {kElevated, false, make<Command::Pointer>(), "command pointer", ""},
        {kElevated, false, make<Command::Resolution>(), "command resolution", ""},
        {kElevated, false, make<Command::ClipboardRead>(), "", "command clipboardRead"},
        {kElevated, true, make<Command::FileList>(), "", "command fileList"},
        {kElevated, false, tool(ToolName::RegistryEditor), "", "command runTool"},
        {kElevated, true, make<Command::Text>(), "command text", ""},
    };
    for (const Row& row : rows) {
        const std::string what =
            std::string(session::wire_name(row.command)) + (row.user_running ? " (user's running)" : "");
        main_.seen.clear();
        user_.seen.clear();
        open(row.permissions, row.user_running);
        auto answer = ask(row.command, 1);
        ASSERT_TRUE(answer) << what << ": " << answer.error().chain();
        EXPECT_EQ(main_.seen, row.main_sees.empty() ? std::vector<std::string>{} : std::vector{row.main_sees}) << what;
        EXPECT_EQ(user_.seen, row.user_sees.empty() ? std::vector<std::string>{} : std::vector{row.user_sees}) << what;
        // The Viewer's input screen goes with the command.
        EXPECT_EQ(json::to_text(*answer->find("screen")), "1") << what;
        stop();
        desktop_.reset();
    }
}

TEST_F(SessionDesktop, FilesGoToTheUsersWorkerOfAnElevatedSessionOnly) {
    open(0x3F);
    ASSERT_TRUE(run(desktop_->request_with_data(file_read())));
    EXPECT_EQ(main_.seen, std::vector<std::string>{"file fileRead"});
    stop();

    main_.seen.clear();
    open(kElevated);
    ASSERT_TRUE(run(desktop_->request_with_data(file_read())));
    EXPECT_TRUE(main_.seen.empty());
    EXPECT_EQ(user_.seen, std::vector<std::string>{"file fileRead"});
    EXPECT_EQ(user_starts_, 1);
    EXPECT_TRUE(desktop_->user_worker_running());
}

TEST_F(SessionDesktop, SoundNeverStartsTheUsersWorker) {
    open(kElevated);
    auto sound = run(desktop_->take_sound(100, 1));
    ASSERT_TRUE(sound) << sound.error().chain();
    ASSERT_EQ(sound->packets.size(), 1u);
    EXPECT_EQ(std::string(sound->packets[0].begin(), sound->packets[0].end()), "main");
    EXPECT_EQ(user_starts_, 0);
    EXPECT_EQ(desktop_->tool_mask(), 0u) << "no tools before the user's worker runs";
    // Once the user's worker runs, sound and the tools are its.
    ASSERT_TRUE(ask(make<Command::ClipboardRead>()));
    sound = run(desktop_->take_sound(100, 1));
    ASSERT_TRUE(sound);
    EXPECT_EQ(std::string(sound->packets[0].begin(), sound->packets[0].end()), "user");
    EXPECT_EQ(desktop_->tool_mask(), kUserTools);
}

TEST_F(SessionDesktop, RefusedCommandsSendNothing) {
    open(0x03);
    EXPECT_EQ(answer_of(ask(tool(tools::ToolName::RegistryEditor))), kToolRefused);
    EXPECT_EQ(answer_of(ask(make<Command::Reboot>())), kCommandRefused);
    EXPECT_EQ(answer_of(ask(make<Command::RebootSafeMode>())), kCommandRefused);
    EXPECT_EQ(answer_of(ask(manage_op(manage::op::RegistryList{}))), kCommandRefused);
    EXPECT_TRUE(main_.seen.empty());
    EXPECT_TRUE(shutdown_.asked.empty());
}

TEST_F(SessionDesktop, TheSignInScreenHasNoUsersWorker) {
    session_.greeter = true;
    write_session();
    open(0x83);
    EXPECT_TRUE(desktop_->system_main());
    EXPECT_EQ(answer_of(ask(make<Command::ClipboardRead>())), kSignInForUserWork);
    EXPECT_EQ(user_starts_, 0);
    EXPECT_TRUE(main_.seen.empty());
}

TEST_F(SessionDesktop, RebootRestartsAfterItsGrace) {
    open(0x103);
    EXPECT_EQ(answer_of(ask(make<Command::Reboot>())), "null");
    ASSERT_EQ(shutdown_.asked.size(), 1u);
    EXPECT_EQ(shutdown_.asked[0], (os::ShutdownRequest{true, std::chrono::seconds(20), std::string(kRebootNotice)}));
    shutdown_.refuse = true;
    EXPECT_EQ(answer_of(ask(make<Command::Reboot>())), "logind refused to schedule the shutdown");
    EXPECT_TRUE(main_.seen.empty());
}

TEST_F(SessionDesktop, FlushDnsRunsInTheServiceEvenBesideAUsersWorker) {
    const auto system = paths::system_folder();
    std::filesystem::create_directories(system);
    test::write_script(system / "ipconfig.exe", "[ \"$1\" = /flushdns ] && touch " + (temp_.path() / "flushed").string());
    open(kElevated, true);
    EXPECT_EQ(answer_of(ask(tool(tools::ToolName::FlushDns))), R"({"done":true})");
    EXPECT_TRUE(std::filesystem::exists(temp_.path() / "flushed"));
    EXPECT_TRUE(main_.seen.empty());
    EXPECT_TRUE(user_.seen.empty());
}

TEST_F(SessionDesktop, ASignInChangeWhileTheWorkerAnswersReplacesTheFrame) {
    open(0x03);
    auto frame = run(desktop_->snapshot(0));
    ASSERT_TRUE(frame) << frame.error().chain();
    EXPECT_EQ(std::string((*frame)->begin(), (*frame)->end()), "main");
    main_.before_frame = [this] {
        session_.created_us = 78;  // signed out and in again
        write_session();
        later();
    };
    later();
    frame = run(desktop_->snapshot(0));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), "Windows sign-in changed; request a new support session");
    EXPECT_EQ(main_.seen, (std::vector<std::string>{"frame", "frame"}));
}

TEST_F(SessionDesktop, ReleaseReachesTheMainWorkerAfterTheSessionEnded) {
    open(0x03);
    session_.active = false;
    session_.console = false;
    write_session();
    later();
    EXPECT_EQ(answer_of(ask(make<Command::Pointer>())), "Selected Windows session ended");
    EXPECT_TRUE(main_.seen.empty()) << "nothing is sent once the session ended";
    EXPECT_TRUE(run(desktop_->release_input()));
    EXPECT_EQ(main_.seen, std::vector<std::string>{"release"});
}

TEST_F(SessionDesktop, CleanupScanTakesInTheUsersHalfOrNamesItsFailure) {
    ground_.run_in_service = [](manage::ManageState&, const manage::Request&) -> Result<json::Value> {
        return service_scan();
    };
    const Command scan = manage_op(manage::op::CleanupScan{});
    open(kElevated);
    EXPECT_EQ(answer_of(ask(scan)), R"({"targets":[{"available":true,"id":"windowsTemp"},{"id":"user"}]})");
    EXPECT_EQ(user_.seen, std::vector<std::string>{"command manage"});
    stop();

    // The user's worker cannot start: its failure's own text, in two unavailable entries.
    user_start_failure_ = Error("The worker ended before it connected (exit code 1)", Error("cause"));
    open(kElevated);
    const std::string text = std::string(kUserWorkerFailed) + "The worker ended before it connected (exit code 1): cause";
    EXPECT_EQ(answer_of(ask(scan)),
              R"({"targets":[{"available":true,"id":"windowsTemp"},{"available":false,"error":")" + text +
                  R"(","id":"userTemp"},{"available":false,"error":")" + text + R"(","id":"recycleBin"}]})");
    // The service's half failing is the answer, and the user's is not asked.
    ground_.run_in_service = [](manage::ManageState&, const manage::Request&) -> Result<json::Value> {
        return fail("scan refused");
    };
    const int starts = user_starts_;
    EXPECT_EQ(answer_of(ask(scan)), "scan refused");
    EXPECT_EQ(user_starts_, starts);
}

TEST_F(SessionDesktop, RegistryListAnswersFromTheServicesRegistry) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's management runs as root";
    open(kElevated);
    Command::Manage create;
    create.request_id = "m1";
    create.request.operation = manage::op::RegistryCreateKey{"HKLM\\SOFTWARE\\T"};
    EXPECT_EQ(answer_of(ask(make(std::move(create)))), R"({"created":true})");
    EXPECT_EQ(answer_of(ask(manage_op(manage::op::RegistryList{"HKLM\\SOFTWARE", 0}))),
              R"({"items":[{"kind":"key","name":"T"}],"next":null,"offset":0,"total":1})");
    EXPECT_TRUE(main_.seen.empty());
    EXPECT_TRUE(user_.seen.empty());
    EXPECT_EQ(user_starts_, 0);
}

TEST_F(SessionDesktop, SafeModeRestartIsTheRequestsOwnAndTheWatcherOnlyUndoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine registry and the LocalSystem checks need root";
    test::install_boot_tool(paths::system_folder());
    registry::Store store;
    test::ScriptedBoot boot;
    safemode::System system;
    system.registry = &store;
    system.boot = &boot;
    system.clock = &clock;
    system.shutdown = &shutdown_;
    system.log = &log;
    system.embedded = false;
    ground_.safe_mode = &system;
    clock.set_unix_seconds(1'800'000'000);
    open(0x43);
    EXPECT_TRUE(desktop_->can_restart_safe_mode());
    EXPECT_EQ(answer_of(ask(make<Command::RebootSafeMode>())), "null");
    // The request restarts once, after its grace.
    ASSERT_EQ(shutdown_.asked.size(), 1u);
    EXPECT_EQ(shutdown_.asked[0].grace, safemode::kRestartGrace);
    auto storage = state::open_host_storage_for_service(services);
    ASSERT_TRUE(storage);
    auto marked = state::state_file_exists(*storage, state::kSafeModeFile);
    ASSERT_TRUE(marked && *marked);
    // The restart never came: the watcher waits out the window, undoes the request and restarts nothing.
    ASSERT_EQ(detached_.size(), 1u);
    std::thread(detached_[0]).join();
    EXPECT_EQ(shutdown_.asked.size(), 1u);
    marked = state::state_file_exists(*storage, state::kSafeModeFile);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(*marked);
    auto entry = safemode::read_entry(system, system.service_name);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(*entry);

    // An embedded Host offers none.
    system.embedded = true;
    EXPECT_FALSE(desktop_->can_restart_safe_mode());
}

TEST_F(SessionDesktop, TheQueriesOfAnElevatedAndAUserSession) {
    SessionWorkers& elevated = open(kElevated);
    EXPECT_EQ(elevated.encoder_label(), "DXGI or GDI / H.264 or JPEG");
    EXPECT_EQ(elevated.host_actions(), (std::vector<std::string>{"restart", "sas"}));
    EXPECT_TRUE(elevated.can_use_privacy_screen());
    EXPECT_TRUE(elevated.can_annotate());
    EXPECT_TRUE(elevated.can_change_resolution());
    EXPECT_FALSE(elevated.offers_command_key());
    EXPECT_FALSE(elevated.can_restart_user());
    EXPECT_FALSE(elevated.can_restart_safe_mode()) << "no Safe Mode without its system";
    EXPECT_EQ(elevated.screens(), (std::vector<desktop::Screen>{{"main", 0, 0, 800, 600}}));
    EXPECT_EQ(elevated.describe_start(), "workers ready in 0.4 s");
    stop();
    SessionWorkers& user = open(0x3D);  // no control
    EXPECT_FALSE(user.can_use_privacy_screen());
    EXPECT_FALSE(user.can_annotate());
    EXPECT_FALSE(user.can_change_resolution());
}

TEST_F(SessionDesktop, AStoppedDesktopStopsBothWorkersAndRefusesEverything) {
    std::vector<std::string> releases;
    main_.releases = &releases;
    user_.releases = &releases;
    open(kElevated, true);
    stop();
    EXPECT_EQ(releases, (std::vector<std::string>{"user", "main"})) << "the user's worker works for the main one";
    EXPECT_FALSE(desktop_->user_worker_running());
    EXPECT_EQ(main_.seen, std::vector<std::string>{"release"});
    EXPECT_EQ(user_.seen, std::vector<std::string>{"release"});
    EXPECT_EQ(answer_of(ask(make<Command::Pointer>())), kWorkersStopped);
    EXPECT_FALSE(run(desktop_->release_input()));
    EXPECT_TRUE(desktop_->screens().empty());
    EXPECT_EQ(user_starts_, 0);
}

// A session's workers as the daemon starts them, played by the scripted program as root and as
// the session's user: each answer names the uid that gave it.
class SessionOverWorkerProcesses : public testing::WorkerProgramTest {
protected:
    void TearDown() override {
        if (desktop_) stop_on(rt_, *desktop_);
        desktop_.reset();
        WorkerProgramTest::TearDown();
    }

    Result<std::shared_ptr<SessionWorkers>> open(std::uint32_t permissions) {
        ground_.start = env_;
        ground_.blocking = async::blocking_pool(pool_);
        SessionStart start;
        start.target = target_;
        start.session_id = "s-9";
        start.technician = "Tess";
        start.permissions = permissions;
        auto opened = rt_.run(open_session_workers(ground_, std::move(start)));
        if (opened) desktop_ = *opened;
        return opened;
    }
    // The uid that answered, or the error.
    std::string uid_of(const Result<json::Value>& answer) {
        if (!answer) return answer.error().message();
        const json::Value* uid = answer->find("uid");
        return uid != nullptr ? json::to_text(*uid) : json::to_text(*answer);
    }
    std::string ask(Command command) { return uid_of(rt_.run(desktop_->request(std::move(command), 0))); }

    asio::thread_pool pool_{2};
    SessionGround ground_;
    std::shared_ptr<SessionWorkers> desktop_;
};

TEST_F(SessionOverWorkerProcesses, AnElevatedSessionShowsTheScreenAsRootAndServesTheUserAsTheUser) {
    play("good");
    auto opened = open(0x7F);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(pids_.size(), 2u);
    EXPECT_TRUE(desktop_->user_worker_running());
    EXPECT_EQ(desktop_->describe_start().rfind("workers ready in ", 0), 0u);
    EXPECT_EQ(desktop_->describe_start().find(';'), std::string::npos) << desktop_->describe_start();
    EXPECT_EQ(ask(make<Command::Pointer>()), "0");
    EXPECT_EQ(ask(make<Command::ClipboardRead>()), std::to_string(testing::kSessionUser));
    auto file = rt_.run(desktop_->request_with_data(file_read()));
    ASSERT_TRUE(file) << file.error().chain();
    EXPECT_EQ(json::to_text(*file->answer.find("uid")), std::to_string(testing::kSessionUser));
    auto frame = rt_.run(desktop_->snapshot(0));
    ASSERT_TRUE(frame) << frame.error().chain();
    EXPECT_EQ(std::string((*frame)->begin(), (*frame)->end()), "0");
    EXPECT_EQ(desktop_->tool_mask(), 0x1FFFFu);
    EXPECT_NE(seen("setup-seen", 0).find("\"elevated\": true"), std::string::npos);
    EXPECT_NE(seen("setup-seen", testing::kSessionUser).find("\"elevated\": false"), std::string::npos);
    stop_on(rt_, *desktop_);
    desktop_.reset();
    // Both let go of their input as they were stopped.
    EXPECT_EQ(seen("release-seen", 0), "{\"op\":\"release\"}");
    EXPECT_EQ(seen("release-seen", testing::kSessionUser), "{\"op\":\"release\"}");
}

TEST_F(SessionOverWorkerProcesses, AUsersWorkerThatFailsTwiceIsNotedAndRemembered) {
    play("exit1", "good");
    auto opened = open(0x7F);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(pids_.size(), 3u) << "the main worker, and the user's twice";
    const std::string error = "The worker ended before it connected (exit code 1)";
    const std::string failure = std::string(kUserWorkerFailed) + error;
    const std::string described = desktop_->describe_start();
    EXPECT_EQ(described.substr(described.find(" s; ") + 4),
              std::string(kUserWorkerGivenUp) + error + std::string(kUserWorkerOnItsOwn) + error);
    // Within the failure's 10 s nothing is tried again.
    EXPECT_EQ(ask(make<Command::ClipboardRead>()), failure);
    EXPECT_EQ(pids_.size(), 3u);
    EXPECT_EQ(ask(make<Command::Pointer>()), "0");
}

TEST_F(SessionOverWorkerProcesses, AUsersWorkerThatStartsOnItsSecondAttemptIsNotedAndServes) {
    play_in_turn({"exit1", "good"}, "good");
    auto opened = open(0x7F);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(pids_.size(), 3u) << "the main worker, and the user's twice";
    const std::string described = desktop_->describe_start();
    EXPECT_EQ(described.substr(described.find(" s; ") + 4),
              std::string(kUserWorkerSecondStart) + "The worker ended before it connected (exit code 1)");
    EXPECT_TRUE(desktop_->user_worker_running());
}

// The start asks how the machine booted: Safe Mode shows in the session's ready message.
TEST_F(SessionOverWorkerProcesses, TheStartProbesTheBootForSafeMode) {
    play("good");
    registry::Store store;
    test::ScriptedBoot boot;
    safemode::System system;
    system.registry = &store;
    system.boot = &boot;
    ground_.safe_mode = &system;
    for (const auto& [line, safe] : {std::pair{"BOOT_IMAGE=/vmlinuz root=/dev/sda1 velmora.safeboot=network", true},
                                     std::pair{"BOOT_IMAGE=/vmlinuz root=/dev/sda1", false}}) {
        boot.command_line = line;
        auto opened = open(0x03);
        ASSERT_TRUE(opened) << opened.error().chain();
        EXPECT_EQ(desktop_->in_safe_mode(), safe) << line;
        stop_on(rt_, *desktop_);
        desktop_.reset();
    }
}

TEST_F(SessionOverWorkerProcesses, TheMainWorkersFailureEndsTheStartAndLeavesNothing) {
    play("good", "exit1");
    auto opened = open(0x7F);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "The worker ended before it connected (exit code 1)");
    EXPECT_EQ(pids_.size(), 2u);  // the user's worker that started is stopped again: the tear-down checks it
}

TEST_F(SessionOverWorkerProcesses, AUsersSessionHasOneWorker) {
    play("good");
    auto opened = open(0x3F);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(pids_.size(), 1u);
    EXPECT_FALSE(desktop_->system_main());
    EXPECT_EQ(ask(make<Command::ClipboardRead>()), std::to_string(testing::kSessionUser));
    EXPECT_EQ(ask(make<Command::Pointer>()), std::to_string(testing::kSessionUser));
    EXPECT_EQ(desktop_->tool_mask(), kUserTools);
}

}  // namespace
}  // namespace velmora::worker
