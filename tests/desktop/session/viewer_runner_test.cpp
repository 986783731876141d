// Whole Viewer sessions through the program's own dispatcher, runtime and session task: the
// development server as issuer and relay, and the real Host on an X display of the test's own.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/chat_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/session_view_commands.hpp"
#include "desktop/commands/session_window_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/video/frame_header.hpp"
#include "desktop/commands/call_and_wait.hpp"
#include "desktop/session/program_viewer.hpp"
#include "desktop/session/real_host.hpp"
#include "engine/direct/offer.hpp"
#include "support/devserver.hpp"
#include "support/holdings.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/viewer_session.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"
#include "tests/platform/x11/painter.hpp"
// Last: it brings Xlib, whose macros must not meet the headers above.
#include "tests/platform/x11/client_window.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// Every event the program sent to its windows, in order.
class Events {
public:
    // Commands and session tasks emit from different threads, so the list is guarded and each new
    // entry wakes the tests that wait for one.
    void add(const std::string& event, const json::Value& payload) {
        std::lock_guard lock(mutex_);
        seen_.push_back({event, payload});
        changed_.notify_all();
    }
    // The payload of the first session-event whose event has `type`, waiting up to `limit`.
    std::optional<json::Value> session_event(std::string_view type, std::chrono::seconds limit = 20s) {
        // Searches from the start each time, so an event that came before the call is found at
        // once. It also gives the first match each time: a test that expects a second "ended" has
        // to use count() instead.
        std::unique_lock lock(mutex_);
        std::optional<json::Value> found;
        // The result of the wait is not needed: after a timeout `found` is still empty, and that
        // is the answer.
        changed_.wait_for(lock, limit, [&] {
            for (const auto& e : seen_) {
                const json::Value* inner = e.second.find("event");
                const json::Value* t = inner != nullptr ? inner->find("type") : nullptr;
                if (e.first == "session-event" && t != nullptr && t->as_string() != nullptr && *t->as_string() == type) {
                    found = e.second;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Whether a session-event of `type` came for `session`, waiting up to `limit`.
    bool seen_for(const std::string& session, std::string_view type, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // Waiting releases the lock and takes it back before the condition is tested, which is
        // what count_locked needs.
        return changed_.wait_for(lock, limit, [&] { return count_locked(session, type) > 0; });
    }
    std::size_t count(const std::string& session, std::string_view type) {
        std::lock_guard lock(mutex_);
        return count_locked(session, type);
    }
    // The types of the session-events seen, in order.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : seen_) {
            const json::Value* inner = e.second.find("event");
            const json::Value* t = inner != nullptr ? inner->find("type") : nullptr;
            if (t != nullptr && t->as_string() != nullptr) out.push_back(*t->as_string());
        }
        return out;
    }

private:
    // The caller holds mutex_. It does not lock by itself, because seen_for calls it with the lock
    // already taken and a std::mutex cannot be taken twice by one thread.
    std::size_t count_locked(const std::string& session, std::string_view type) const {
        std::size_t n = 0;
        for (const auto& e : seen_) {
            const json::Value* id = e.second.find("sessionId");
            const json::Value* inner = e.second.find("event");
            const json::Value* t = inner != nullptr ? inner->find("type") : nullptr;
            if (e.first == "session-event" && id != nullptr && *id == json::Value(session) && t != nullptr &&
                *t == json::Value(std::string(type)))
                ++n;
        }
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, json::Value>> seen_;
};

using testing::is_green;

// Puts the program together without its windows: the dispatcher with its commands, the runtime on
// a thread of its own, a pool for blocking work, and scripted windows. Around it stand a
// development server and an X display. A test calls commands as a page would and watches the
// events, the records in rt_ and what the server accepted.
class ViewerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = start_display();
        // A machine without a usable Xorg skips the two-monitor tests, whereas an Xvfb that does
        // not start is a failure.
        if (!x && two_monitors_) GTEST_SKIP() << "Xorg with the dummy driver cannot start here: " << x.error().chain();
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));
        // Must come before a session is asked for: the grant is made with the Host key the server
        // knows, and the Host started later proves itself with the matching private key.
        ASSERT_TRUE(server_->set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId),
                                            devserver::HostNoise{host_keys_.public_key, "client-1", 7}));
        *rt_.server_url.lock() = server_->origin();
        *rt_.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        services_.runtime = &rt_;
        // Calls that block go to the pool, so the runtime thread stays free to run the sessions.
        services_.blocking = [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); };
        services_.api = runtime::https_transport();
        services_.emit_all = [this](const std::string& e, const json::Value& p) { events_.add(e, p); };
        // No window is closed here. The ids are collected, repeats included, so tests can check
        // which sessions had their windows closed and how often.
        services_.close_windows = [this](const std::string& id) {
            std::lock_guard lock(closed_mutex_);
            closed_.push_back(id);
        };
        services_.env.relay_cache = &cache_;
        shell_.runtime = &rt_;
        // services_ is changed after this call too: show_chat is set below, and a test shortens
        // handshake_limit later, relying on that value being read when a session connects.
        install_session_commands(dispatcher_, services_);
        install_session_view_commands(dispatcher_, shell_);
        // The session windows on scripted windows, offering to the sessions' own command channels.
        windows_.add("main");
        window_services_.offer_command = session_command_offer(rt_);
        install_session_window_commands(dispatcher_, window_services_);
        services_.show_chat = chat::chat_window_opener(windows_);
        // The chat commands share the sessions' hub, so a text sent from a chat window enters the
        // same conversation that the session task feeds.
        chat_.hub = services_.hub;
        install_chat_commands(dispatcher_, chat_, windows_);
    }
    void TearDown() override {
        // The order matters. The Host goes while the display and the server are still up; then the
        // runtime thread stops, so its sessions hand no more work to the pool; and last the pool
        // finishes what it was given.
        host_.reset();
        thread_.stop();
        pool_.join();
    }

    // Xvfb with one 640x480 screen, or Xorg with the dummy driver and its two monitors.
    Result<testing::Daemon> start_display() {
        if (two_monitors_) return testing::start_xorg_dummy(dir_.path(), display_);
        // "-br" gives a black root window, so green in a picture can only come from what a test
        // has painted.
        return testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
    }

    // Blocks until the command has answered. `window` is the label of the window the call seems to
    // come from, which decides whether commands such as next_video accept it.
    Reply call(std::string command, json::Value args, std::string window = "main") {
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args), std::move(window));
    }

    // Whether frames pulled by `window` (of `screen`) decode to green at (x, y) within 20 s.
    // The session's own queue, then each screen's.
    std::string queue_figures() {
        const auto figures = [](desktop::FrameQueue& queue) {
            return queue.with_state([](const desktop::FrameQueueState& q) {
                return std::to_string(q.frames_received) + " received, " + std::to_string(q.frames_dropped) +
                       " dropped, " + std::to_string(q.pending.size()) + " pending, generation " +
                       std::to_string(q.generation) + (q.awaiting_key_frame ? ", awaiting a key frame" : "");
            });
        };
        auto sessions = rt_.viewer_sessions.lock();
        auto it = sessions->find(session_id_);
        // A failure message may be built after the session has ended, so a missing record is an
        // answer here and not an error.
        if (it == sessions->end()) return "no session";
        std::string all = "own: " + figures(*it->second.video);
        for (const auto& [screen, queue] : it->second.screen_queues)
            all += "; screen " + std::to_string(screen) + ": " + figures(*queue);
        return all;
    }

    std::string host_events() const {
        std::string all;
        if (host_) for (const auto& e : host_->events()) all += e + "\n";
        return all;
    }

    // Repeats next_video and feeds a decoder of its own until a picture is green at the point. An
    // error reply fails at once, while empty and unsuitable answers are counted for the message.
    // The deadline is checked between pulls, so a pull that has begun may run past it.
    bool pulls_green(const std::string& window, std::optional<std::uint8_t> screen, int x, int y) {
        testing::H264Decoder decoder;
        // A new decoder knows no earlier picture, so delta frames are of no use to it until the
        // first key frame. Once set, the flag stays set for the rest of the call.
        bool keyed = false;
        json::Value args = json::Object{{"id", session_id_}};
        // Left out, the argument makes this a pull of the session's own stream and not of a
        // screen.
        if (screen) args["screen"] = *screen;
        // What was pulled, for the message when no picture matches.
        int empty = 0, other = 0, before_key = 0, pictures = 0;
        std::string last_pixel;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            Reply frame = call("next_video", args, window);
            EXPECT_NE(frame.kind, Reply::Kind::error) << frame.error;
            if (frame.kind == Reply::Kind::error) return false;
            // No frame came within the pull's own wait, which is normal on a display that does not
            // change.
            if (frame.bytes.empty()) {
                ++empty;
                continue;
            }
            if (velmora::video::classify_frame(frame.bytes) != velmora::video::FrameKind::h264) {
                ++other;
                continue;
            }
            keyed = keyed || velmora::video::is_keyframe(frame.bytes);
            if (!keyed) {
                ++before_key;
                continue;
            }
            // The decoder takes bare H.264, so the frame header in front is cut off first.
            for (const auto& p : decoder.decode(std::span(frame.bytes).subspan(velmora::video::kFrameHeaderSize))) {
                ++pictures;
                if (is_green(p, x, y)) return true;
                // Reads the brightness from the first plane of the NV12 picture, one byte for each
                // pixel: in 640x480 the point (320, 240) is at 240 * 640 + 320 = 153920. The check
                // before it keeps a smaller picture from being read past its end.
                last_pixel = std::to_string(p.width) + "x" + std::to_string(p.height) + " Y=" +
                             (x < p.width && y < p.height
                                  ? std::to_string(p.nv12[static_cast<std::size_t>(y) * p.width + x])
                                  : std::string("outside"));
            }
        }
        ADD_FAILURE() << "pulled " << empty << " empty, " << other << " not H.264, " << before_key
                      << " before a key frame; " << pictures << " pictures decoded, the last " << last_pixel
                      << "; the Host's events: " << host_events() << "; the queue: " << queue_figures();
        return false;
    }

    // Connected, the Host ready and asked for H.264.
    void connect_and_stream() {
        // A failed ASSERT in here ends this helper but not the test that called it, which then
        // goes on and fails further down.
        const json::Value connect = open_session();
        Reply connected = call("connect_viewer", connect);
        ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
        // The Host has to be ready before it is told which video format to send.
        ASSERT_TRUE(events_.session_event("ready"));
        const json::Value h264 = json::Object{{"h264", true}, {"type", "videoFormat"}};
        Reply asked = call("send_command", json::Object{{"command", h264}, {"id", session_id_}});
        ASSERT_EQ(asked.kind, Reply::Kind::json) << asked.error;
    }

    // A session the server made for this Viewer, and the Host started for it.
    json::Value open_session() {
        json::Value connect = ask_for_session();
        // Without a grant there is nothing to start a Host with; ask_for_session has already
        // recorded the failure.
        if (!grant_) return connect;
        // Each Host names its input desktop in a file of its own: two Hosts of one test must not
        // see each other's writes as a desktop switch.
        host_ = std::make_unique<testing::RealHost>(server_->origin(), display_, next_desktop_file(), *grant_, 3,
                                                   host_keys_);
        return connect;
    }
    // The server's answer to the Viewer's ask, as connect_viewer takes it.
    json::Value ask_for_session() {
        auto offer = testing::ask_for_viewer_session(rt_, services_.api, testing::kHostId, 3);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(offer) << offer.error().chain();
        if (!offer) {
            // Clears the grant of an earlier session, so that open_session does not start a Host
            // for the wrong one.
            grant_.reset();
            return json::Object{};
        }
        // Names the newest session. A test with two sessions has to copy the first id before it
        // asks again.
        session_id_ = offer->grant.session_id;
        grant_ = offer->grant;
        return offer->connect_args;
    }

    std::filesystem::path next_desktop_file() {
        return dir_.path() / ("input-desktop-" + std::to_string(++hosts_made_));
    }

    // Read by start_display, so a derived fixture has to set it before it calls this SetUp.
    bool two_monitors_ = false;
    int hosts_made_ = 0;
    testing::TempDir dir_;
    std::string display_;
    // Holds whichever display server was started, Xorg included. Declared after dir_, it is
    // destroyed before the directory it was started in.
    std::optional<testing::Daemon> xvfb_;
    // Runs as soon as the fixture is constructed, so its origin is known when SetUp stores it in
    // the runtime.
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    transport::RelayOriginCache cache_;
    transport::StaticKeyPair host_keys_ = transport::test::new_keys();
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    // One way for work that may block, onto the pool, and one for coroutines, onto the runtime
    // thread. Both are declared above, as the dispatcher uses them from its construction on.
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
                           thread_.executor()};
    runtime::SessionServices services_;
    ShellServices shell_;
    Events events_;
    // The end_session command and the session task both close windows and may do so at the same
    // time.
    std::mutex closed_mutex_;
    std::vector<std::string> closed_;
    std::string session_id_;
    // Kept after connecting, so a test can start a Host for the same session later, as the one
    // with the replaced connection does.
    std::optional<security::Grant> grant_;
    std::unique_ptr<testing::RealHost> host_;
    ClosingWindows closing_;
    scripted::ScriptedWindows windows_;
    // Holds references to rt_, closing_ and windows_, so it has to stay below them in the class.
    WindowServices window_services_{rt_, closing_, windows_, {}};
    chat::ChatServices chat_;
};

TEST_F(ViewerSessionTest, ConnectsShowsWhatIsDrawnAndEndsTheHost) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(0, 0, 640, 480, 0x00FF00);
    // The runtime's reactor is made on its first wait and lives as long as the runtime.
    {
        std::promise<void> waited;
        // The coroutine uses `waited` by reference. The wait below keeps this block from ending
        // before the value has been set.
        boost::asio::co_spawn(thread_.executor(), [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            waited.set_value();
        }, boost::asio::detached);
        waited.get_future().wait();
    }
    // Counted after the display, painter, server and reactor are up, so whatever is left over at
    // the end belongs to the session.
    const testing::Holdings before = testing::holdings();
    const json::Value connect = open_session();

    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_NE(connected.value.as_string(), nullptr);
    EXPECT_EQ(*connected.value.as_string(), session_id_);
    EXPECT_EQ(rt_.viewer_sessions.lock()->at(session_id_).window, "main");
    EXPECT_EQ(server_->accepted("redeem")->size(), 1u);

    ASSERT_TRUE(events_.session_event("connected"));
    ASSERT_TRUE(events_.session_event("ready"));
    const json::Value h264 = json::Object{{"h264", true}, {"type", "videoFormat"}};
    Reply asked = call("send_command", json::Object{{"command", h264}, {"id", session_id_}});
    ASSERT_EQ(asked.kind, Reply::Kind::json) << asked.error;

    // The page chooses its screen at once: until it does, the session's first list for the Host is empty,
    // which pauses the picture.
    Reply viewed = call("view_screens", json::Object{{"id", session_id_}, {"screens", json::Array{0}}});
    ASSERT_EQ(viewed.kind, Reply::Kind::json) << viewed.error;
    // Frames pulled as the page pulls them decode to the picture on the display.
    EXPECT_TRUE(pulls_green("main", 0, 320, 240)) << "no pulled frame showed the display's picture";

    // A command too large for one packet is refused alone; the session goes on.
    const json::Value huge = json::Object{{"text", std::string(70000, 'a')}, {"type", "text"}};
    Reply refused = call("send_command", json::Object{{"command", huge}, {"id", session_id_}});
    EXPECT_EQ(refused.error, kCommandTooLarge);

    // As the page ends a session: the Host is told, then the session is ended here.
    const json::Value end = json::Object{{"type", "end"}};
    Reply told = call("send_command", json::Object{{"command", end}, {"id", session_id_}});
    ASSERT_EQ(told.kind, Reply::Kind::json) << told.error;
    auto last = events_.session_event("ended");
    ASSERT_TRUE(last);
    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    const json::Value& event = *last->find("event");
    EXPECT_EQ(*event.find("recoverable"), json::Value(false));
    EXPECT_EQ(*event.find("message")->as_string(), "Session ended");
    // "ended" has to be the last event, since a page treats the session as over from then on.
    EXPECT_EQ(events_.types().back(), "ended");
    // The Host finishes without an error because it was told of the end; a link that merely broke
    // would be a drop.
    Status host = host_->wait();
    EXPECT_TRUE(host) << host.error().chain();
    // The records are gone, the windows were closed (by the command and the task), and the
    // server heard the end from both.
    EXPECT_FALSE(rt_.viewer_sessions.lock()->contains(session_id_));
    EXPECT_FALSE(rt_.session_controls.lock()->contains(session_id_));
    {
        std::lock_guard lock(closed_mutex_);
        EXPECT_EQ(closed_, (std::vector<std::string>{session_id_, session_id_}));
    }
    EXPECT_EQ(server_->accepted("end")->size(), 2u);
    // The id is still well formed and the Host once took this very command. What refuses it is the
    // missing record.
    Reply after = call("send_command", json::Object{{"command", h264}, {"id", session_id_}});
    EXPECT_EQ(after.error, "Session has ended");
    // Threads, descriptors and sockets back to their counts (the server's end of the relay may
    // take a moment to close).
    host_.reset();
    testing::Holdings now;
    // `now` is assigned within the condition, so the comparison below shows the counts of the last
    // attempt when they never matched.
    testing::eventually([&] { return (now = testing::holdings()) == before; });
    EXPECT_EQ(now, before) << testing::descriptors();
}

TEST_F(ViewerSessionTest, EndedBeforeTheHostAnswersIsNoDrop) {
    const json::Value connect = open_session();
    // Gone before connect_viewer is called, so the Viewer redeems its ticket and then waits in the
    // handshake with nobody at the other end.
    host_.reset();  // no Host ever completes the handshake
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    auto last = events_.session_event("ended");
    ASSERT_TRUE(last);
    // The person ended it, so it is not offered for resuming, and no drop is reported to the
    // server although no Host was ever reached.
    EXPECT_EQ(*last->find("event")->find("recoverable"), json::Value(false));
    EXPECT_EQ(*last->find("event")->find("resumeUntil"), json::Value(nullptr));
    EXPECT_TRUE(server_->accepted("disconnected")->empty());
    // One from the end_session command and one from the session task as it cleans up.
    EXPECT_EQ(server_->accepted("end")->size(), 2u);
}

TEST_F(ViewerSessionTest, AHostThatGoesAwayLeavesASessionThatMayBeResumed) {
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready"));
    // The Host leaves without the Viewer having asked for an end, so to the Viewer this is a lost
    // link.
    host_->stop();
    auto last = events_.session_event("ended");
    ASSERT_TRUE(last);
    const json::Value& event = *last->find("event");
    EXPECT_EQ(*event.find("recoverable"), json::Value(true));
    EXPECT_NE(*event.find("message")->as_string(), "Session ended");
    // A drop is reported as "disconnected" and not as "end", which would close the server's
    // session and leave nothing to resume.
    ASSERT_EQ(server_->accepted("disconnected")->size(), 1u);
    const json::Value body = server_->accepted("disconnected")->front().body;
    // The report says how long ago the link dropped, so the time counts from the drop and not from
    // the report's arrival.
    ASSERT_NE(body.find("droppedSecondsAgo"), nullptr);
    EXPECT_TRUE(server_->accepted("end")->empty());
    // The local record goes even for a session that may be resumed.
    EXPECT_FALSE(rt_.viewer_sessions.lock()->contains(session_id_));
}

TEST_F(ViewerSessionTest, AFailedDropReportIsSentAgainLater) {
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready"));
    // Makes the next report fail with 503; the one after it is handled normally.
    ASSERT_TRUE(server_->script_route("disconnected", devserver::RouteScript{1, 503, std::nullopt}));
    host_->stop();
    auto last = events_.session_event("ended");
    ASSERT_TRUE(last);
    // The time limit for resuming comes with the server's answer to the report. As that failed,
    // the page is given none.
    EXPECT_EQ(*last->find("event")->find("resumeUntil"), json::Value(nullptr));
    // The retry waits two seconds before it reports again.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The failed attempt is not among the accepted requests, so the list stays empty until the
    // retry has got through.
    while (server_->accepted("disconnected")->empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_->accepted("disconnected")->size(), 1u);
    // Signed in still: the retry signs nobody out.
    EXPECT_FALSE(rt_.sign_in_token.lock()->empty());
}

TEST_F(ViewerSessionTest, TheDevelopmentHostRunsWhatTheServerGrantsIt) {
    const auto accounts = dir_.path() / "accounts.json";
    // The account the development Host signs in with: the same tenant and host that
    // ask_for_session asks for.
    velmora::test::write_text_file(accounts, R"({"hosts":[{"tenantId":")" + std::string(testing::kTenantId) + R"(","hostId":")" +
                                        std::string(testing::kHostId) + R"(","secret":")" +
                                        std::string(testing::kHostSecret) + R"("}]})");
    // Runs the built tool as a process of its own. SSL_CERT_FILE makes it accept the test server's
    // certificate, and HOME keeps its files inside the test's directory.
    auto devhost = testing::Daemon::start(
        {std::string(VELMORA_BINARY_DIR) + "/tools/devhost/velmora-devhost", "--server", server_->origin(),
         "--issuer-key", server_->signer().issuer_key(), "--accounts", accounts.string(), "--display", display_},
        {"SSL_CERT_FILE=" + testing::test_ca().ca_certificate.string(), "HOME=" + dir_.path().string()},
        dir_.path() / "devhost.log");
    ASSERT_TRUE(devhost) << devhost.error().chain();
    // Searches everything the process has printed so far, so a line counts whenever it came.
    auto said = [&](const std::string& line) { return devhost->output().find(line) != std::string::npos; };
    // Its own key replaces the one the test set: sessions are granted with it from now on.
    ASSERT_TRUE(devhost->wait_until([&] { return said("key registered"); }, "its key registered"));

    // ask_for_session and not open_session: the process started above is the Host, and a RealHost
    // beside it would compete for the same session.
    Reply connected = call("connect_viewer", ask_for_session());
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready")) << devhost->output();
    EXPECT_TRUE(said("session " + session_id_ + ": granted to Development Technician, starting")) << devhost->output();
    ASSERT_TRUE(devhost->wait_until([&] { return said("session " + session_id_ + ": started"); }, "the start"));

    // The Viewer ends the session; the Host's side ends with it and the server hears so.
    const json::Value end = json::Object{{"type", "end"}};
    ASSERT_EQ(call("send_command", json::Object{{"command", end}, {"id", session_id_}}).kind, Reply::Kind::json);
    ASSERT_TRUE(events_.session_event("ended"));
    ASSERT_EQ(call("end_session", json::Object{{"id", session_id_}}).kind, Reply::Kind::json);
    // The line break is part of the text looked for, so a line that goes on after "ended", say
    // with a reason, does not match.
    ASSERT_TRUE(devhost->wait_until([&] { return said("session " + session_id_ + ": ended\n"); }, "the end"));
    auto kinds = [&] {
        std::vector<std::string> got;
        const auto records = server_->host_records(std::string(testing::kTenantId), std::string(testing::kHostId));
        for (const auto& e : records->events)
            if (e.session == session_id_) got.push_back(e.kind);
        return got;
    };
    // The Host reports on its own time, so the test waits for both records before it compares
    // their order.
    ASSERT_TRUE(testing::eventually([&] { return kinds().size() == 2; }));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"session.started", "session.ended"}));

    // An ended session is not run again (a few heartbeats later), and the Host ends cleanly when told to.
    auto heartbeats = [&] {
        return server_->host_records(std::string(testing::kTenantId), std::string(testing::kHostId))->heartbeats.size();
    };
    // Three more heartbeats give the Host that many chances to pick the finished session up again
    // by mistake.
    const std::size_t beats = heartbeats();
    ASSERT_TRUE(testing::eventually([&] { return heartbeats() >= beats + 3; }));
    // The inner search finds the first grant and the outer one starts a character further on, so
    // finding nothing means the session was started once. That the first exists was checked above.
    EXPECT_EQ(devhost->output().find("granted to Development Technician", devhost->output().find("granted to Development Technician") + 1),
              std::string::npos);
    devhost->stop();
    EXPECT_TRUE(said("velmora-devhost: stopped\n")) << devhost->output();
}

TEST_F(ViewerSessionTest, PointerAndTextCommandsReachAWindowOnTheHostsDisplay) {
    // Covers the whole 640x480 display, so positions in the window are positions on the screen.
    testing::ClientWindow window(display_, 640, 480);
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready"));
    // Pointer positions run from 0 to 65535 across the screen.
    auto to_input = [](int p, int size) { return (p * 65535 + size - 2) / (size - 1); };
    const json::Value move = json::Object{
        {"button", 0}, {"down", false}, {"type", "pointer"}, {"x", to_input(100, 640)}, {"y", to_input(50, 480)}};
    Reply moved = call("send_command", json::Object{{"command", move}, {"id", session_id_}});
    ASSERT_EQ(moved.kind, Reply::Kind::json) << moved.error;
    const auto pointer = window.take(1);
    ASSERT_EQ(pointer.size(), 1u);
    EXPECT_EQ(pointer[0].type, MotionNotify);
    // Exact and not approximate: a rounding error of one pixel in either conversion shows up here.
    EXPECT_EQ(std::pair(pointer[0].x, pointer[0].y), std::pair(100, 50));
    const json::Value text = json::Object{{"keys", false}, {"text", "hello"}, {"type", "text"}};
    Reply typed = call("send_command", json::Object{{"command", text}, {"id", session_id_}});
    ASSERT_EQ(typed.kind, Reply::Kind::json) << typed.error;
    // One key symbol for each letter, in order: the text arrives at the window as key presses.
    EXPECT_EQ(window.typed(5), (std::vector<KeySym>{XK_h, XK_e, XK_l, XK_l, XK_o}));
    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    ASSERT_TRUE(events_.session_event("ended"));
}

TEST_F(ViewerSessionTest, TheTechniciansChatTextsReachTheHostAndTheConversationClosesWithTheSession) {
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready"));
    auto opened = services_.hub->snapshot(session_id_);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->peer, "Client");
    EXPECT_TRUE(opened->active);
    // Sent through the hub and not by a command, so this covers the way from the conversation
    // through the session to the Host. The next test covers the commands.
    for (const char* text : {"first line", "second line"}) ASSERT_TRUE(services_.hub->send(session_id_, text));
    std::vector<std::string> said;
    testing::eventually([&] {
        // The list is built anew on each attempt, as the Host's events are read from the start
        // every time; adding to the old list would count a text twice.
        said.clear();
        for (const auto& e : host_->events())
            if (e.find(R"("type":"chat")") != std::string::npos) said.push_back(e);
        return said.size() == 2;
    });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("first line"), std::string::npos);
    EXPECT_NE(said[1].find("second line"), std::string::npos);

    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    ASSERT_TRUE(events_.session_event("ended"));
    // The conversation outlives the session: it can still be read, but it is no longer active.
    auto closed = services_.hub->snapshot(session_id_);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->active);
}

TEST_F(ViewerSessionTest, TheTechnicianAndThePersonAtThePCChatThroughTheChatCommands) {
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.session_event("ready"));
    const std::string chat_window = "chat-" + session_id_;

    // The technician's text, sent from the session's chat window, reaches the Host's program.
    Reply sent = call("chat_send", json::Object{{"id", session_id_}, {"text", "Shall I restart the spooler?"}}, chat_window);
    ASSERT_EQ(sent.kind, Reply::Kind::json) << sent.error;
    bool heard = false;
    testing::eventually([&] {
        for (const auto& e : host_->events())
            if (e.find(R"("type":"chat")") != std::string::npos && e.find("Shall I restart the spooler?") != std::string::npos)
                heard = true;
        return heard;
    });
    EXPECT_TRUE(heard);
    // The technician's own text opens no window. That is left to the first text from the PC.
    EXPECT_FALSE(windows_.has_window(chat_window));  // nothing from the PC yet

    // The PC's texts: each goes to the pages either way; one the hub takes opens the chat window,
    // or leaves it open, without the focus; one it refuses (the conversation closed) opens none.
    struct Case {
        const char* text;
        bool conversation_closed;
        bool window_after;
    };
    // The cases build on each other and must stay in this order: the first opens the window, the
    // second finds it open, and the third comes after the conversation has been closed for good.
    const Case cases[] = {
        {"Yes please", false, true},
        {"It is printing again", false, true},
        {"Are you still there?", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Taken before the Host speaks, so the wait below ends with this case's text and not with
        // an earlier one.
        const std::size_t chats = events_.count(session_id_, "chat");
        if (c.conversation_closed) {
            windows_.destroy(chat_window);  // the person closed it
            // Closes the conversation while the session itself runs on, which is why the text
            // still reaches the pages as an event.
            services_.hub->close(session_id_);
        }
        host_->say(c.text);
        ASSERT_TRUE(testing::eventually([&] { return events_.count(session_id_, "chat") > chats; }));
        // The window is opened before the text goes to the pages.
        const scripted::ScriptedWindow* w = windows_.find(chat_window);
        ASSERT_EQ(w != nullptr, c.window_after);
        if (w != nullptr) {
            EXPECT_EQ(w->query, "chat=" + session_id_);
            EXPECT_FALSE(w->focus_at_creation);
        }
        // Exactly one after the second text as well: an open window is used again and not opened
        // twice.
        EXPECT_EQ(std::ranges::count(windows_.open, chat_window), c.window_after ? 1 : 0);
        EXPECT_TRUE(windows_.focused.empty());
    }
    // The refused text was not filed.
    Reply snapshot = call("chat_snapshot", json::Object{{"id", session_id_}}, chat_window);
    ASSERT_EQ(snapshot.kind, Reply::Kind::json) << snapshot.error;
    const json::Array& messages = *snapshot.value.find("messages")->as_array();
    // The technician's text and the first two from the PC. The third came as an event, but the
    // closed conversation did not take it.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(*messages[0].find("local"), json::Value(true));
    EXPECT_EQ(*messages[1].find("local"), json::Value(false));
    EXPECT_EQ(*messages[1].find("text"), json::Value("Yes please"));
    // Both sides share one numbering: the technician's text came before this one.
    EXPECT_EQ(*messages[1].find("sequence"), json::Value(2));
    EXPECT_EQ(*messages[2].find("text"), json::Value("It is printing again"));

    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    ASSERT_TRUE(events_.session_event("ended"));
    Reply late = call("chat_send", json::Object{{"id", session_id_}, {"text", "bye"}}, chat_window);
    // The refusal comes from the closed conversation, hence the wording differs from the "Session
    // has ended" of the session commands.
    EXPECT_EQ(late.error, "Session ended");
}

TEST_F(ViewerSessionTest, AHostThatNeverCompletesTheHandshakeEndsItWhenTheDeadlineHasElapsed) {
    // Set before connect_viewer, and far below the 20 seconds that the test waits for the event.
    services_.handshake_limit = 300ms;
    const json::Value connect = open_session();
    host_.reset();  // no Host ever answers
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    auto last = events_.session_event("ended");
    ASSERT_TRUE(last);
    const json::Value& event = *last->find("event");
    EXPECT_EQ(*event.find("message")->as_string(), "deadline has elapsed");
    // Unlike a session that the person ended during the handshake, one that ran out of time may be
    // tried again.
    EXPECT_EQ(*event.find("recoverable"), json::Value(true));
    EXPECT_EQ(events_.types(), (std::vector<std::string>{"ended"}));  // never "connected"
    EXPECT_FALSE(rt_.viewer_sessions.lock()->contains(session_id_));
}

TEST_F(ViewerSessionTest, TwoSessionsAtOnceStayApart) {
    const json::Value first_connect = open_session();
    const std::string first = session_id_;
    // open_session puts its new Host into host_, which would destroy the first one. Moved out, it
    // stays alive beside the second.
    auto first_host = std::move(host_);
    const json::Value second_connect = open_session();
    const std::string second = session_id_;
    ASSERT_NE(first, second);
    // Both are connected before either is waited for, so the two handshakes may overlap.
    for (const json::Value* connect : {&first_connect, &second_connect}) {
        Reply connected = call("connect_viewer", *connect);
        ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    }
    ASSERT_TRUE(events_.seen_for(first, "ready"));
    ASSERT_TRUE(events_.seen_for(second, "ready"));

    Reply ended = call("end_session", json::Object{{"id", first}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    ASSERT_TRUE(events_.seen_for(first, "ended"));
    // end_session tells that Host the end before the link goes: its session ended, not dropped.
    Status first_ended = first_host->wait();
    EXPECT_TRUE(first_ended) << first_ended.error().chain();
    // The other session is untouched: its records, its conversation and its link to its Host.
    EXPECT_EQ(events_.count(second, "ended"), 0u);
    EXPECT_TRUE(rt_.viewer_sessions.lock()->contains(second));
    EXPECT_TRUE(rt_.session_controls.lock()->contains(second));
    EXPECT_FALSE(rt_.viewer_sessions.lock()->contains(first));
    auto chat = services_.hub->snapshot(second);
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->active);
    // Any command would do: its success shows that the second session's command channel is still
    // open.
    const json::Value h264 = json::Object{{"h264", true}, {"type", "videoFormat"}};
    Reply asked = call("send_command", json::Object{{"command", h264}, {"id", second}});
    EXPECT_EQ(asked.kind, Reply::Kind::json) << asked.error;
    {
        std::lock_guard lock(closed_mutex_);
        // The windows of the first session were closed; those of the second must not have been
        // closed with them.
        EXPECT_EQ(std::count(closed_.begin(), closed_.end(), second), 0);
    }
    Reply ended_too = call("end_session", json::Object{{"id", second}});
    ASSERT_EQ(ended_too.kind, Reply::Kind::json) << ended_too.error;
    ASSERT_TRUE(events_.seen_for(second, "ended"));
}

TEST_F(ViewerSessionTest, ASecondConnectionUnderTheSameIdReplacesTheFirstAndKeepsItsRecords) {
    json::Value connect = open_session();
    host_.reset();  // the first connection waits in the handshake
    Reply first = call("connect_viewer", connect);
    ASSERT_EQ(first.kind, Reply::Kind::json) << first.error;
    // The first connection has used the ticket, so the same session needs a new one for the second
    // connection.
    auto ticket = server_->reissue_ticket(session_id_);
    ASSERT_TRUE(ticket) << ticket.error().message();
    connect["ticket"] = *ticket;
    Reply second = call("connect_viewer", connect);
    ASSERT_EQ(second.kind, Reply::Kind::json) << second.error;
    // The replaced task ends, and its clean-up leaves the new session's records, conversation
    // and windows alone, and does not end the server's session.
    ASSERT_TRUE(events_.seen_for(session_id_, "ended"));
    EXPECT_TRUE(server_->accepted("end")->empty());
    EXPECT_TRUE(rt_.viewer_sessions.lock()->contains(session_id_));
    EXPECT_TRUE(rt_.session_controls.lock()->contains(session_id_));
    auto chat = services_.hub->snapshot(session_id_);
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->active);
    {
        std::lock_guard lock(closed_mutex_);
        EXPECT_TRUE(closed_.empty());
    }
    // The new connection reaches the Host and runs.
    host_ = std::make_unique<testing::RealHost>(server_->origin(), display_, next_desktop_file(), *grant_, 3,
                                               host_keys_);
    // Ready under the same id and grant: the replaced task's end has not taken the new connection
    // down with it.
    ASSERT_TRUE(events_.seen_for(session_id_, "ready")) << ::testing::PrintToString(events_.types());
    EXPECT_EQ(events_.count(session_id_, "ended"), 1u);
    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    // session_event would give the first task's "ended" again, so the test waits for the count to
    // reach two.
    testing::eventually([&] { return events_.count(session_id_, "ended") == 2; });
    EXPECT_EQ(events_.count(session_id_, "ended"), 2u);
    EXPECT_FALSE(rt_.viewer_sessions.lock()->contains(session_id_));
}

// Two monitors side by side: Xorg with the dummy driver, the second output turned on beside the first.
class TwoScreenViewerSession : public ViewerSessionTest {
protected:
    void SetUp() override {
        // Has to be set first, because the base SetUp chooses the display server by it.
        two_monitors_ = true;
        ViewerSessionTest::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function, so without
        // this check the second monitor would be added to a display that is not there.
        if (IsSkipped() || HasFatalFailure()) return;
        auto second = testing::add_second_monitor(display_, "1280x720");
        ASSERT_TRUE(second) << second.error().message();
    }
};

// The dummy driver's two monitors side by side: 1920x1080, then 1280x720.
class TwoMonitorSession : public TwoScreenViewerSession {
protected:
    // Pulls the screen's frames as its window would until one decodes to `width` pixels with
    // green at (x, y).
    bool shows_green(std::uint8_t screen, int width, int x, int y) {
        // Works as pulls_green does, but also wants pictures of the given width. With monitors
        // 1920 and 1280 pixels wide, a picture of the wrong monitor cannot pass even if it is
        // green at that point.
        testing::H264Decoder decoder;
        bool keyed = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            Reply frame = call("next_video", json::Object{{"id", session_id_}, {"screen", screen}});
            if (frame.kind == Reply::Kind::error) {
                ADD_FAILURE() << frame.error;
                return false;
            }
            // Emptiness is tested first, so that classify_frame is given only frames with bytes in
            // them.
            if (frame.bytes.empty() || velmora::video::classify_frame(frame.bytes) != velmora::video::FrameKind::h264)
                continue;
            keyed = keyed || velmora::video::is_keyframe(frame.bytes);
            if (!keyed) continue;
            for (const auto& p : decoder.decode(std::span(frame.bytes).subspan(velmora::video::kFrameHeaderSize)))
                if (p.width == width && is_green(p, x, y)) return true;
        }
        return false;
    }
};

TEST_F(TwoMonitorSession, ViewingBothScreensGivesEachScreenQueueItsOwnMonitorsPicture) {
    testing::Painter left(display_);
    ASSERT_TRUE(left.ok());
    left.open_window(400, 300, 120, 100);
    left.window_rectangle(0, 0, 120, 100, 0x00FF00);
    testing::Painter right(display_);
    ASSERT_TRUE(right.ok());
    // The window is at x = 2120 on the joint display, which is 200 on the second monitor. The
    // point checked below, (250, 250), is therefore inside it, as (450, 350) is inside the left
    // one at (400, 300).
    right.open_window(1920 + 200, 200, 120, 100);
    right.window_rectangle(0, 0, 120, 100, 0x00FF00);
    const json::Value connect = open_session();
    Reply connected = call("connect_viewer", connect);
    ASSERT_EQ(connected.kind, Reply::Kind::json) << connected.error;
    ASSERT_TRUE(events_.seen_for(session_id_, "ready"));
    const json::Value h264 = json::Object{{"h264", true}, {"type", "videoFormat"}};
    ASSERT_EQ(call("send_command", json::Object{{"command", h264}, {"id", session_id_}}).kind, Reply::Kind::json);
    // Both screens are asked for in one list; the Host streams the screens that the list names.
    Reply viewed = call("view_screens", json::Object{{"id", session_id_}, {"screens", json::Array{0, 1}}});
    ASSERT_EQ(viewed.kind, Reply::Kind::json) << viewed.error;
    EXPECT_TRUE(shows_green(0, 1920, 450, 350)) << "screen 0's queue never showed the left monitor's window";
    EXPECT_TRUE(shows_green(1, 1280, 250, 250)) << "screen 1's queue never showed the right monitor's window";
    Reply ended = call("end_session", json::Object{{"id", session_id_}});
    ASSERT_EQ(ended.kind, Reply::Kind::json) << ended.error;
    ASSERT_TRUE(events_.seen_for(session_id_, "ended"));
}

TEST_F(ViewerSessionTest, RestartingIsAnnouncedOnlyFromTheSessionsOwnWindows) {
    // No session with this id exists. The command goes by the caller's label alone, so the three
    // calls differ in their window: "main", another session's window and the session's own.
    const std::string id(32, 'a');
    EXPECT_EQ(call("session_restarting", json::Object{{"id", id}, {"reboot", true}}, "main").error, kOtherWindow);
    EXPECT_EQ(call("session_restarting", json::Object{{"id", id}}, "session-" + std::string(32, 'b')).error,
              kOtherWindow);
    EXPECT_EQ(call("session_restarting", json::Object{{"id", id}, {"reboot", true}}, "session-" + id).kind,
              Reply::Kind::json);
}

TEST_F(ViewerSessionTest, APoppedOutSessionIsPulledByItsOwnWindowOnly) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.rectangle(0, 0, 640, 480, 0x00FF00);
    connect_and_stream();
    // As the page does for a Host that streams screens: after the session's first (empty) list of
    // screens the Host streams only what a window shows.
    Reply viewed = call("view_screens", json::Object{{"id", session_id_}, {"screens", json::Array{0}}});
    ASSERT_EQ(viewed.kind, Reply::Kind::json) << viewed.error;
    const json::Value details = json::Object{{"name", "Ada"}};
    const json::Value placement = json::Object{{"height", 600}, {"width", 800}};
    Reply popped = call("pop_out_session", json::Object{{"details", details}, {"id", session_id_}, {"placement", placement}});
    ASSERT_EQ(popped.kind, Reply::Kind::json) << popped.error;
    const std::string popout = "session-" + session_id_;
    EXPECT_TRUE(windows_.has_window(popout));
    // The session still runs and the screen is still streamed, but the right to pull has moved to
    // the new window.
    EXPECT_EQ(call("next_video", json::Object{{"id", session_id_}, {"screen", 0}}, "main").error,
              "This session is shown in another window");
    EXPECT_TRUE(pulls_green(popout, 0, 320, 240)) << "the pop-out pulled no frame of the display";
    // Docked again, main pulls and the pop-out is refused.
    Reply docked = call("dock_session", json::Object{{"id", session_id_}}, popout);
    ASSERT_EQ(docked.kind, Reply::Kind::json) << docked.error;
    EXPECT_EQ(call("next_video", json::Object{{"id", session_id_}, {"screen", 0}}, popout).error,
              "This session is shown in another window");
    EXPECT_TRUE(pulls_green("main", 0, 320, 240));
    Reply view = call("session_view", json::Object{{"id", session_id_}}, "main");
    ASSERT_EQ(view.kind, Reply::Kind::json) << view.error;
    EXPECT_EQ(*view.value.find("view")->as_string(), "main");
    // The name was given once, when the session was popped out, and is kept in the record after
    // docking. The events are kept too, so a window that takes over can show what went before.
    EXPECT_EQ(*view.value.find("name")->as_string(), "Ada");
    EXPECT_FALSE(view.value.find("events")->as_array()->empty());
}


TEST_F(TwoScreenViewerSession, AScreenWindowOfTheSecondScreenPullsThatMonitorsPicture) {
    testing::Painter painter(display_);
    ASSERT_TRUE(painter.ok());
    // The first monitor is red and the second green, so a picture taken from the wrong monitor is
    // not green at its middle.
    painter.rectangle(0, 0, 1920, 1080, 0xFF0000);
    painter.rectangle(1920, 0, 1280, 720, 0x00FF00);
    connect_and_stream();
    // The Host's features arrive with its messages, so the test waits until screens2 is known
    // before it gives a screen a window of its own.
    ASSERT_TRUE(testing::eventually([&] { return rt_.viewer_sessions.lock()->at(session_id_).features.screens2; }));
    const json::Value details = json::Object{{"name", "Ada"}};
    const json::Value placement = json::Array{800, 600};
    Reply popped = call("pop_out_screen",
                        json::Object{{"details", details}, {"id", session_id_}, {"placement", placement}, {"screen", 1}});
    ASSERT_EQ(popped.kind, Reply::Kind::json) << popped.error;
    const std::string label = "session-" + session_id_ + "-screen-1";
    EXPECT_TRUE(windows_.has_window(label));
    // The popped-out screen is the only one that a window shows now, so it is the only one in the
    // list for the Host.
    EXPECT_EQ(rt_.viewer_sessions.lock()->at(session_id_).sent_screens, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(call("next_video", json::Object{{"id", session_id_}, {"screen", 1}}, "main").error,
              "This session is shown in another window");
    EXPECT_TRUE(pulls_green(label, 1, 640, 360)) << "the screen window pulled no frame of the second monitor";
}

// The program's Viewer as the latency bench drives it, pulling and reporting as the page does:
// once the stream has started, the changes drawn reach it as delta frames. Had it asked for the
// queue to be dropped at every key frame, the queue would refuse every delta until the next key
// frame it asks the Host for, and only key frames would ever be decoded.
TEST(ProgramViewerSession, ChangesAfterTheFirstKeyFrameArriveAsDeltaFrames) {
    testing::TempDir dir;
    std::string display;
    auto x = testing::start_xvfb(dir.path(), display, {"-br"}, "640x480x24");
    ASSERT_TRUE(x) << x.error().chain();
    testing::Painter painter(display);
    ASSERT_TRUE(painter.ok());
    painter.open_window(400, 300, 120, 100);
    // Starts red, so the first change in the loop, to green, is a real one.
    painter.window_rectangle(0, 0, 120, 100, 0xFF0000);

    auto server = testing::start_devserver(testing::with_hooks());
    const transport::StaticKeyPair host_keys = transport::test::new_keys();
    testing::ProgramViewer viewer(*server, server->origin(), {}, host_keys.public_key);
    // The grant comes first, because the Host is started with it; the Viewer connects once the
    // Host is there to answer.
    auto grant = viewer.ask();
    ASSERT_TRUE(grant) << grant.error().chain();
    testing::RealHost host(server->origin(), display, dir.path() / "input-desktop", *grant, 3, host_keys);
    auto connected = viewer.connect();
    ASSERT_TRUE(connected) << connected.error().chain();

    for (int change = 0; change < 6; ++change) {
        const bool green = change % 2 == 0;
        painter.window_rectangle(0, 0, 120, 100, green ? 0x00FF00 : 0xFF0000);
        // Waits for each colour before the next is painted, so no change can be merged with
        // another into one frame.
        EXPECT_TRUE(viewer.picture([&](testing::DecodedPicture p) { return is_green(p, 450, 350) == green; }, 20s))
            << "change " << change << " never showed";
    }
    // Six changes that all showed would also pass with key frames alone, hence the separate check
    // on the deltas.
    EXPECT_GT(viewer.deltas, 0u) << viewer.key_frames << " key frames and no delta decoded";

    // The Viewer ends first, which is what lets the Host's wait return without an error.
    auto ended = viewer.end();
    EXPECT_TRUE(ended) << ended.error().chain();
    const Status host_ended = host.wait();
    EXPECT_TRUE(host_ended) << host_ended.error().chain();
}

// The direct path refuses loopback addresses, so this session runs in a private network where the
// server goes by its certificate's name: it starts on the relay, the program's Viewer offers the
// direct path once the Host is ready, and pictures and input then go over it while the relay
// carries none of the session's packets.
TEST(ViewerDirectSession, TheSessionMovesOntoTheDirectPathAndGoesOnThere) {
    // The whole test is in a function so that it can be run inside the private network. A failed
    // ASSERT returns from this function, and its objects are cleaned up in there.
    auto session = [] {
        testing::TempDir dir;
        std::string display;
        auto x = testing::start_xvfb(dir.path(), display, {"-br"}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        // Takes the upper left 320x240 pixels, where both pointer targets lie. The painted window
        // starts at (400, 300), so the two do not overlap.
        testing::ClientWindow window(display, 320, 240);
        testing::Painter painter(display);
        ASSERT_TRUE(painter.ok());
        painter.open_window(400, 300, 120, 100);
        painter.window_rectangle(0, 0, 120, 100, 0xFF0000);

        auto server = testing::start_devserver(testing::with_hooks());
        const std::string origin = testing::named_origin(*server);
        transport::Environment env;
        // Gives the Viewer the server's address for its name. The Host is given the same kind of
        // resolver below, as it has to reach the same origin.
        env.resolver = testing::named_resolver(*server);
        const transport::StaticKeyPair host_keys = transport::test::new_keys();
        testing::ProgramViewer viewer(*server, origin, env, host_keys.public_key, true);
        auto grant = viewer.ask();
        ASSERT_TRUE(grant) << grant.error().chain();
        // The server has to allow the direct path in the grant; otherwise the session would stay
        // on the relay and the wait below would run out.
        ASSERT_TRUE(grant->direct);
        testing::RealHost host(origin, display, dir.path() / "input-desktop", *grant, 3, host_keys,
                               testing::named_resolver(*server));
        auto connected = viewer.connect();
        ASSERT_TRUE(connected) << connected.error().chain();

        auto moved = viewer.event("transport", 30s);
        ASSERT_TRUE(moved);
        // find gives null for a missing member, so a null value stands in for it and the
        // comparison fails with the event's text instead of crashing.
        EXPECT_EQ(moved->find("direct") ? *moved->find("direct") : json::Value(nullptr), json::Value(true))
            << json::to_text(*moved);
        EXPECT_EQ(moved->find("transport") ? *moved->find("transport") : json::Value(nullptr),
                  json::Value(std::string(direct::kSameNetworkLabel)));

        // The Viewer's next packet follows its switch marker onto the direct path; the Host's
        // sending side follows once it has read that marker.
        auto to_input = [](int p, int size) { return (p * 65535 + size - 2) / (size - 1); };
        // Sends one pointer position and waits for the window to receive it, so when it returns
        // the packet has made the whole way.
        auto point = [&](int px, int py) {
            const json::Value move = json::Object{{"button", 0},
                                                  {"down", false},
                                                  {"type", "pointer"},
                                                  {"x", to_input(px, 640)},
                                                  {"y", to_input(py, 480)}};
            EXPECT_TRUE(viewer.send(move));
            return window.take(1);
        };
        const auto first_move = point(100, 50);
        ASSERT_EQ(first_move.size(), 1u);
        EXPECT_EQ(std::pair(first_move[0].x, first_move[0].y), std::pair(100, 50));
        painter.window_rectangle(0, 0, 120, 100, 0x00FF00);
        EXPECT_TRUE(viewer.picture([](testing::DecodedPicture p) { return is_green(p, 450, 350); }, 20s));
        // Read after a pointer move and a new picture have gone through, so both directions have
        // had their first traffic since the switch. Read earlier, the count could still include
        // packets sent before the Host's side had changed over.
        const auto relayed_after_switch = server->relayed_messages(grant->session_id);

        painter.window_rectangle(0, 0, 120, 100, 0xFF0000);
        EXPECT_TRUE(viewer.picture([](testing::DecodedPicture p) { return !is_green(p, 450, 350); }, 20s));
        const auto second_move = point(200, 120);
        ASSERT_EQ(second_move.size(), 1u);
        EXPECT_EQ(std::pair(second_move[0].x, second_move[0].y), std::pair(200, 120));
        const auto relayed_later = server->relayed_messages(grant->session_id);
        // Pictures and a pointer move later, the relay has carried no further packet of the session.
        ASSERT_TRUE(relayed_after_switch && relayed_later);
        // Not zero, as the session began on the relay. It shows that the count really follows this
        // session, without which the equality below would prove nothing.
        EXPECT_GT(*relayed_after_switch, 0u);
        EXPECT_EQ(*relayed_later, *relayed_after_switch);

        // The end has to reach the Host over the direct path too, since by now the session no
        // longer uses the relay.
        auto ended = viewer.end();
        EXPECT_TRUE(ended) << ended.error().chain();
        const Status host_ended = host.wait();
        EXPECT_TRUE(host_ended) << host_ended.error().chain();
    };
    VELMORA_IN_PRIVATE_NETWORK(session);
}

}  // namespace
}  // namespace velmora::desktop
