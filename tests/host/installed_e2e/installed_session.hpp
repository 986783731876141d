#pragma once
// The installed Host holding granted sessions, end to end: Velmora-Service runs as the VelmoraHost
// unit of a systemd of the test's own, enrolled at the development server (or registered there
// as not enrolled); the server makes a session for it as a technician asks; the person at the PC
// answers the real message box on an
// Xvfb through XTest; the session's worker starts in the signed-in user's session (a logind
// record of the namespaces' own); the test Viewer joins; and the server hears the session's
// events. The fixture of installed_session_test.cpp, installed_session_live_test.cpp and
// installed_session_unasked_test.cpp, files apart so that no compile grows past what a shared
// build machine holds.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/manage/request.hpp"
#include "engine/paths/paths.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/prompts.hpp"
#include "host/enrollment/staging.hpp"
#include "host/status/pipe/ends.hpp"
#include "host/status/pipe/protocol.hpp"
#include "host/state/storage.hpp"
#include "platform/os/job.hpp"
#include "platform/secure_store/key_files.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"
#include "support/process.hpp"
#include "support/signed_requests.hpp"
#include "support/test_viewer.hpp"
#include "tests/host/main/installed_host_fixture.hpp"
#include "tests/host/worker/worker_world.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/tools/https_client.hpp"
// The X headers come last: their macros would break ours.
#include "tests/host/session_e2e/viewer_files.hpp"
#include "tests/host/session_e2e/viewer_input.hpp"
#include "tests/platform/x11/painter.hpp"
#include "tests/platform/x11/top_window.hpp"

namespace velmora::main::installed_e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NamespacedSystemd;
using testing::Picture;
using testing::TestViewer;

inline constexpr std::uint32_t kViewAndControl = 3;
inline constexpr std::uint32_t kElevatedEverything = 0x7F;  // view, input, clipboard and files both ways, elevated
inline constexpr uid_t kUser = worker::testing::kSessionUser;
// The user's sign-in as logind numbers it: its record, its scope and its programs' XDG_SESSION_ID,
// by which the session's locks are named.
inline constexpr std::string_view kSessionId = "2";

// Every process below the cgroup `root` whose account and command line `wanted` takes.
inline std::vector<pid_t> processes_below(const fs::path& root,
                                          const std::function<bool(uid_t, const std::string&)>& wanted) {
    std::vector<pid_t> out;
    std::error_code ec;
    std::vector<fs::path> groups{root};
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) groups.push_back(it->path());
    for (const fs::path& group : groups) {
        std::ifstream procs(group / "cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) {
            const fs::path proc = "/proc/" + std::to_string(pid);
            struct stat st{};
            if (::stat(proc.c_str(), &st) != 0) continue;
            // Read through a stream that turns a process ending meanwhile into a short read: an
            // iterator over a file buffer throws on the read error (ESRCH) that such an end gives.
            if (wanted(st.st_uid, velmora::test::read_text_file(proc / "cmdline"))) out.push_back(pid);
        }
    }
    return out;
}

// Every process of account `uid` below `root` that runs the Host program as a worker: tests
// beside this one have workers of the same user in namespaces of their own.
inline std::vector<pid_t> workers_of(const fs::path& root, uid_t uid) {
    return processes_below(root, [uid](uid_t owner, const std::string& line) {
        return owner == uid && line.find("--worker") != std::string::npos;
    });
}

// The support-request and notice boxes still open below `root`, of any account.
inline std::vector<pid_t> message_boxes(const fs::path& root) {
    return processes_below(root, [](uid_t, const std::string& line) {
        return line.find("velmora-message-box") != std::string::npos;
    });
}

inline std::vector<pid_t> user_workers(const fs::path& root) { return workers_of(root, kUser); }

// Each leaf with the command lines of the processes in it, for a failure's message.
inline std::string leaf_listing(const std::vector<fs::path>& leaves) {
    std::string out;
    for (const fs::path& leaf : leaves) {
        out += leaf.string() + ":";
        std::ifstream procs(leaf / "cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) {
            std::string line = velmora::test::read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            out += " [" + std::to_string(pid) + " " + line + "]";
        }
        out += "\n";
    }
    return out;
}

// The job leaves below `root`, at any depth.
inline std::vector<fs::path> job_leaves(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec) && it->path().filename().string().starts_with("velmora-job-")) out.push_back(it->path());
    }
    return out;
}

class InstalledSession : public test_support::InstalledHost {
protected:
    void SetUp() override {
        InstalledHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto probe = os::create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        install_program("platform/velmora-message-box");
        // A display given before the set-up (a bench's, shared with the Hosts it compares) is used as it is.
        if (display_.empty()) {
            auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
            ASSERT_TRUE(x) << x.error().chain();
            xvfb_.emplace(std::move(*x));
        }
        // The worker asks systemd over the system bus whether its pipes' server is the service:
        // the machine's bus units, which the systemd of our own keeps masked until asked.
        // The Host's event log is the journal, which a failure's message shows.
        for (const char* unit : {"dbus.socket", "dbus.service", "systemd-journald.socket", "systemd-journald.service",
                                 "systemd-journald-dev-log.socket"})
            fs::remove(systemd_->unit_dir() / unit);
        ASSERT_EQ(systemd_->systemctl({"daemon-reload"}).exit_code, 0);
        const auto journal = systemd_->systemctl({"start", "systemd-journald.socket", "systemd-journald.service"});
        ASSERT_EQ(journal.exit_code, 0) << journal.out << journal.err;
        const auto bus = systemd_->systemctl({"start", "dbus.socket", "dbus.service"});
        ASSERT_EQ(bus.exit_code, 0) << bus.out << bus.err;
        sign_in_user();
        ASSERT_FALSE(systemd_->cgroup2_root().empty());
        cgroup_ = systemd_->cgroup2_root();
    }
    void TearDown() override {
        // The user's processes go with the namespaces; nothing of theirs outlives the test.
        systemd_.reset();
    }

    // The user signed in on the Xvfb as logind records it: session kSessionId, shown on seat0; a
    // sign-in at another `realtime` is a new sign-in of the same session. `greeter`: nobody is
    // signed in there, and the display shows the sign-in screen.
    void record_session(int realtime, bool greeter = false) {
        const fs::path sessions = systemd_->inside("/run/systemd/sessions");
        fs::create_directories(sessions);
        const std::string id(kSessionId);
        const fs::path staged = sessions.parent_path() / (".session-" + id);
        test::write_text_file(staged, "UID=" + std::to_string(kUser) +
                                          "\nUSER=worker-test\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\n"
                                          "REMOTE=0\nTYPE=x11\nCLASS=" + (greeter ? "greeter" : "user") +
                                          "\nSEAT=seat0\nSCOPE=session-" + id + ".scope\n"
                                          "DISPLAY=" + display_ + "\nREALTIME=" + std::to_string(realtime) + "\n");
        fs::rename(staged, sessions / id);
    }
    void sign_in_user() {
        record_session(77);
        const fs::path seats = systemd_->inside("/run/systemd/seats");
        fs::create_directories(seats);
        // The session's scope, where its programs go and where sd-login finds their session.
        const fs::path scope = session_scope().relative_path();
        for (const fs::path& root : {systemd_->cgroup2_root(), systemd_->systemd_named_root()})
            if (!root.empty()) fs::create_directories(root / scope);
        test::write_text_file(seats / "seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n"
                                               "ACTIVE=2\nACTIVE_UID=" + std::to_string(kUser) + "\nSESSIONS=2\nUIDS=" +
                                                   std::to_string(kUser) + "\n");
        // An account of the namespaces' own copy of /etc, which the system bus asks about its peers.
        {
            std::ofstream(systemd_->inside("/etc/passwd"), std::ios::app)
                << "worker-test:x:" << kUser << ":" << kUser << "::" << home().string() << ":/usr/sbin/nologin\n";
            std::ofstream(systemd_->inside("/etc/group"), std::ios::app) << "worker-test:x:" << kUser << ":\n";
        }
        // The user's home, where the session's file area is; the folders above it only pass through.
        fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
        fs::create_directories(home());
        ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
        const fs::path runtime = systemd_->inside("/run/user/" + std::to_string(kUser));
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
        ::chmod(runtime.c_str(), 0700);
    }

    // An enrolment file in the machine's Host state folder, sealed with the machine's key, for a
    // client whose token the server knows.
    void stage_enrollment() {
        const std::string token(64, 'e');
        server_->accounts().add_enrollment_token(tenant_, "client-9", SecretBytes(std::string_view(token)));
        paths::Roots roots;
        roots.program_data = systemd_->inside("/var/lib/velmora");
        roots.program_files = systemd_->inside("/opt/velmora");
        roots.system_config = systemd_->inside("/etc/velmora");
        roots.system_folder = dir_.path() / "system";
        roots.start_menu_programs = dir_.path() / "start-menu";
        roots.public_desktop = dir_.path() / "public-desktop";
        paths::ScopedRoots moved(roots);
        platform::FileKeyStore keys;
        state::Services services;
        services.keys = &keys;
        auto storage = state::open_host_storage_for_service(services);
        ASSERT_TRUE(storage) << storage.error().chain();
        enrollment::RmmEnrollment staged;
        staged.token = SecretBytes(std::string_view(token));
        staged.tenant_id = tenant_;
        staged.client_id = "client-9";
        staged.issuer_key = server_->signer().issuer_key();
        auto written = state::write_rmm_enrollment(*storage, staged);
        ASSERT_TRUE(written) << written.error().chain();
    }

    // The session's scope in each cgroup hierarchy, where its programs go and where sd-login
    // finds their session.
    static fs::path session_scope() {
        return fs::path("/user.slice") / ("user-" + std::to_string(kUser) + ".slice") /
               ("session-" + std::string(kSessionId) + ".scope");
    }

    // How the Host comes to the server: enrolled in the organisation's client by the enrolment
    // file staged for it, or not enrolled, registering itself and reached by the support code it
    // shows (or by the PC's own password).
    enum class Enrolment : std::uint8_t { staged, none };
    // Defines and starts the Host's unit, here as the installer's own calls do.
    virtual void start_unit() { ASSERT_TRUE(installer::start_service_if_stopped(*control_, host_definition())); }
    // Starts the unit and waits for the Host's first heartbeat; its id and session key.
    void start_host(Enrolment enrolment = Enrolment::staged) {
        const bool enrolled = enrolment == Enrolment::staged;
        if (enrolled) {
            ASSERT_NO_FATAL_FAILURE(stage_enrollment());
        }
        ASSERT_NO_FATAL_FAILURE(start_unit());
        // A Host's start under systemd, its identity and its first calls take a while on a loaded
        // machine; a Host that never registers is told apart from a manager that did not answer.
        const bool registered = NamespacedSystemd::eventually(120s, [&] {
            const std::string id = host_id();
            if (id.empty()) return false;
            auto registration = server_->accounts().registration(tenant_, id);
            auto records = server_->host_records(tenant_, id);
            return registration && registration->pending != enrolled && records && !records->heartbeats.empty();
        });
        ASSERT_TRUE(registered) << unit_state() << "; " << systemd_->manager_note();
        host_ = host_id();
        host_key_ = server_->accounts().tenant_hosts(tenant_)[0].second;
        ASSERT_FALSE(host_key_.empty());
        pipes_before_ = pipes();
    }

    // The started Host's client lets unattended work run with `permissions` (view, control and
    // elevation unless told), at revision 1000; gives the policy.
    security::Policy allow_unattended_work(std::uint32_t permissions = 0x43) {
        security::Policy policy = test::host_policy("Unattended", permissions);
        policy.tenant_id = tenant_;
        policy.client_id = "client-9";
        policy.host_id = host_;
        policy.revision = 1000;
        policy.expires_at = 0;  // signed afresh for each answer
        EXPECT_TRUE(server_->set_host_policy(tenant_, host_, policy));
        return policy;
    }

    // A session made for the Host as a technician asks for it, asking the PC first.
    // `resume_of`: the session it resumes after a dropped connection; `observer_of`: the live
    // session a colleague with `keys` watches.
    std::string ask_for_session(std::uint32_t permissions = kViewAndControl, const std::string& resume_of = {},
                                const std::string& observer_of = {}, const transport::StaticKeyPair* keys = nullptr) {
        json::Object members{{"permissions", permissions}};
        if (keys != nullptr) members.emplace("viewerKey", keys->public_key);
        if (!resume_of.empty()) members.emplace("resumeOf", resume_of);
        if (!observer_of.empty()) members.emplace("observerOf", observer_of);
        return ask_for_session_with(std::move(members));
    }
    // The same with `members` of the hook's in place of the technician's key, view and control
    // and the ask of the PC.
    std::string ask_for_session_with(json::Object members) {
        json::Object body{{"tenantId", tenant_},             {"hostId", host_},
                          {"user", "technician"},            {"viewerKey", viewer_keys_.public_key},
                          {"permissions", kViewAndControl},  {"consentRequired", true},
                          {"reason", "Printer problem"}};
        for (auto& [key, value] : members) body.insert_or_assign(key, std::move(value));
        return session_made("/v1/test/sessions", json::Value(std::move(body)));
    }

    // The technician joins as the Viewer does, with the support code the PC shows.
    std::string join_with_code(const std::string& code) {
        json::Object body{{"hostId", nullptr},
                          {"code", code},
                          {"viewerKey", viewer_keys_.public_key},
                          {"permissions", kViewAndControl},
                          {"reason", "Printer problem"}};
        return session_made("/v1/remote/sessions", json::Value(std::move(body)),
                            {{"authorization", "Bearer " + std::string(testing::kViewerToken)}, {"x-tarnis", "1"}});
    }
    // The id of the session that POST `path` with `body` made; empty when the server refused.
    std::string session_made(const std::string& path, const json::Value& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        testing::Runtime runtime;
        auto answer = runtime.run(testing::https_request(server_->origin(), boost::beast::http::verb::post, path,
                                                         json::to_text(body), std::move(headers)));
        if (!answer) {
            ADD_FAILURE() << answer.error().chain();
            return {};
        }
        EXPECT_EQ(answer->status, 200u) << answer->body;
        auto made = json::from_text<json::Value>(answer->body);
        if (!made || made->find("session") == nullptr) return {};
        return *made->find("session")->find("id")->as_string();
    }

    // The person at the PC answers the box titled `title`: Yes by its mnemonic, No by Enter.
    bool answer_prompt(bool yes, std::string_view title = daemon::kSupportRequestTitle) {
        Display* d = XOpenDisplay(display_.c_str());
        if (d == nullptr) return false;
        const Window box = testing::wait_for_top_window(d, std::string(title));
        if (box != 0) {
            if (yes) testing::press_in_window(d, box, XK_y, XK_Alt_L);
            else testing::press_in_window(d, box, XK_Return);
        }
        XCloseDisplay(d);
        return box != 0;
    }

    // The Windows session and sign-in that the not enrolled Host's support code is for, as it
    // registered them.
    json::Value code_target() {
        auto registration = server_->accounts().registration(tenant_, host_);
        if (!registration || !registration->code_target) return nullptr;
        return json::from_text<json::Value>(*registration->code_target).value_or(json::Value(nullptr));
    }

    // Python lines defining into_session_scope(scope): the running process moves into the
    // session's scope `scope` in each hierarchy systemd tracks processes in, where sd-login finds
    // its session. The service takes requests only from a session it can tell, and the test runs
    // outside the namespaces, so its clients there are entered into that scope first.
    static constexpr std::string_view kIntoSessionScope = R"py(
def into_session_scope(scope):
    for line in open('/proc/self/mountinfo'):
        fields, _, rest = line.partition(' - ')
        kind, _, options = rest.split(' ')[:3]
        if kind == 'cgroup2' or (kind == 'cgroup' and 'name=systemd' in options.strip().split(',')):
            try:
                with open(fields.split(' ')[4] + scope + '/cgroup.procs', 'w') as procs:
                    procs.write('0')
            except OSError:
                pass
)py";
    // `action` sent through the service's status pipe as a program of the user's session sends it
    // (a small Python client entered in the session's scope, running as root as an administrator's
    // window does): the reply, or why there is none.
    Result<json::Value> status_pipe_reply(status::Action action) {
        static constexpr std::string_view kClient = R"py(
import socket, struct, sys
into_session_scope(sys.argv[2])
pipe = socket.socket(socket.AF_UNIX)
pipe.connect(sys.argv[1])
request = sys.stdin.buffer.read()
pipe.sendall(struct.pack('<I', len(request)) + request)
def exactly(n):
    got = b''
    while len(got) < n:
        more = pipe.recv(n - len(got))
        if not more:
            sys.exit('the status pipe closed before its reply')
        got += more
    return got
reply = exactly(struct.unpack('<I', exactly(4))[0])
pipe.sendall(b'\0')
sys.stdout.buffer.write(reply)
)py";
        std::string request = status::write_action(action);
        status::wipe_action(action);
        const auto sent = systemd_->enter({velmora::test::python(), "-c", std::string(kIntoSessionScope) + std::string(kClient),
                                           status::status_socket(status::kStatusFolder, status::kHostStatusPipe).string(),
                                           session_scope().string()},
                                          request);
        std::fill(request.begin(), request.end(), '\0');
        if (sent.exit_code != 0) return fail("the status pipe's client failed: " + sent.err);
        auto reply = json::from_text<json::Value>(sent.out);
        if (!reply) return fail("the status pipe answered " + sent.out);
        return std::move(*reply);
    }
    // An administrator in the user's session sets the PC's password through the service's status
    // pipe, as the status window would; the failure text, empty once the reply shows it set.
    std::string set_pc_password(std::string password) {
        auto reply = status_pipe_reply(status::SetPcPassword{std::move(password)});
        if (!reply) return reply.error().chain();
        const json::Value* status = reply->find("status");
        const json::Value* set = status != nullptr ? status->find("pcPassword") : nullptr;
        return set != nullptr && !set->is_null() ? std::string() : "the status pipe answered " + json::to_text(*reply);
    }
    // The command line that runs `args` as the signed-in user, in the environment a program of
    // the user's session has: the user's home, runtime folder, session bus and the session's id
    // (pam_systemd sets it in a sign-in), and `env` beside.
    std::vector<std::string> user_command(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        const std::string uid = std::to_string(kUser);
        const std::string runtime = "/run/user/" + uid;
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                      "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                      "XDG_RUNTIME_DIR=" + runtime, "XDG_SESSION_ID=" + std::string(kSessionId),
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // `args` run inside the namespaces as the signed-in user (see user_command).
    velmora::test::ProcessResult as_user(std::vector<std::string> args) const {
        return systemd_->enter(user_command(std::move(args)));
    }
    // The user's session bus at the runtime folder's "bus", where GNOME keeps its settings (through
    // dconf, which the bus starts); its daemon ends with the namespaces. Why not, empty when it runs.
    std::string start_user_bus() {
        const auto started = as_user({"/usr/bin/dbus-daemon", "--session", "--fork",
                                      "--address=unix:path=/run/user/" + std::to_string(kUser) + "/bus"});
        return started.exit_code == 0 ? std::string() : "dbus-daemon: " + started.err;
    }
    // A key of the user's GNOME desktop background, as gsettings prints it.
    std::string background(const std::string& key) {
        auto r = as_user({"/usr/bin/gsettings", "get", "org.gnome.desktop.background", key});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.exit_code == 0 ? r.out : "gsettings: " + r.err;
    }

    // The PC's password as the technician's Viewer seals it for this Host and that Viewer's key.
    std::string sealed_password(std::string password) {
        auto sealed = pc_password::seal_password(host_key_, tenant_, host_, viewer_keys_.public_key, password,
                                                 static_cast<std::uint64_t>(std::time(nullptr)));
        EXPECT_TRUE(sealed) << sealed.error().chain();
        return sealed ? *sealed : std::string();
    }

    // The service's own lines in the namespaces' journal.
    std::string journal() const {
        return systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", "VelmoraHost.service"}).out;
    }
    // Waits for `more` heartbeats of the started Host after those so far, waking its long poll:
    // work offered before them has been looked at.
    bool heartbeats_pass(std::size_t more) {
        const auto count = [&]() -> std::size_t {
            auto records = server_->host_records(tenant_, host_);
            return records ? records->heartbeats.size() : 0;
        };
        const std::size_t from = count();
        return NamespacedSystemd::eventually(60s, [&] {
            if (count() >= from + more) return true;
            (void)server_->wake_host(tenant_, host_);
            return false;
        });
    }

    std::vector<devserver::HostEvent> events(const std::string& session) {
        std::vector<devserver::HostEvent> out;
        auto records = server_->host_records(tenant_, host_);
        if (records)
            for (const auto& e : records->events)
                if (e.session == session) out.push_back(e);
        return out;
    }
    static bool has(const std::vector<devserver::HostEvent>& events, std::string_view kind) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; });
    }
    std::string listing(const std::vector<devserver::HostEvent>& events) {
        std::string out = unit_state() + "; " + std::to_string(heartbeats()) + " heartbeats\n";
        if (auto records = server_->host_records(tenant_, host_); records && !records->heartbeats.empty())
            out += "last heartbeat: " + json::to_text(records->heartbeats.back()) + "\n";
        out += "journal:\n" + journal() + "\n";
        for (const auto& e : events) out += e.kind + " (" + e.detail + ")\n";
        return out;
    }
    bool ended(const std::string& session) {
        const auto seen = events(session);
        return has(seen, "session.ended") || has(seen, "session.interrupted");
    }

    // The pipes in the service's socket folder.
    std::set<std::string> pipes() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(systemd_->inside("/run/velmora"), ec))
            if (e.is_socket(ec)) out.insert(e.path().filename().string());
        return out;
    }

    // Nothing of the session is left: no worker, no job leaf anywhere in the namespaces, no pipe
    // beyond those before it.
    void expect_nothing_left() {
        EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return user_workers(cgroup_).empty(); }))
            << user_workers(cgroup_).size() << " workers still run";
        EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return message_boxes(cgroup_).empty(); }))
            << message_boxes(cgroup_).size() << " message boxes still open";
        expect_no_job_leaves();
        EXPECT_EQ(pipes(), pipes_before_);
    }
    // No job leaf anywhere in the namespaces, looked for until gone: a leaf goes as its job closes.
    void expect_no_job_leaves() {
        EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return job_leaves(cgroup_).empty(); }))
            << leaf_listing(job_leaves(cgroup_));
    }

    // The Viewer's side of a session on a thread of its own, whose steps `play` takes.
    class ViewerThread {
    public:
        // `keys`: a colleague's; none: the technician's.
        ViewerThread(InstalledSession& fixture, std::string session,
                     std::function<asio::awaitable<std::string>(TestViewer&)> play,
                     const transport::StaticKeyPair* keys = nullptr)
            : thread_([&fixture, session = std::move(session), play = std::move(play), keys, this] {
                  testing::Runtime runtime;
                  try {
                  error_ = runtime.run(
                      [](InstalledSession* f, std::string s,
                         std::function<asio::awaitable<std::string>(TestViewer&)> steps,
                         const transport::StaticKeyPair* own) -> asio::awaitable<std::string> {
                          transport::Environment env;
                          auto joining = TestViewer::join(f->server_->origin(), s, testing::viewer_headers(),
                                                          own != nullptr ? *own : f->viewer_keys_, f->host_key_, env);
                          auto joined = co_await std::move(joining);
                          if (!joined) co_return "joining: " + joined.error().chain();
                          auto playing = steps(**joined);
                          co_return co_await std::move(playing);
                      }(&fixture, session, play, keys),
                      120s);
                  } catch (const std::exception& e) {
                      error_ = e.what();
                  }
                  done_ = true;
              }) {}
        ~ViewerThread() {
            if (thread_.joinable()) thread_.join();
        }
        // The first failure's text once the Viewer has finished, empty when none.
        std::string result() {
            if (thread_.joinable()) thread_.join();
            return error_;
        }
        bool done() const { return done_; }

    private:
        std::string error_;
        std::atomic<bool> done_{false};
        std::thread thread_;
    };

    // Asks for H.264 and waits for a picture of the red square a test drew at (400, 300) on the
    // display; why none came, empty when one did.
    static asio::awaitable<std::string> see_red_square(TestViewer& v) {
        const session::Command h264 = session::Command::VideoFormat{true};
        auto asked = co_await v.send(h264);
        if (!asked) co_return asked.error().chain();
        const std::function<bool(const Picture&)> drawn = [](const Picture& p) {
            return testing::near(p.at(450, 350), testing::Rgb{255, 0, 0});
        };
        auto seen = co_await v.picture(drawn);
        if (!seen) co_return "no picture showed the display: " + seen.error().chain();
        co_return std::string();
    }

    // Reads until the Host closes the session.
    static asio::awaitable<void> read_to_end(TestViewer& v) {
        for (;;) {
            auto next = co_await v.receive();
            if (!next) co_return;
        }
    }

    // The session's Viewer takes "ready" and reads until the Host closes the session; `meanwhile`
    // runs once the session is live. The Viewer's failure (empty when none) and how many of the
    // user's workers ran at "ready".
    struct LiveRun {
        std::string error;
        std::size_t workers = 0;
    };
    LiveRun while_live(const std::string& session, const std::function<void()>& meanwhile) {
        std::atomic<bool> live{false};
        LiveRun run;
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            run.workers = user_workers(cgroup_).size();
            live = true;
            co_await read_to_end(v);
            co_return std::string();
        });
        if (NamespacedSystemd::eventually(60s, [&] { return live.load() || viewer.done(); }) && live) meanwhile();
        run.error = viewer.result();
        return run;
    }

    // A session that asks nobody at the PC, from its Viewer's side: it takes "ready", sees the red
    // square on the display and ends the session, which must end with nothing left. Counted at
    // "ready", the workers of the user and of root; the events the server heard ("kind: detail")
    // before "session.started", which must come with its workers' start, and from "session.ended"
    // on, once `end_events` of those came.
    struct UnaskedRun {
        std::size_t user_workers = 0, root_workers = 0;
        std::vector<std::string> before_start, ends;
    };
    UnaskedRun run_unasked(const std::string& session, std::size_t end_events = 1) {
        UnaskedRun run;
        testing::Painter painter(display_);
        EXPECT_TRUE(painter.ok());
        painter.rectangle(400, 300, 100, 100, 0xFF0000);
        {
            ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
                auto message = co_await v.message("ready");
                if (!message) co_return "ready: " + message.error().chain();
                run.user_workers = user_workers(cgroup_).size();
                run.root_workers = workers_of(cgroup_, 0).size();
                auto seeing = see_red_square(v);
                if (std::string unseen = co_await std::move(seeing); !unseen.empty()) co_return unseen;
                const session::Command end = session::Command::End{};
                auto ending = v.send(end);
                if (auto sent = co_await std::move(ending); sent) co_await read_to_end(v);
                co_return std::string();
            });
            EXPECT_EQ(viewer.result(), "") << listing(events(session));
        }
        const auto first = [](const std::vector<devserver::HostEvent>& seen, std::string_view kind) {
            return std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == kind; });
        };
        EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] {
            const auto seen = events(session);
            return seen.end() - first(seen, "session.ended") >= static_cast<std::ptrdiff_t>(end_events);
        })) << listing(events(session));
        const auto seen = events(session);
        const auto text = [](const devserver::HostEvent& e) { return e.kind + ": " + e.detail; };
        const auto started = first(seen, "session.started");
        if (started == seen.end()) {
            ADD_FAILURE() << "the session never started; " << listing(seen);
        } else {
            EXPECT_NE(started->detail.find("workers ready in"), std::string::npos) << started->detail;
            std::transform(seen.begin(), started, std::back_inserter(run.before_start), text);
        }
        std::transform(first(seen, "session.ended"), seen.end(), std::back_inserter(run.ends), text);
        expect_nothing_left();
        return run;
    }

    // A live session whose next heartbeat `refuse` makes the server refuse for the PC's identity; the
    // session's id. The Viewer's session closes, nothing is left and the service runs on.
    std::string refused_while_live(const std::function<void()>& refuse) {
        start_host();
        const std::string session = ask_for_session();
        EXPECT_FALSE(session.empty());
        if (session.empty()) return {};
        EXPECT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
        const LiveRun run = while_live(session, [&] {
            refuse();
            EXPECT_TRUE(server_->wake_host(tenant_, host_));
        });
        EXPECT_EQ(run.error, "");
        expect_nothing_left();
        EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
        return session;
    }

    fs::path home() const { return dir_.path() / "home"; }

    test::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    fs::path cgroup_;
    std::string host_, host_key_;
    std::set<std::string> pipes_before_;
    transport::StaticKeyPair viewer_keys_ = *transport::generate_static_keypair();
};

}  // namespace velmora::main::installed_e2e
