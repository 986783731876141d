// A granted session through the installed Host, end to end: Velmora-Service runs as the
// VelmoraHost unit of a systemd of the test's own, enrolled at the development server; the
// server makes a session for it as a technician asks; the person at the PC answers the real
// message box on an Xvfb through XTest; the session's worker starts in the signed-in user's
// session (a logind record of the namespaces' own); the test Viewer sees the display and types
// into a window there; and the server hears the session's events in order, with no worker, job
// leaf or pipe left behind. Then the same set-up's other roads and faults: an elevated session's
// files, a colleague watching, the prompt declined, the Viewer dropping and resuming, the worker
// killed, a new sign-in, a heartbeat the server refuses (401 and 403), and the service stopped
// mid-session.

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
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/manage/request.hpp"
#include "engine/paths/paths.hpp"
#include "host/daemon/granted_session.hpp"
#include "host/daemon/prompts.hpp"
#include "host/enrollment/staging.hpp"
#include "host/state/storage.hpp"
#include "platform/os/job.hpp"
#include "platform/secure_store/key_files.hpp"
#include "support/async.hpp"
#include "support/file_bytes.hpp"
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

namespace velmora::main {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NamespacedSystemd;
using testing::Picture;
using testing::TestViewer;

constexpr std::uint32_t kViewAndControl = 3;
constexpr std::uint32_t kElevatedEverything = 0x7F;  // view, input, clipboard and files both ways, elevated
constexpr uid_t kUser = worker::testing::kSessionUser;

// Every process of account `uid` below the cgroup `root` that runs the Host program as a worker:
// tests beside this one have workers of the same user in namespaces of their own.
std::vector<pid_t> workers_of(const fs::path& root, uid_t uid) {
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
            if (::stat(proc.c_str(), &st) != 0 || st.st_uid != uid) continue;
            std::ifstream in(proc / "cmdline", std::ios::binary);
            const std::string line((std::istreambuf_iterator<char>(in)), {});
            if (line.find("--worker") != std::string::npos) out.push_back(pid);
        }
    }
    return out;
}

std::vector<pid_t> user_workers(const fs::path& root) { return workers_of(root, kUser); }

// Each leaf with the command lines of the processes in it, for a failure's message.
std::string leaf_listing(const std::vector<fs::path>& leaves) {
    std::string out;
    for (const fs::path& leaf : leaves) {
        out += leaf.string() + ":";
        std::ifstream procs(leaf / "cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(in)), {});
            std::replace(line.begin(), line.end(), '\0', ' ');
            out += " [" + std::to_string(pid) + " " + line + "]";
        }
        out += "\n";
    }
    return out;
}

// The job leaves below `root`, at any depth.
std::vector<fs::path> job_leaves(const fs::path& root) {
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
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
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
        stage_enrollment();
        ASSERT_FALSE(systemd_->cgroup2_root().empty());
        cgroup_ = systemd_->cgroup2_root();
    }
    void TearDown() override {
        // The user's processes go with the namespaces; nothing of theirs outlives the test.
        systemd_.reset();
    }

    // The user signed in on the Xvfb as logind records it: session 2, shown on seat0; a sign-in
    // at another `realtime` is a new sign-in of the same session.
    void record_session(int realtime) {
        const fs::path sessions = systemd_->inside("/run/systemd/sessions");
        fs::create_directories(sessions);
        const fs::path staged = sessions.parent_path() / ".session-2";
        test::write_text_file(staged, "UID=" + std::to_string(kUser) +
                                          "\nUSER=worker-test\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\n"
                                          "REMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\nSCOPE=session-2.scope\n"
                                          "DISPLAY=" + display_ + "\nREALTIME=" + std::to_string(realtime) + "\n");
        fs::rename(staged, sessions / "2");
    }
    void sign_in_user() {
        record_session(77);
        const fs::path seats = systemd_->inside("/run/systemd/seats");
        fs::create_directories(seats);
        // The session's scope, where its programs go and where sd-login finds their session.
        const fs::path scope = fs::path("user.slice") / ("user-" + std::to_string(kUser) + ".slice") / "session-2.scope";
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
        server_->accounts().add_enrollment_token("development", "client-9", SecretBytes(std::string_view(token)));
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
        staged.tenant_id = "development";
        staged.client_id = "client-9";
        staged.issuer_key = server_->signer().issuer_key();
        auto written = state::write_rmm_enrollment(*storage, staged);
        ASSERT_TRUE(written) << written.error().chain();
    }

    // Starts the unit and waits for the enrolled Host's heartbeat; its id and session key.
    void start_host() {
        ASSERT_TRUE(installer::start_service_if_stopped(*control_, host_definition()));
        const bool enrolled = NamespacedSystemd::eventually(60s, [&] {
            const std::string id = host_id();
            if (id.empty()) return false;
            auto registration = server_->accounts().registration("development", id);
            auto records = server_->host_records("development", id);
            return registration && !registration->pending && records && !records->heartbeats.empty();
        });
        ASSERT_TRUE(enrolled) << unit_state();
        host_ = host_id();
        host_key_ = server_->accounts().tenant_hosts("development")[0].second;
        ASSERT_FALSE(host_key_.empty());
        pipes_before_ = pipes();
    }

    // A session made for the Host as a technician asks for it, asking the PC first.
    // `resume_of`: the session it resumes after a dropped connection; `observer_of`: the live
    // session a colleague with `keys` watches.
    std::string ask_for_session(std::uint32_t permissions = kViewAndControl, const std::string& resume_of = {},
                                const std::string& observer_of = {}, const transport::StaticKeyPair* keys = nullptr) {
        json::Object body{{"tenantId", "development"},  {"hostId", host_},
                          {"user", "technician"},       {"viewerKey", (keys != nullptr ? *keys : viewer_keys_).public_key},
                          {"permissions", permissions}, {"consentRequired", true},
                          {"reason", "Printer problem"}};
        if (!resume_of.empty()) body.emplace("resumeOf", resume_of);
        if (!observer_of.empty()) body.emplace("observerOf", observer_of);
        testing::Runtime runtime;
        auto answer = runtime.run(testing::https_request(server_->origin(), boost::beast::http::verb::post,
                                                         "/v1/test/sessions", json::to_text(json::Value(std::move(body)))));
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

    std::vector<devserver::HostEvent> events(const std::string& session) {
        std::vector<devserver::HostEvent> out;
        auto records = server_->host_records("development", host_);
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
        if (auto records = server_->host_records("development", host_); records && !records->heartbeats.empty())
            out += "last heartbeat: " + json::to_text(records->heartbeats.back()) + "\n";
        out += "journal:\n" + systemd_->enter({"/usr/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-u", "VelmoraHost.service"}).out + "\n";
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
        EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return job_leaves(cgroup_).empty(); }))
            << leaf_listing(job_leaves(cgroup_));
        EXPECT_EQ(pipes(), pipes_before_);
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
    std::string refused_while_live(const std::function<void()>& refuse);

    fs::path home() const { return dir_.path() / "home"; }

    test::TempDir dir_;
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    fs::path cgroup_;
    std::string host_, host_key_;
    std::set<std::string> pipes_before_;
    transport::StaticKeyPair viewer_keys_ = *transport::generate_static_keypair();
};

TEST_F(InstalledSession, AnAcceptedSessionShowsTheDisplayTakesInputAndEndsWithNothingLeft) {
    start_host();
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(400, 300, 100, 100, 0xFF0000);
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return has(events(session), "consent.accepted"); }))
        << listing(events(session));

    testing::ClientWindow window(display_, 320, 240);
    std::string ready;
    std::size_t workers_in_session = 0;
    e2e::test::InputSeen input;
    std::atomic<int> step{0};  // how far the Viewer came, for a failure's message
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            step = 1;
            auto message = co_await v.message("ready");
            step = 2;
            if (!message) co_return "ready: " + message.error().chain();
            ready = json::to_text(*message);
            workers_in_session = user_workers(cgroup_).size();
            const session::Command h264 = session::Command::VideoFormat{true};
            auto asked = co_await v.send(h264);
            if (!asked) co_return asked.error().chain();
            const std::function<bool(const Picture&)> drawn = [](const Picture& p) {
                return testing::near(p.at(450, 350), testing::Rgb{255, 0, 0});
            };
            auto seen = co_await v.picture(drawn);
            if (!seen) co_return "no picture showed the display: " + seen.error().chain();
            step = 3;
            input = co_await e2e::test::point_and_type(v, window);
            step = 4;
            const session::Command end = session::Command::End{};
            auto ending = v.send(end);
            if (auto sent = co_await std::move(ending); sent) co_await read_to_end(v);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << "at step " << step << "; " << listing(events(session));
    }
    EXPECT_NE(ready.find(R"("width":640)"), std::string::npos) << ready;
    EXPECT_EQ(workers_in_session, 1u) << "a user's session has its main worker only";
    ASSERT_EQ(input.pointer.size(), 1u);
    EXPECT_EQ(input.pointer[0].type, MotionNotify);
    EXPECT_EQ(std::pair(input.pointer[0].x, input.pointer[0].y), std::pair(100, 50));
    EXPECT_EQ(input.typed, (std::vector<KeySym>{XK_h, XK_e, XK_l, XK_l, XK_o}));

    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(session), "session.ended"); }))
        << listing(events(session));
    const auto seen = events(session);
    ASSERT_GE(seen.size(), 3u) << listing(seen);
    EXPECT_EQ(seen.front().kind, "consent.accepted") << listing(seen);
    EXPECT_EQ(seen.front().detail, "Approved permissions: 3");
    EXPECT_EQ(seen.back().kind, "session.ended") << listing(seen);
    const auto started = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.kind == "session.started"; });
    ASSERT_NE(started, seen.end()) << listing(seen);
    EXPECT_EQ(started - seen.begin(), 1) << listing(seen);
    EXPECT_NE(started->detail.find("workers ready in"), std::string::npos) << started->detail;
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

// Elevated, the main worker runs as root and the files go through the user's worker beside it,
// as the user, both ways; a disk cleanup scan takes in the user's half from that worker.
TEST_F(InstalledSession, AnElevatedSessionMovesFilesAndScansTheUsersCleanupThroughTheUsersWorker) {
    const fs::path area = home() / "Downloads" / "Velmora";
    const fs::path trash = home() / ".local" / "share" / "Trash";
    fs::create_directories(area);
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    const auto sent = velmora::test::pattern(100'000, 5), kept = velmora::test::pattern(70'001, 6);
    velmora::test::write_bytes(area / "on-the-pc.bin", kept);
    // Something the user threw away long ago.
    velmora::test::write_bytes(trash / "files" / "old.bin", velmora::test::pattern(1'234, 7));
    test::write_text_file(trash / "info" / "old.bin.trashinfo",
                          "[Trash Info]\nPath=/old.bin\nDeletionDate=2020-01-02T03:04:05\n");
    for (const auto& e : fs::recursive_directory_iterator(home()))
        ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
    start_host();
    const std::string session = ask_for_session(kElevatedEverything);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    std::vector<std::uint8_t> downloaded;
    json::Value cleanup;
    std::size_t user_workers_seen = 0, root_workers_seen = 0;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            auto uploading = e2e::test::upload(v, "from-the-viewer.bin", sent, sent.size());
            auto uploaded = co_await std::move(uploading);
            if (!uploaded) co_return "upload: " + uploaded.error().chain();
            auto downloading = e2e::test::download(v, "on-the-pc.bin");
            auto got = co_await std::move(downloading);
            if (!got) co_return "download: " + got.error().chain();
            downloaded = std::move(*got);
            const session::Command scan = session::Command::Manage{"s1", manage::Request{manage::op::CleanupScan{}}};
            auto scanning = v.send(scan);
            if (auto asked = co_await std::move(scanning); !asked) co_return "cleanup scan: " + asked.error().chain();
            auto scanned = co_await v.message("manageResult", std::chrono::seconds(20));
            if (!scanned) co_return "cleanup scan: " + scanned.error().chain();
            cleanup = *scanned;
            user_workers_seen = user_workers(cgroup_).size();
            root_workers_seen = workers_of(cgroup_, 0).size();
            const session::Command end = session::Command::End{};
            auto ending = v.send(end);
            if (auto ended_now = co_await std::move(ending); ended_now) co_await read_to_end(v);
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "") << listing(events(session));
    }
    EXPECT_EQ(velmora::test::read_bytes(area / "from-the-viewer.bin"), sent);
    EXPECT_EQ(downloaded, kept);
    struct stat st{};
    ASSERT_EQ(::stat((area / "from-the-viewer.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << "the upload was written by the user's worker";
    // The user's half: the old file in the user's Trash, counted by the user's worker.
    const std::string scan = json::to_text(cleanup);
    EXPECT_NE(scan.find(R"({"available":true,"bytes":1234,"files":1,"id":"recycleBin","partial":false})"),
              std::string::npos)
        << scan;
    EXPECT_NE(scan.find(R"("id":"userTemp")"), std::string::npos) << scan;
    EXPECT_EQ(root_workers_seen, 1u) << "the main worker runs as root";
    EXPECT_EQ(user_workers_seen, 1u) << "the user's worker runs beside it";
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(session), "session.ended"); }))
        << listing(events(session));
    expect_nothing_left();
    EXPECT_TRUE(workers_of(cgroup_, 0).empty());
}

TEST_F(InstalledSession, ADeclinedPromptIsDeniedOnceAndStartsNoWorker) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(false)) << "the support request box never appeared; " << listing(events(session));
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return has(events(session), "consent.denied"); }))
        << listing(events(session));
    // A pass more, so that anything the denial could still start would show.
    const std::size_t before = heartbeats();
    ASSERT_TRUE(server_->wake_host("development", host_));
    EXPECT_TRUE(NamespacedSystemd::eventually(30s, [&] { return heartbeats() > before; }));
    const auto seen = events(session);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].kind, "consent.denied");
    EXPECT_EQ(seen[0].detail, daemon::kDeclined);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.kind == "consent.denied"; }), 1)
        << listing(seen);
    EXPECT_FALSE(has(seen, "consent.accepted") || has(seen, "session.started")) << listing(seen);
    EXPECT_TRUE(user_workers(cgroup_).empty());
    expect_nothing_left();
}

TEST_F(InstalledSession, AKilledWorkerEndsTheSessionWithItsErrorAndLeavesNothing) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    std::string killed;
    {
        ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            const auto workers = user_workers(cgroup_);
            if (workers.size() != 1) co_return std::to_string(workers.size()) + " workers in the session";
            ::kill(workers[0], SIGKILL);
            killed = std::to_string(workers[0]);
            co_await read_to_end(v);  // the Host closes the session
            co_return std::string();
        });
        EXPECT_EQ(viewer.result(), "");
    }
    ASSERT_FALSE(killed.empty());
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));
    const auto seen = events(session);
    EXPECT_EQ(seen.front().kind, "consent.accepted") << listing(seen);
    // The session ended on the worker's failure, which its end event carries.
    EXPECT_TRUE(seen.back().kind == "session.ended" || seen.back().kind == "session.interrupted") << listing(seen);
    EXPECT_FALSE(seen.back().detail.empty()) << listing(seen);
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

TEST_F(InstalledSession, AViewerThatDropsInterruptsTheSessionAndItsResumeNeedsNoNewConsent) {
    start_host();
    const std::string first = ask_for_session();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(first));
    // The Viewer goes away without a word once the session is ready.
    const auto ready_and_gone = [](TestViewer& v) -> asio::awaitable<std::string> {
        auto message = co_await v.message("ready");
        if (!message) co_return "ready: " + message.error().chain();
        co_return std::string();
    };
    EXPECT_EQ(ViewerThread(*this, first, ready_and_gone).result(), "");
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return ended(first); })) << listing(events(first));
    EXPECT_EQ(events(first).back().kind, "session.interrupted") << listing(events(first));
    EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return user_workers(cgroup_).empty(); }));

    // Resumed with the same rights: no box, the first session's consent carries over.
    const std::string resumed = ask_for_session(kViewAndControl, first);
    ASSERT_FALSE(resumed.empty());
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return has(events(resumed), "consent.accepted"); }))
        << listing(events(resumed));
    EXPECT_EQ(events(resumed).front().detail, "Resumed after the connection dropped; the consent given for session " +
                                                  first + " carries over");
    EXPECT_EQ(ViewerThread(*this, resumed, ready_and_gone).result(), "");
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return ended(resumed); })) << listing(events(resumed));

    // A resume that asks for one more right asks the person at the PC again.
    const std::string more = ask_for_session(kViewAndControl | 0x04, resumed);
    ASSERT_FALSE(more.empty());
    EXPECT_TRUE(answer_prompt(false)) << "no box for a resume with more rights; " << listing(events(more));
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return has(events(more), "consent.denied"); }))
        << listing(events(more));
    expect_nothing_left();
}

TEST_F(InstalledSession, AColleagueIsAskedForThenWatchesOverItsOwnConnection) {
    start_host();
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(400, 300, 100, 100, 0xFF0000);
    const std::string primary = ask_for_session();
    ASSERT_FALSE(primary.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(primary));
    std::atomic<bool> live{false}, watched{false};
    std::string watcher_error;
    {
        ViewerThread viewer(*this, primary, [&](TestViewer& v) -> asio::awaitable<std::string> {
            auto message = co_await v.message("ready");
            if (!message) co_return "ready: " + message.error().chain();
            live = true;
            asio::steady_timer wait(co_await asio::this_coro::executor);
            for (int i = 0; i < 600 && !watched; ++i) {
                wait.expires_after(100ms);
                co_await wait.async_wait(asio::use_awaitable);
            }
            const session::Command end = session::Command::End{};
            auto ending = v.send(end);
            if (auto sent = co_await std::move(ending); sent) co_await read_to_end(v);
            co_return std::string();
        });
        ASSERT_TRUE(NamespacedSystemd::eventually(60s, [&] { return live.load() || viewer.done(); }));
        const transport::StaticKeyPair colleague = *transport::generate_static_keypair();
        const std::string watching = ask_for_session(1, {}, primary, &colleague);
        ASSERT_FALSE(watching.empty());
        EXPECT_TRUE(answer_prompt(true, daemon::kColleagueTitle)) << "no box asked about the colleague; "
                                                                   << listing(events(primary));
        watcher_error = ViewerThread(
                            *this, watching,
                            [&](TestViewer& w) -> asio::awaitable<std::string> {
                                auto message = co_await w.message("ready");
                                if (!message) co_return "the colleague's ready: " + message.error().chain();
                                const std::function<bool(const Picture&)> drawn = [](const Picture& p) {
                                    return testing::near(p.at(450, 350), testing::Rgb{255, 0, 0});
                                };
                                auto seen = co_await w.picture(drawn);
                                if (!seen) co_return "the colleague saw no picture: " + seen.error().chain();
                                co_return std::string();
                            },
                            &colleague)
                            .result();
        watched = true;
        EXPECT_EQ(viewer.result(), "") << listing(events(primary));
    }
    EXPECT_EQ(watcher_error, "") << listing(events(primary));
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return has(events(primary), "session.ended"); }))
        << listing(events(primary));
    EXPECT_TRUE(has(events(primary), "session.watcher_joined")) << listing(events(primary));
    expect_nothing_left();
}

TEST_F(InstalledSession, ANewSignInMidSessionEndsItWithTheTargetsText) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    const LiveRun run = while_live(session, [&] {
        // The user signs out and in again: logind's session 2 is another sign-in now.
        record_session(78);
        ASSERT_TRUE(server_->wake_host("development", host_));
    });
    EXPECT_EQ(run.error, "");
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));
    const auto seen = events(session);
    EXPECT_NE(seen.back().detail.find("Windows sign-in changed; request a new support session"), std::string::npos)
        << listing(seen);
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
}

// A live session whose next heartbeat `refuse` makes the server refuse for the PC's identity; the
// session's id. The Viewer's session closes, nothing is left and the service runs on.
std::string InstalledSession::refused_while_live(const std::function<void()>& refuse) {
    start_host();
    const std::string session = ask_for_session();
    EXPECT_FALSE(session.empty());
    if (session.empty()) return {};
    EXPECT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    const LiveRun run = while_live(session, [&] {
        refuse();
        EXPECT_TRUE(server_->wake_host("development", host_));
    });
    EXPECT_EQ(run.error, "");
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    return session;
}

TEST_F(InstalledSession, AHeartbeatTheServerRefusesMidSessionEndsIt) {
    // The PC is removed at the server (401): the Host can tell it nothing more.
    (void)refused_while_live([&] { ASSERT_TRUE(server_->accounts().remove_host("development", host_)); });
}

TEST_F(InstalledSession, AForbiddenHeartbeatMidSessionEndsItAndTheServerHearsTheInterruption) {
    // One heartbeat answered 403; the PC stays known, so the end event still gets through.
    const std::string session = refused_while_live([&] {
        devserver::ScriptedAnswer forbidden;
        forbidden.status = 403;
        forbidden.body = R"({"error":"This PC may not connect"})";
        ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/hosts/" + host_ + "/heartbeat", {forbidden}));
    });
    ASSERT_FALSE(session.empty());
    EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] {
        const auto list = events(session);
        return !list.empty() && list.back().kind == "session.interrupted";
    })) << listing(events(session));
}

TEST_F(InstalledSession, SystemctlStopMidSessionEndsTheWorkersWithTheirLeavesAndStopsTheService) {
    start_host();
    const std::string session = ask_for_session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
    bool stopped = false;
    // The stopping Host closes the session.
    const LiveRun run = while_live(session, [&] {
        stopped = systemd_->systemctl({"stop", "VelmoraHost.service"}).exit_code == 0;
    });
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(run.workers, 1u);
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "inactive") << listing(events(session));
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "Result"), "success");
    EXPECT_TRUE(user_workers(cgroup_).empty());
    EXPECT_TRUE(job_leaves(cgroup_).empty()) << leaf_listing(job_leaves(cgroup_));
}

}  // namespace
}  // namespace velmora::main
