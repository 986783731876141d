// A granted session through the installed Host, end to end: the test Viewer sees the display and
// types into a window there, and the server hears the session's events in order, with no worker,
// job leaf or pipe left behind. Then an elevated session's files, the prompt declined, the worker
// killed, and the Viewer dropping and resuming.

#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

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
            auto seeing = see_red_square(v);
            if (std::string unseen = co_await std::move(seeing); !unseen.empty()) co_return unseen;
            step = 3;
            input = co_await e2e::test::point_and_type(v, window);
            step = 4;
            // Going view only is one of the engine's audits, which the server hears before the end.
            const session::Command view_only = session::Command::Control{false};
            auto releasing = v.send(view_only);
            if (auto released = co_await std::move(releasing); !released)
                co_return "view only: " + released.error().chain();
            step = 5;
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
    const auto audited = std::find_if(started, seen.end(), [](const auto& e) { return e.kind == "session.control_released"; });
    ASSERT_NE(audited, seen.end()) << "the engine's audit between the start and the end; " << listing(seen);
    EXPECT_TRUE(audited->detail.ends_with(" is view only")) << audited->detail;
    expect_nothing_left();
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "ActiveState"), "active");
    EXPECT_EQ(systemd_->property("VelmoraHost.service", "NRestarts"), "0");
}

// The user's picture goes from the desktop while the technician watches and comes back once the
// session is over, in the user's GNOME background settings on the session's own bus: put back by
// the worker as the session ends, and by the service's restore program run as the user when the
// worker was killed and could not.
TEST_F(InstalledSession, TheUsersWallpaperIsPlainDuringTheSessionAndComesBackAfterIt) {
    start_host();
    ASSERT_EQ(start_user_bus(), "");
    const std::string picture = "file://" + (home() / "lake.png").string();
    ASSERT_EQ(as_user({"/usr/bin/gsettings", "set", "org.gnome.desktop.background", "picture-uri", picture}).exit_code, 0);
    ASSERT_EQ(as_user({"/usr/bin/gsettings", "set", "org.gnome.desktop.background", "picture-options", "zoom"}).exit_code,
              0);
    for (const bool kill_worker : {false, true}) {
        SCOPED_TRACE(kill_worker ? "the worker killed" : "the session ended");
        const std::string session = ask_for_session();
        ASSERT_FALSE(session.empty());
        ASSERT_TRUE(answer_prompt(true)) << "the support request box never appeared; " << listing(events(session));
        bool plain = false;
        {
            ViewerThread viewer(*this, session, [&](TestViewer& v) -> asio::awaitable<std::string> {
                auto message = co_await v.message("ready");
                if (!message) co_return "ready: " + message.error().chain();
                plain = NamespacedSystemd::eventually(20s, [&] { return background("picture-options") == "'none'"; });
                if (kill_worker) {
                    const auto workers = user_workers(cgroup_);
                    if (workers.size() != 1) co_return std::to_string(workers.size()) + " workers in the session";
                    ::kill(workers[0], SIGKILL);
                } else {
                    const session::Command end = session::Command::End{};
                    auto ending = v.send(end);
                    if (auto sent = co_await std::move(ending); !sent) co_return "end: " + sent.error().chain();
                }
                co_await read_to_end(v);
                co_return std::string();
            });
            EXPECT_EQ(viewer.result(), "") << listing(events(session));
        }
        EXPECT_TRUE(plain) << "the desktop kept its picture during the session: " << background("picture-options");
        ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] { return ended(session); })) << listing(events(session));
        EXPECT_TRUE(NamespacedSystemd::eventually(20s, [&] { return background("picture-options") == "'zoom'"; }))
            << background("picture-options");
        EXPECT_EQ(background("picture-uri"), "'" + picture + "'");
        expect_nothing_left();
    }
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
    // The box is a process the end of the session must not leave behind; here it is one.
    EXPECT_TRUE(NamespacedSystemd::eventually(60s, [&] { return message_boxes(cgroup_).size() == 1; }))
        << message_boxes(cgroup_).size() << " message boxes";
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
    EXPECT_EQ(seen[0].detail, "Local user declined or request timed out");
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
    ASSERT_EQ(seen.size(), 3u) << listing(seen);
    EXPECT_EQ(seen[0].kind, "consent.accepted") << listing(seen);
    EXPECT_EQ(seen[1].kind, "session.started") << listing(seen);
    // The session broke on the worker's failure, which its end event carries; it may be resumed.
    EXPECT_EQ(seen[2].kind, "session.interrupted") << listing(seen);
    EXPECT_EQ(seen[2].detail, "Desktop channel unavailable");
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

// The status window a person opens while the service waits for the server's first answer says
// the Host is starting, in the service's own first words, and not nothing.
TEST_F(InstalledSession, AHostStillWaitingForTheServerSaysItIsStarting) {
    devserver::ScriptedAnswer held;
    held.delay = std::chrono::milliseconds(120000);
    ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/enroll", {held}));
    ASSERT_NO_FATAL_FAILURE(stage_enrollment());
    ASSERT_NO_FATAL_FAILURE(start_unit());
    const auto enrolling = [&] {
        auto seen = server_->seen_requests();
        return seen && std::any_of(seen->begin(), seen->end(), [](const devserver::SeenRequest& r) {
                   return r.method == "POST" && r.target == "/v1/remote/enroll";
               });
    };
    ASSERT_TRUE(NamespacedSystemd::eventually(60s, enrolling)) << unit_state();
    Result<json::Value> reply = fail("not asked");
    ASSERT_TRUE(NamespacedSystemd::eventually(30s, [&] {
        reply = status_pipe_reply(status::StatusRequest{});
        return reply.has_value();
    })) << reply.error().chain();
    const json::Value* status = reply->find("status");
    ASSERT_NE(status, nullptr) << json::to_text(*reply);
    const json::Value* message = status->find("message");
    ASSERT_TRUE(message != nullptr && message->as_string()) << json::to_text(*reply);
    EXPECT_EQ(*message->as_string(), "Starting installed Host\u2026");
}

}  // namespace
}  // namespace velmora::main::installed_e2e
