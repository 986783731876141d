// Run-once support from the code to the end of support, as the program puts the Host together:
// the support code from the development server, a technician's session request for that Host,
// the person at the PC asked, the session run by the real Host session engine over the server's
// relay with this Xvfb display's desktop side, and the program's own Viewer on the other end:
// it sees the PC's screen, moves its pointer and chats with the person.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "desktop/commands/host_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/pellwin/program_host.hpp"
#include "desktop/pellwin/watcher.hpp"
#include "desktop/runtime/host_inventory.hpp"
#include "desktop/pellwin_restart/restart.hpp"
#include "desktop/pellwin_restart/resume.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "engine/process/child.hpp"
#include "engine/session/clock.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "support/devserver.hpp"
#include "support/file_bytes.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "engine/chat/hub.hpp"
#include "tests/desktop/commands/call_and_wait.hpp"
#include "tests/desktop/pellwin/recorded_app.hpp"
#include "tests/desktop/recording/colour_video.hpp"
#include "tests/desktop/session/program_viewer.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/platform/support/daemons.hpp"
// Last: its X headers define names the others use.
#include "tests/platform/x11/painter.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTenant = "development";
constexpr std::string_view kClient = "00000000000000000000000000000000";

class RunOnceFlow : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::start_xvfb(dir_.path(), display_, {"-br"}, "640x480x24");
        ASSERT_TRUE(x) << x.error().chain();
        xvfb_.emplace(std::move(*x));

        // The PC: the program's Host with its commands.
        host_.runtime = &pc_rt_;
        host_.app = app_;
        host_.executor = pc_thread_.executor();
        host_.api = runtime::https_transport();
        host_.blocking = async::blocking_pool(pool_);
        host_.keys = keys_.get();
        host_.data_folder = [this]() -> Result<fs::path> { return dir_.path() / "data"; };
        host_.server_config_text = [this] { return server_config_; };
        host_.restart = &place_;
        host_.pc_name = [] { return std::string("PC-7"); };
        place_.keys = keys_;
        place_.data_folder = [this]() -> Result<fs::path> { return dir_.path() / "data"; };
        place_.autostart_folder = [this]() -> Result<fs::path> { return dir_.path() / "autostart"; };
        place_.user_sid = [] { return std::string("S-1-5-21-1-2-3-1000"); };
        place_.now = [] { return session::unix_now(system_clock()); };
        pellwin::ProgramHostParts parts;
        parts.log = journal_gone() ? static_cast<audit::EventLog*>(&no_journal_) : &log_;
        parts.hub = hub_;
        parts.desktops = std::make_shared<platform::OwnSessionDesktopSwitch>(display_);
        parts.screens = [] { return std::vector<std::string>{"Screen 1 · 640 × 480"}; };
        parts.vitals = [](std::optional<os::LoadSample>&) { return os::SystemLoad{}; };
        // Each start posts this PC's inventory through the program's post; the record's contents
        // are the inventory's own tests' business, so a small one stands in for the machine's. The
        // crash upload would read this machine's journal; it has tests of its own.
        parts.side.inventory = [this](runtime::HostConfig poster,
                                      async::CancellationToken stop) -> boost::asio::awaitable<void> {
            inventory::ReportParts base;
            base.collect = [](const inventory::UpdateStatus&) { return inventory::InventoryReport{}; };
            base.check_updates = [] { return inventory::UpdateStatus{}; };
            co_await runtime::inventory_report_task(std::move(poster), host_.api, host_.blocking, std::move(stop),
                                                    std::move(base));
        };
        program_host_.emplace(host_, std::move(parts));
        *pc_rt_.server_url.lock() = server_->origin();
        shell_.runtime = &pc_rt_;
        install_shell_commands(pc_, shell_);
        install_host_commands(pc_, host_);

        painter_.emplace(display_);
        ASSERT_TRUE(painter_->ok());
        painter_->open_window(400, 300, 120, 100);
        painter_->window_rectangle(0, 0, 120, 100, 0x00FF00);
    }
    void TearDown() override {
        const bool running = pc_rt_.host_cancel.lock()->has_value();
        pellwin::stop_host(pc_rt_);
        if (running) (void)wait_for_kind("stopped", 20s);
        technician_.reset();
        pc_thread_.stop();
        pool_.join();
    }

    // A PC whose event log takes no line: no journal listens where its log writes.
    virtual bool journal_gone() const { return false; }

    Reply pc(std::string command, json::Value args = json::Object{}) {
        return test::call_and_wait(pc_, std::move(command), std::move(args));
    }
    // The Host's events of this type so far, once there is one; none after `limit`.
    std::optional<json::Value> wait_for_kind(std::string_view kind, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const std::string& text : app_->all()) {
                auto value = json::from_text<json::Value>(text);
                const json::Value* type = value ? value->find("type") : nullptr;
                if (type != nullptr && type->as_string() != nullptr && *type->as_string() == kind) return *value;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The person at the PC allows the technician's session `session_id` with `permissions`, and
    // the technician's Viewer connects to it.
    Status agree_and_connect(const std::string& session_id, std::uint32_t permissions) {
        auto connected = std::async(std::launch::async, [&] { return technician_->connect(); });
        if (!wait_for_kind("consent")) return fail("the person at the PC was never asked");
        if (const Reply agreed = pc("consent", json::Object{{"id", session_id}, {"permissions", permissions}});
            agreed.kind != Reply::Kind::json)
            return fail("consent: " + agreed.error);
        if (connected.wait_for(60s) != std::future_status::ready) return fail("the technician never connected");
        return connected.get();
    }
    // The Host's first event of this type about this session; none after `limit`.
    std::optional<json::Value> wait_for_session_event(std::string_view kind, const std::string& session_id,
                                                      std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const std::string& text : app_->all()) {
                auto value = json::from_text<json::Value>(text);
                const json::Value* type = value ? value->find("type") : nullptr;
                const json::Value* id = value ? value->find("sessionId") : nullptr;
                if (type != nullptr && type->as_string() != nullptr && *type->as_string() == kind && id != nullptr &&
                    id->as_string() != nullptr && *id->as_string() == session_id)
                    return *value;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    // A second technician of the server, `id` by `name`, with a Viewer of their own signed in.
    std::unique_ptr<testing::ProgramViewer> colleague(const std::string& id, const std::string& name,
                                                      const std::string& token) {
        auto added = technician_->call_server("POST", "/v1/test/colleagues",
                                              json::Object{{"id", id}, {"name", name}, {"token", token}});
        EXPECT_TRUE(added) << added.error().chain();
        auto viewer = std::make_unique<testing::ProgramViewer>(*server_, server_->origin(), transport::Environment{},
                                                               transport::test::new_keys().public_key);
        viewer->sign_in_as(token);
        return viewer;
    }
    // The technician invites the colleague `id` to watch `session_id`: the invitation's id, as
    // the colleague's console lists it.
    std::string invite_to_watch(testing::ProgramViewer& invited, const std::string& id, const std::string& session_id) {
        auto sent = technician_->call_server("POST", "/v1/remote/sessions/" + session_id + "/invite",
                                             json::Object{{"kind", "watch"}, {"technicianId", id}});
        EXPECT_TRUE(sent) << sent.error().chain();
        if (!sent) return {};
        const std::string invitation = *sent->find("id")->as_string();
        auto listed = invited.call_server("GET", "/v1/remote/invites");
        EXPECT_TRUE(listed && listed->as_array() != nullptr && listed->as_array()->size() == 1)
            << (listed ? json::to_text(*listed) : listed.error().chain());
        if (!listed || listed->as_array() == nullptr || listed->as_array()->size() != 1) return {};
        const json::Value& shown = listed->as_array()->front();
        EXPECT_EQ(*shown.find("id"), json::Value(invitation));
        EXPECT_EQ(*shown.find("sessionId"), json::Value(session_id));
        EXPECT_EQ(*shown.find("kind"), json::Value("watch"));
        return invitation;
    }
    // The events the Host posted for its sessions, as "kind: detail".
    std::vector<std::string> posted(const std::string& host_id) {
        std::vector<std::string> out;
        if (auto records = server_->host_records(std::string(kTenant), host_id))
            for (const auto& e : records->events) out.push_back(e.kind + ": " + e.detail);
        return out;
    }
    // Whether the Host posts a line that `matches` within `limit`.
    bool posted_matching(const std::string& host_id, const std::function<bool(const std::string&)>& matches,
                         std::chrono::seconds limit = 20s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (std::ranges::any_of(posted(host_id), matches)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool posted_contains(const std::string& host_id, const std::string& line, std::chrono::seconds limit = 20s) {
        return posted_matching(host_id, [&line](const std::string& seen) { return seen == line; }, limit);
    }
    // Whether the conversation holds a message of this text from the other side, within a while.
    static bool has_message(const velmora::chat::Hub& hub, const std::string& id, const std::string& text) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (auto snapshot = hub.snapshot(id))
                for (const auto& m : snapshot->messages)
                    if (!m.local && m.text == text) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // start_pellwin: the Host id and its code.
    std::pair<std::string, std::string> start_support() {
        Reply started = pc("start_pellwin");
        EXPECT_EQ(started.kind, Reply::Kind::json) << started.error;
        if (started.kind != Reply::Kind::json) return {};
        return {*started.value.find("hostId")->as_string(), *started.value.find("code")->as_string()};
    }

    velmora::test::TempDir dir_;
    velmora::test::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    velmora::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    std::string display_;
    std::optional<testing::Daemon> xvfb_;
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    std::string server_config_ = json::to_text(json::Value(json::Object{{"server", server_->origin()},
                                                                        {"clientId", std::string(kClient)},
                                                                        {"issuerKey", server_->signer().issuer_key()},
                                                                        {"tenantId", std::string(kTenant)}}));
    boost::asio::thread_pool pool_{4};

    runtime::Runtime pc_rt_;
    runtime::RuntimeThread pc_thread_;
    std::shared_ptr<velmora::test::MemoryKeyStore> keys_ = std::make_shared<velmora::test::MemoryKeyStore>();
    pellwin_restart::RestartPlace place_;
    std::shared_ptr<pellwin::test::RecordedApp> app_ = std::make_shared<pellwin::test::RecordedApp>();
    std::shared_ptr<velmora::chat::Hub> hub_ = std::make_shared<velmora::chat::Hub>();
    platform::FileEventLog log_{dir_.path() / "events.log"};
    platform::JournalEventLog no_journal_{(dir_.path() / "no-journal" / "socket").string()};
    pellwin::HostServices host_;
    std::optional<pellwin::ProgramHost> program_host_;
    Dispatcher pc_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }, pc_thread_.executor()};
    ShellServices shell_;

    std::optional<testing::Painter> painter_;
    // The technician: the program's own Viewer, signed in to the same server.
    std::unique_ptr<testing::ProgramViewer> technician_ = std::make_unique<testing::ProgramViewer>(
        *server_, server_->origin(), transport::Environment{}, transport::test::new_keys().public_key);
};

using testing::is_green;

TEST_F(RunOnceFlow, TheCodeTheQuestionTheSessionAndTheEndOfSupport) {
    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    EXPECT_TRUE(pellwin_restart::is_support_code(code)) << code;

    // The technician asks for view and control; the person at the PC is asked for it.
    auto grant = technician_->ask_with_code(code, 3);
    ASSERT_TRUE(grant) << grant.error().chain();
    const std::string session_id = grant->session_id;
    auto connected = std::async(std::launch::async, [&] { return technician_->connect(); });
    auto question = wait_for_kind("consent");
    ASSERT_TRUE(question) << "the person at the PC was never asked: " << ::testing::PrintToString(app_->all());
    EXPECT_EQ(*question->find("sessionId")->as_string(), session_id);
    EXPECT_EQ(question->find("permissions")->as_u64(), 3u);
    const Reply answered = pc("consent", json::Object{{"id", session_id}, {"permissions", 3}});
    ASSERT_EQ(answered.kind, Reply::Kind::json) << answered.error;

    // The session runs with what was allowed, on both sides.
    ASSERT_EQ(connected.wait_for(60s), std::future_status::ready);
    const Status ready = connected.get();
    ASSERT_TRUE(ready) << ready.error().chain();
    auto granted = wait_for_kind("granted");
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->find("permissions")->as_u64(), 3u);
    EXPECT_TRUE(posted_contains(host_id, "consent.accepted: Allowed permissions: 3")) << ::testing::PrintToString(posted(host_id));
    EXPECT_TRUE(posted_contains(host_id, "session.started: Peer identity verified; encrypted stream active"))
        << ::testing::PrintToString(posted(host_id));
    EXPECT_EQ(technician_->permissions(), 3u);
    bool inventoried = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !inventoried && std::chrono::steady_clock::now() < until;) {
        auto records = server_->host_records(std::string(kTenant), host_id);
        inventoried = records && !records->inventories.empty();
        if (!inventoried) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(inventoried) << "the Host's start reported no inventory";
    const std::vector<std::string> moves = app_->window_moves();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.front(), "forward");
    EXPECT_NE(std::ranges::find(moves, "compact"), moves.end());

    // The technician sees the PC's screen and moves its pointer.
    EXPECT_TRUE(technician_->picture([](testing::DecodedPicture p) { return is_green(p, 450, 350); }, 20s))
        << "the PC's screen never showed";
    const int x = 200, y = 100;
    ASSERT_TRUE(technician_->send(json::Object{{"button", 0}, {"down", false}, {"type", "pointer"},
                                               {"x", (x * 65535 + 638) / 639}, {"y", (y * 65535 + 478) / 479}}));
    bool moved = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !moved && std::chrono::steady_clock::now() < until;) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(painter_->get(), DefaultRootWindow(painter_->get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        moved = std::abs(rx - x) <= 1 && std::abs(ry - y) <= 1;
        if (!moved) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(moved) << "the PC's pointer never moved";

    // Chat both ways: the technician's text opens the PC's chat window, the person's reaches the
    // technician.
    ASSERT_TRUE(technician_->chat().send(session_id, "Hello from your technician"));
    EXPECT_TRUE(has_message(*hub_, session_id, "Hello from your technician")) << "the PC never got the technician's text";
    {
        std::lock_guard lock(app_->mutex);
        EXPECT_EQ(app_->chats, std::vector<std::string>{session_id});
    }
    ASSERT_TRUE(hub_->send(session_id, "Hello from the PC"));
    EXPECT_TRUE(has_message(technician_->chat(), session_id, "Hello from the PC")) << "the technician never got the PC's text";

    // "End support": the session ends as ended, the main window comes back, the Host stops.
    // Only the conversation ends: the chat window stays open and still reads both texts.
    ASSERT_EQ(pc("stop_host").kind, Reply::Kind::json);
    auto ended = wait_for_kind("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended->find("interrupted"), json::Value(false));
    auto after = hub_->snapshot(session_id);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_FALSE(after->active);
    std::vector<std::string> texts;
    for (const auto& m : after->messages) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello from your technician", "Hello from the PC"}));
    EXPECT_TRUE(wait_for_kind("stopped"));
    EXPECT_TRUE(technician_->event("ended", 20s)) << "the technician's session outlived the end of support";
    EXPECT_TRUE(posted_contains(host_id, "session.ended: Session ended")) << ::testing::PrintToString(posted(host_id));
    {
        std::lock_guard lock(app_->mutex);
        EXPECT_EQ(app_->restored, (std::pair{800, 600}));
    }
    EXPECT_FALSE(pc_rt_.host_cancel.lock()->has_value());
}

// The technician records the session as its page does: the Host told first, the picture's WebM
// handed over in pieces, the Host told last. Opened with the key the server gives, the recording
// is the video byte for byte, decodes to its frames, and matches the stretch the Host reported.
TEST_F(RunOnceFlow, ARecordingOfTheSessionOpensToItsVideoAndMatchesWhatTheHostReported) {
    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    auto grant = technician_->ask_with_code(code, 3);
    ASSERT_TRUE(grant) << grant.error().chain();
    const std::string session_id = grant->session_id;
    const Status ready = agree_and_connect(session_id, 3);
    ASSERT_TRUE(ready) << ready.error().chain();

    const fs::path folder = dir_.path() / "Velmora Recordings";
    fs::create_directories(folder);
    technician_->record_into(folder, dir_.path() / "technician" / "recording-keys.json");
    const fs::path source = dir_.path() / "picture.webm";
    const velmora::test::ColourVideo video;
    ASSERT_EQ(velmora::test::make_colour_webm(source, video), "");
    const velmora::test::Bytes media = velmora::test::read_bytes(source);

    const auto wait_recorded = [&](std::string_view kind) {
        return posted_matching(host_id, [kind](const std::string& line) { return line.starts_with(kind); });
    };
    ASSERT_TRUE(technician_->send(json::Object{{"on", true}, {"progress", true}, {"type", "recording"}}));
    ASSERT_TRUE(wait_recorded("session.recording_on: ")) << ::testing::PrintToString(posted(host_id));
    auto name = technician_->recording_call("recording_start", json::Object{{"host", "PC-7"}, {"id", session_id}});
    ASSERT_TRUE(name) << name.error().chain();
    for (std::size_t at = 0; at < media.size(); at += 30000) {
        const std::size_t n = std::min<std::size_t>(30000, media.size() - at);
        auto total = technician_->recording_append(
            std::vector<std::uint8_t>(media.begin() + static_cast<std::ptrdiff_t>(at),
                                      media.begin() + static_cast<std::ptrdiff_t>(at + n)));
        ASSERT_TRUE(total) << total.error().chain();
        EXPECT_EQ(total->as_u64(), at + n);
    }
    ASSERT_TRUE(technician_->recording_call("recording_stop", json::Object{{"id", session_id}}));
    ASSERT_TRUE(technician_->send(json::Object{{"on", false}, {"type", "recording"}}));
    ASSERT_TRUE(wait_recorded("session.recording_off: ")) << ::testing::PrintToString(posted(host_id));

    auto opened = technician_->recording_call("recording_decrypt", json::Object{{"name", *name->as_string()}});
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened->find("integrity")->as_string(), "closed");
    EXPECT_EQ(*opened->find("sessionId")->as_string(), session_id);
    EXPECT_EQ(*opened->find("host")->as_string(), "PC-7");
    const json::Value* check = opened->find("check");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(*check->find("status")->as_string(), "match") << json::to_text(*check);
    const fs::path output = *opened->find("output")->as_string();
    EXPECT_EQ(velmora::test::read_bytes(output), media);
    const std::vector<velmora::test::Rgb> frames = velmora::test::decode_frame_colours(output);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(video.frames));
    for (int n = 0; n < video.frames; ++n)
        EXPECT_EQ(velmora::test::frame_of_colour(frames[static_cast<std::size_t>(n)]), n) << "frame " << n;
}

// Management needs view, control and elevated access; run-once support never admits elevated
// access (bits 0 to 5 only) and its desktop side offers no management. In a session with view
// and control the Host announces no Manage, the technician's program refuses every management
// request before it leaves, nothing is recorded, and the process the requests name lives on.
TEST_F(RunOnceFlow, ManagementIsNotOfferedAndNoRequestRuns) {
    process::Child sleeper_child;
    sleeper_child.program = "/bin/sleep";
    sleeper_child.arguments = {"300"};
    auto sleeper = process::Process::start(sleeper_child);
    ASSERT_TRUE(sleeper) << sleeper.error().chain();
    const auto pid = static_cast<std::uint64_t>(sleeper->pid());

    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    auto grant = technician_->ask_with_code(code, 3);
    ASSERT_TRUE(grant) << grant.error().chain();
    const Status ready = agree_and_connect(grant->session_id, 3);
    ASSERT_TRUE(ready) << ready.error().chain();
    auto announced = technician_->event("ready", 20s);
    ASSERT_TRUE(announced);
    const json::Value* features = announced->find("features");
    ASSERT_TRUE(features != nullptr && features->as_array() != nullptr) << json::to_text(*announced);
    EXPECT_EQ(std::ranges::count(*features->as_array(), json::Value("manage")), 0) << json::to_text(*features);

    const std::vector<std::pair<std::string, json::Object>> requests = {
        {"processList", {{"offset", 0}}},
        {"processEnd", {{"name", "sleep"}, {"pid", pid}}},
        {"serviceList", {{"offset", 0}}},
        {"commandStart", {{"shell", "cmd"}, {"text", "kill " + std::to_string(pid)}, {"timeout", 60}}},
    };
    for (std::size_t n = 0; n < requests.size(); ++n) {
        const auto& [op, members] = requests[n];
        json::Object command = members;
        command["op"] = op;
        command["requestId"] = "mrunonce-" + std::to_string(n);
        command["type"] = "manage";
        const Status sent = technician_->send(json::Value(std::move(command)));
        ASSERT_FALSE(sent) << op;
        EXPECT_EQ(sent.error().message(), "This Host does not support that action; update the Host") << op;
    }

    auto waited = sleeper->try_wait();
    ASSERT_TRUE(waited) << waited.error().chain();
    EXPECT_FALSE(waited->has_value()) << "a refused request ended the process";
    const auto seen = posted(host_id);
    EXPECT_EQ(std::ranges::count_if(seen, [](const std::string& l) { return l.starts_with("manage."); }), 0)
        << ::testing::PrintToString(seen);
}

// A colleague watches: the technician invites a second technician, who accepts with a Viewer of
// their own; the person at the PC is asked and agrees; the colleague sees the PC's screen over a
// connection of their own, and their pointer moves nothing. A colleague whom the person declines
// is never connected.
TEST_F(RunOnceFlow, AnInvitedColleagueWatchesViewOnlyOnceThePersonAtThePCAgrees) {
    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    // The technician comes in by the support code, as run-once support is reached.
    auto grant = technician_->ask_with_code(code, 3);
    ASSERT_TRUE(grant) << grant.error().chain();
    const std::string session_id = grant->session_id;
    const Status ready = agree_and_connect(session_id, 3);
    ASSERT_TRUE(ready) << ready.error().chain();

    // The colleague accepts the invitation: a view-only grant of their own that observes the
    // running session and asks the person at the PC first.
    std::unique_ptr<testing::ProgramViewer> watcher =
        colleague("colleague-1", "Second Technician", "colleague-token-0123456789");
    const std::string invitation = invite_to_watch(*watcher, "colleague-1", session_id);
    ASSERT_FALSE(invitation.empty());
    auto watch = watcher->accept_invitation(invitation);
    ASSERT_TRUE(watch) << watch.error().chain();
    const std::string watch_id = watch->session_id;
    EXPECT_NE(watch_id, session_id);
    EXPECT_EQ(watch->observer_of, session_id);
    EXPECT_EQ(watch->permissions, 1u);
    EXPECT_TRUE(watch->consent_required);

    auto watching = std::async(std::launch::async, [&] { return watcher->connect(); });
    auto question = wait_for_session_event("watcherConsent", watch_id);
    ASSERT_TRUE(question) << "the person at the PC was never asked: " << ::testing::PrintToString(app_->all());
    EXPECT_EQ(*question->find("technician"), json::Value("Second Technician"));
    ASSERT_EQ(pc("consent", json::Object{{"id", watch_id}, {"permissions", 1}}).kind, Reply::Kind::json);
    ASSERT_EQ(watching.wait_for(60s), std::future_status::ready);
    const Status joined = watching.get();
    ASSERT_TRUE(joined) << joined.error().chain();
    EXPECT_TRUE(posted_contains(host_id, "consent.accepted: " + std::string(pellwin::kWatcherAllowed)))
        << ::testing::PrintToString(posted(host_id));
    EXPECT_TRUE(posted_contains(host_id, "session.started: " + std::string(pellwin::kWatcherWatching)))
        << ::testing::PrintToString(posted(host_id));
    EXPECT_EQ(watcher->permissions(), 1u);
    auto announced = watcher->event("ready", 20s);
    ASSERT_TRUE(announced);
    const json::Value* features = announced->find("features");
    ASSERT_TRUE(features != nullptr && features->as_array() != nullptr) << json::to_text(*announced);
    EXPECT_EQ(std::ranges::count(*features->as_array(), json::Value("control")), 0) << json::to_text(*features);

    // The colleague sees the PC's screen; the technician's session goes on.
    EXPECT_TRUE(watcher->picture([](testing::DecodedPicture p) { return is_green(p, 450, 350); }, 20s))
        << "the colleague never saw the PC's screen: " << watcher->frames << " pictures, " << watcher->key_frames
        << " key frames, " << watcher->deltas << " deltas";
    EXPECT_TRUE(technician_->picture([](testing::DecodedPicture p) { return is_green(p, 450, 350); }, 20s));

    // The colleague's pointer goes nowhere: their chat line, which the Host takes after the
    // pointer, reaches the PC while the pointer has not moved there.
    const int x = 500, y = 400;
    ASSERT_TRUE(watcher->send(json::Object{{"button", 0}, {"down", false}, {"type", "pointer"},
                                           {"x", (x * 65535 + 638) / 639}, {"y", (y * 65535 + 478) / 479}}));
    ASSERT_TRUE(watcher->chat().send(watch_id, "Only watching"));
    bool heard = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !heard && std::chrono::steady_clock::now() < until;) {
        if (auto snapshot = hub_->snapshot(session_id))
            heard = std::ranges::any_of(snapshot->messages, [](const auto& m) {
                return !m.local && m.text.find("Only watching") != std::string::npos;
            });
        if (!heard) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(heard) << "the PC never got the colleague's text";
    {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(painter_->get(), DefaultRootWindow(painter_->get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        EXPECT_FALSE(std::abs(rx - x) <= 1 && std::abs(ry - y) <= 1) << "the colleague moved the PC's pointer";
    }

    // A second colleague, whom the person at the PC declines, is never connected.
    std::unique_ptr<testing::ProgramViewer> declined =
        colleague("colleague-2", "Third Technician", "colleague-token-9876543210");
    const std::string second = invite_to_watch(*declined, "colleague-2", session_id);
    ASSERT_FALSE(second.empty());
    auto refused = declined->accept_invitation(second);
    ASSERT_TRUE(refused) << refused.error().chain();
    auto refused_connect = std::async(std::launch::async, [&] { return declined->connect(); });
    ASSERT_TRUE(wait_for_session_event("watcherConsent", refused->session_id))
        << ::testing::PrintToString(app_->all());
    ASSERT_EQ(pc("consent", json::Object{{"id", refused->session_id}, {"permissions", 0}}).kind, Reply::Kind::json);
    EXPECT_TRUE(posted_contains(host_id,
                                "consent.denied: Host refused the watcher: " + std::string(pellwin::kWatcherDeclined)))
        << ::testing::PrintToString(posted(host_id));
    ASSERT_EQ(refused_connect.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(refused_connect.get()) << "the declined colleague was connected";
    EXPECT_FALSE(declined->event("ready", 0s));

    // The first colleague still watches.
    EXPECT_TRUE(watcher->picture([](testing::DecodedPicture p) { return is_green(p, 450, 350); }, 20s));
}

TEST_F(RunOnceFlow, ADeclineStartsNothingAndEndsRunOnceSupport) {
    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    auto grant = technician_->ask_with_code(code, 7);
    ASSERT_TRUE(grant) << grant.error().chain();
    ASSERT_TRUE(wait_for_kind("consent"));
    ASSERT_EQ(pc("consent", json::Object{{"id", grant->session_id}, {"permissions", 0}}).kind, Reply::Kind::json);
    EXPECT_TRUE(posted_contains(host_id, "consent.denied: User declined or consent timed out"))
        << ::testing::PrintToString(posted(host_id));
    // The Host ends by itself, having started no session.
    auto stopped = wait_for_kind("stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped->find("message")->as_string(), pellwin::kSupportClosed);
    EXPECT_FALSE(wait_for_kind("granted", 0s));
    const auto seen = posted(host_id);
    EXPECT_EQ(std::ranges::count_if(seen, [](const std::string& l) { return l.starts_with("session."); }), 0);
}

class RunOnceFlowWithoutJournal : public RunOnceFlow {
protected:
    bool journal_gone() const override { return true; }
};

// A PC that cannot write the consent to its event log records nothing: it refuses the session and
// ends support with its reason, and posts nothing to the server, a refusal neither. Nobody tells
// the technician's Viewer, which waits at the relay for the PC until its handshake's limit (cut
// short here) and ends as a drop, which its page may try to resume.
TEST_F(RunOnceFlowWithoutJournal, AConsentTheEventLogRefusesIsPostedNowhereAndTheViewerEndsAtItsRelayWait) {
    const auto [host_id, code] = start_support();
    ASSERT_FALSE(host_id.empty());
    technician_->limit_handshake(5s);
    auto grant = technician_->ask_with_code(code, 7);
    ASSERT_TRUE(grant) << grant.error().chain();
    ASSERT_TRUE(technician_->start_connecting());
    ASSERT_TRUE(wait_for_kind("consent"));
    ASSERT_EQ(pc("consent", json::Object{{"id", grant->session_id}, {"permissions", 7}}).kind, Reply::Kind::json);
    auto stopped = wait_for_kind("stopped");
    ASSERT_TRUE(stopped);
    const std::string reason = *stopped->find("message")->as_string();
    EXPECT_EQ(reason.rfind("Support could not start because the session could not be recorded: Could not write the audit "
                           "event to the system journal", 0),
              0u)
        << reason;
    EXPECT_FALSE(wait_for_kind("granted", 0s));

    // Within the Viewer's own limits: the relay's lookup and opening, the fall-back to the
    // server's own relay, then the handshake cut short; a loaded machine can need most of them.
    auto ended = technician_->event("ended", 150s);
    ASSERT_TRUE(ended) << "the technician's Viewer never ended";
    EXPECT_EQ(*ended->find("message"), json::Value("deadline has elapsed"));
    EXPECT_EQ(*ended->find("recoverable"), json::Value(true));
    EXPECT_EQ(posted(host_id), std::vector<std::string>{});
    // The page's resume, as it asks for it: the server, never told of the refusal, grants it; the
    // PC, whose support has ended, takes no part in it.
    auto resumed = technician_->call_server("POST", "/v1/remote/sessions/" + grant->session_id + "/reconnect",
                                            json::Object{{"viewerKey", grant->viewer_key}, {"droppedSecondsAgo", 1.0}});
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_NE(resumed->find("session"), nullptr) << json::to_text(*resumed);
}

}  // namespace
}  // namespace velmora::desktop
