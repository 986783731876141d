// Whole sessions of the installed Host over real workers on Xvfb: the Host's
// session runs over `SessionWorkers`, whose worker is a real worker process
// (worker::run with the desktop side on the display) started by the real
// launcher as the session's unprivileged user in its own cgroup leaf. The
// Viewer's pointer move and text reach a client window through the worker,
// its pictures show what the display shows, and once the session has ended
// the worker has too, with nothing left behind; a worker killed mid-session
// ends the session. In an elevated session the main worker runs as root and
// the clipboard and files go through the user's worker, as the user.

#include <X11/keysym.h>
#include <signal.h>

#include <boost/asio/thread_pool.hpp>

#include "e2e_fixture.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/session_workers.hpp"
#include "support/file_bytes.hpp"
#include "tests/host/worker/worker_world.hpp"
#include "tests/platform/clipboard/support/other_program.hpp"  // last: Xlib's macros

namespace velmora::e2e::test {
namespace {

namespace fs = std::filesystem;

class SessionOverWorkers : public SessionE2E {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a worker as the session's user needs root";
        if (auto probe = os::create_kill_on_close_job(); !probe)
            GTEST_SKIP() << "cgroup v2 jobs are not available here: " << probe.error().chain();
        // Taken first, so that its lock is among what the session's leak check counts before.
        scope_.emplace();
        ASSERT_EQ(scope_->error(), "");
        SessionE2E::SetUp();
        folder_ = worker::testing::workers_folder("ve-");
        ASSERT_TRUE(os::SessionTableProvider::write(folder_ / "sessions", {worker::testing::user_session(display_, folder_)}));
        ASSERT_TRUE(platform::FileDesktopSwitch::write(folder_ / "input-desktop", {"Default", display_}));
        sessions_.emplace(folder_ / "sessions");
        // The workers' leaves go into the session's own scope, where the session's processes
        // live and where a worker finds which session it runs in.
        launch_.job_parent = scope_->path();
        ground_.start.sessions = &*sessions_;
        ground_.start.pipe_folder = folder_;
        ground_.start.launch = worker::testing::test_worker_launcher(
            *sessions_, VELMORA_BINARY_DIR, folder_, launch_, [this](const os::LaunchedProcess& started) {
                pids_.push_back(static_cast<pid_t>(started.pid));
                leaves_.push_back(started.job->leaf());
            });
        ground_.blocking = async::blocking_pool(pool_);
    }
    void TearDown() override {
        SessionE2E::TearDown();
        for (const pid_t pid : pids_) EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " still runs";
        for (const fs::path& leaf : leaves_) EXPECT_FALSE(fs::exists(leaf)) << leaf;
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        scope_.reset();
    }

    // The Host for `session`, its desktop the session's workers.
    void start_host_over_workers(const std::string& session, std::uint32_t permissions) {
        auto grant = testing::signed_grant(*server_, session, viewer_keys_.public_key, host_keys_.public_key,
                                           permissions);
        ASSERT_TRUE(grant) << grant.error().chain();
        auto target = os::windows_target_of_session(*sessions_, 2);
        ASSERT_TRUE(target) << target.error().chain();
        testing::HostOnThread::Setup setup{server_->origin(), display_, folder_ / "host-desktop", *grant, permissions,
                                           host_keys_};
        setup.open_desktop = [this, target = *target, session,
                              permissions]() -> asio::awaitable<Result<std::shared_ptr<session::HostDesktop>>> {
            worker::SessionStart start;
            start.target = target;
            start.session_id = session;
            start.technician = "Ann Example";
            start.permissions = permissions;
            auto opening = worker::open_session_workers(ground_, std::move(start));
            auto opened = co_await std::move(opening);
            if (!opened) co_return fail(std::move(opened.error()));
            workers_ = *opened;
            co_return std::shared_ptr<session::HostDesktop>(*opened);
        };
        setup.close_desktop = [this]() -> asio::awaitable<void> {
            auto stopping = workers_->stop();
            co_await std::move(stopping);
        };
        host_ = std::make_unique<testing::HostOnThread>(std::move(setup));
        session_ = session;
    }

    fs::path folder_;
    std::optional<worker::testing::SessionScope> scope_;
    os::LaunchOptions launch_;
    std::optional<os::SessionTableProvider> sessions_;
    asio::thread_pool pool_{2};
    worker::SessionGround ground_;
    std::shared_ptr<worker::SessionWorkers> workers_;
    std::vector<pid_t> pids_;
    std::vector<fs::path> leaves_;
};

TEST_F(SessionOverWorkers, TheViewersInputReachesAClientWindowThroughTheWorker) {
    testing::ClientWindow window(display_, 320, 240);
    before_ = holdings();
    start_host_over_workers("e2e-workers", kViewAndControl);
    struct Seen {
        std::string ready;
        InputSeen input;
        std::string error;
    } seen;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join(viewer_keys_);
        if (!joined) co_return noted(seen.error, joined.error());
        TestViewer& v = **joined;
        auto ready = co_await v.message("ready");
        if (!ready) co_return noted(seen.error, ready.error());
        seen.ready = json::to_text(*ready);
        seen.input = co_await point_and_type(v, window);
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(seen.error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    // The worker's one screen, the whole display.
    EXPECT_NE(seen.ready.find(R"("width":640)"), std::string::npos) << seen.ready;
    ASSERT_EQ(seen.input.pointer.size(), 1u);
    EXPECT_EQ(seen.input.pointer[0].type, MotionNotify);
    EXPECT_EQ(std::pair(seen.input.pointer[0].x, seen.input.pointer[0].y), std::pair(100, 50));
    EXPECT_EQ(seen.input.typed, (std::vector<KeySym>{XK_h, XK_e, XK_l, XK_l, XK_o}));
    EXPECT_EQ(pids_.size(), 1u) << "a user's session has its main worker only";
    host_.reset();
    workers_.reset();
    expect_nothing_held();
}

TEST_F(SessionOverWorkers, TheViewerDecodesWhatTheDisplayShowsThroughTheWorker) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.open_window(400, 300, 120, 100);
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
    before_ = holdings();
    start_host_over_workers("e2e-workers-video", kViewAndControl);
    const std::string error = see_change({450, 350, kRed}, [&]() -> asio::awaitable<std::string> {
        painter.window_rectangle(0, 0, 120, 100, 0x00FF00);
        co_return std::string();
    }, {450, 350, kGreen});
    const Status ended = host_end();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    host_.reset();
    workers_.reset();
    expect_nothing_held();
}

// The worker dies in the middle of the session: the session ends with the worker's loss and
// nothing of either is left.
TEST_F(SessionOverWorkers, AWorkerKilledMidSessionEndsTheSession) {
    before_ = holdings();
    start_host_over_workers("e2e-workers-killed", kViewAndControl);
    std::string error;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_and_watch(10, 10, Rgb{0, 0, 0});
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        if (pids_.size() != 1) co_return noted(error, Error("no worker to kill"));
        ::kill(pids_[0], SIGKILL);
        co_await read_to_end(v);
        co_return true;
    }());
    const Status ended = host_end();
    EXPECT_EQ(error, "");
    ASSERT_FALSE(ended) << "the session went on without its worker";
    // Whichever request met the loss first: the worker's channels ended with it.
    EXPECT_NE(ended.error().chain().find("Desktop channel"), std::string::npos) << ended.error().chain();
    host_.reset();
    workers_.reset();
    expect_nothing_held();
}

// An elevated session: the main worker runs as root, and the clipboard and the files go through
// the user's worker beside it, as the session's user, both ways.
TEST_F(SessionOverWorkers, InAnElevatedSessionClipboardAndFilesGoThroughTheUsersWorkerAsTheUser) {
    using platform::clipboard::test::bytes_of;
    const fs::path area = folder_ / ("home-" + std::to_string(worker::testing::kSessionUser)) / "Downloads" / "Velmora";
    const auto sent = velmora::test::pattern(100'000, 5), kept = velmora::test::pattern(70'001, 6);
    fs::create_directories(area);
    for (fs::path p = area; p != folder_; p = p.parent_path())
        ASSERT_EQ(::chown(p.c_str(), worker::testing::kSessionUser, worker::testing::kSessionUser), 0) << p;
    velmora::test::write_bytes(area / "on-the-pc.bin", kept);
    start_host_over_workers("e2e-workers-elevated", kEverything | 0x40);
    struct Seen {
        std::string read, error;
        std::optional<std::vector<std::uint8_t>> pasted;
        std::vector<std::uint8_t> downloaded;
        std::vector<uid_t> owners;  // of the workers' processes, while they run
    } seen;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(seen.error, joined.error());
        TestViewer& v = **joined;
        {
            platform::clipboard::test::OtherProgram editor(display_, {{"UTF8_STRING", bytes_of("copied as the user")}});
            auto reading = read_clipboard(v);
            auto got = co_await std::move(reading);
            if (!got) co_return noted(seen.error, got.error());
            seen.read = *got;
        }
        auto writing = write_clipboard(v, "from the Viewer");
        auto written = co_await std::move(writing);
        if (!written) co_return noted(seen.error, written.error());
        seen.pasted = platform::clipboard::test::other_program_reads(display_, "UTF8_STRING");
        auto uploading = upload(v, "from-the-viewer.bin", sent, sent.size());
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) co_return noted(seen.error, uploaded.error());
        auto downloading = download(v, "on-the-pc.bin");
        auto downloaded = co_await std::move(downloading);
        if (!downloaded) co_return noted(seen.error, downloaded.error());
        seen.downloaded = std::move(*downloaded);
        for (const pid_t pid : pids_) {
            struct stat process{};
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0) seen.owners.push_back(process.st_uid);
        }
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(seen.error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(seen.read, "copied as the user");
    EXPECT_EQ(seen.pasted, bytes_of("from the Viewer"));
    EXPECT_EQ(velmora::test::read_bytes(area / "from-the-viewer.bin"), sent);
    EXPECT_EQ(seen.downloaded, kept);
    struct stat st{};
    ASSERT_EQ(::stat((area / "from-the-viewer.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, worker::testing::kSessionUser) << "the upload was written by the user's worker";
    EXPECT_EQ(seen.owners, (std::vector<uid_t>{0, worker::testing::kSessionUser})) << "the main worker, then the user's";
    host_.reset();
    workers_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
