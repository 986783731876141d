// The automatic update's commands through the dispatcher, with a scripted update system, record
// and clock: the 1-second wait advances the clock, so 15 minutes of readings take no time.

#include "desktop/commands/automatic_update_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/updates/manual.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using automatic::State;
using runtime::LaunchMode;

// The scripted clock's wall time when the flow starts the task.
constexpr std::uint64_t kStart = 1'700'000'000;
constexpr std::string_view kAsked = "0.50.0";

// Fills the four fields the decisions depend on; relaunch, staging, scratch and installer keep
// their defaults.
State record(std::string word, std::optional<std::string> version, std::uint64_t changed,
             std::optional<std::string> detail = std::nullopt) {
    State s;
    s.state = std::move(word);
    s.version = std::move(version);
    s.changed = changed;
    s.detail = std::move(detail);
    return s;
}

// The machine as the commands see it: the installed-Viewer check, the task and the record, whose
// readings come from `script` (numbered from 1); nothing else is asked of it.
struct ScriptedTask final : automatic::UpdateSystem {
    bool installed = true;
    // A default Status is a success, so unless a test changes them the task can be opened and
    // started.
    Status opened;
    Status started;
    // By default there is no record at any reading.
    std::function<std::optional<State>(int reading)> script = [](int) { return std::optional<State>(); };
    bool installed_check_throws = false;
    bool read_throws = false;
    // Atomic because the dispatched work counts on other threads while the test's thread reads the
    // values.
    std::atomic<int> starts{0};
    std::atomic<int> readings{0};

    Status require_local_system() override { return fail("not asked"); }
    Status require_elevation() override { return fail("not asked"); }
    bool process_is_running(std::uint32_t, std::optional<std::uint64_t>) override { return false; }
    std::optional<std::uint64_t> process_creation_time(std::uint32_t) override { return std::nullopt; }
    Result<std::vector<automatic::RunningViewer>> running_viewers() override { return fail("not asked"); }
    Result<fs::path> create_installer_folder(const fs::path&) override { return fail("not asked"); }
    bool is_installed_viewer() override {
        // Throws instead of returning an error, to show what becomes of an exception that leaves a
        // blocking step.
        if (installed_check_throws) throw std::runtime_error("The program's path could not be read");
        return installed;
    }
    Result<fs::path> installed_viewer_path() override { return fail("not asked"); }
    std::optional<State> read_state() override {
        // Thrown before the count goes up, so a failed read does not appear in `readings`.
        if (read_throws) throw std::runtime_error("The record's store could not be read");
        // Counted before the script is called, so the first reading gets 1.
        return script(++readings);
    }
    Status write_state(const State&) override { return fail("not asked"); }
    void delete_state() override {}
    std::optional<std::uint32_t> boot_id() override { return std::nullopt; }
    Status register_update_task(const fs::path&) override { return fail("not asked"); }
    Status unregister_update_task() override { return fail("not asked"); }
    Status open_update_task() override { return opened; }
    Status run_update_task() override {
        ++starts;
        return started;
    }
    Status launch_viewer_in_session(std::uint32_t, const fs::path&) override { return fail("not asked"); }
    Status run_update_once(boost::asio::io_context&) override { return fail("not asked"); }
    fs::path temp_folder() override { return {}; }
};

// One complete set-up for a single test case: the commands installed on a dispatcher with a real
// runtime thread and a real pool, while time, the machine, the session check and the exit are
// scripted. The callbacks read the members through `this` at each call, so a test may set mode,
// sessions_free and the script after construction, as long as it does so before the call.
struct Program {
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kStart)}};
    std::shared_ptr<ScriptedTask> system = std::make_shared<ScriptedTask>();
    LaunchMode mode = LaunchMode::viewer;
    // The answers of the session check, in turn; once used up, no session is open.
    std::vector<bool> sessions_free;
    std::atomic<int> session_checks{0};

    // Guards events and exits, which the callbacks fill while the test's thread may read them.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<int> exits;

    runtime::RuntimeThread thread;
    boost::asio::thread_pool pool{2};
    // Handed-over functions run on the pool, and the second argument gives the dispatcher the
    // runtime thread's executor.
    Dispatcher dispatcher{[this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                          thread.executor()};

    Program() {
        AutomaticUpdateServices s;
        s.system = system;
        s.launch_mode = [this] { return mode; };
        s.no_sessions_open = [this] {
            // The count before this check is the index. With {true, false} the first check finds
            // no session, the second finds one, and a third would be past the end and find none
            // again.
            const auto i = static_cast<std::size_t>(session_checks++);
            return i >= sessions_free.size() || sessions_free[i];
        };
        s.blocking = async::blocking_pool(pool);
        s.clock = &clock;
        // Does not really wait: it moves the clock by the requested time and returns. The flow's
        // time limit and the age of a record both follow this clock, so they advance together.
        s.sleep = [this](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
            clock.advance(d);
            co_return;
        };
        s.emit_all = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
        };
        s.exit = [this](int code) {
            std::lock_guard lock(mutex);
            exits.push_back(code);
        };
        install_automatic_update_commands(dispatcher, std::move(s));
    }
    // Stops the runtime thread and then waits for the pool while the other members still exist.
    // Left to the members' own destructors, the dispatcher would go first, since it is declared
    // last, and work still running could reach it or the callbacks' data.
    ~Program() {
        thread.stop();
        pool.join();
    }

    Reply start(std::string_view version = kAsked) {
        return test::call_and_wait(dispatcher, "start_automatic_update", json::Object{{"version", std::string(version)}});
    }
    Reply answer() { return test::call_and_wait(dispatcher, "automatic_updates", json::Object{}); }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Subtracts the steady time of a fresh ManualClock, which is where this clock began too, and
    // so gives the sum of the scripted waits.
    std::chrono::steady_clock::duration waited() const {
        return clock.steady_now() - ManualClock().steady_now();
    }
};

// What a call gave: "null", or the error text.
std::string outcome(const Reply& r) {
    // Errors come back as their bare text. A successful start answers with JSON null, so the
    // tables write "null" for a hand-over.
    if (r.kind == Reply::Kind::error) return r.error;
    return json::to_text(r.value);
}

// `events` is the number of readings that gave a record up to the end of the flow, the deciding
// one included. The ready record for 0.50.1 is emitted at all 900 readings and still ends in
// kUpdateNotReady.
struct FlowCase {
    const char* name;
    std::function<std::optional<State>(int reading)> script;
    std::string outcome;
    std::size_t events;
};

// A record ends the flow only if it belongs to this run. "ready" needs the asked version and an
// age below 840 s; a time ahead of the clock counts as new. "failed", "waiting" and "current"
// count from 2 s before the start, and an older one is emitted but passed over. Everything else
// means another reading.
TEST(StartAutomaticUpdate, DecidesByTheRecordsOfThisStart) {
    // Made at the moment of reading k, so its age is 0. The table's scripts hold it by reference,
    // which works because it lives as long as the table.
    const auto fresh_ready = [](int k) { return record("ready", std::string(kAsked), kStart + k); };
    // Reading k happens at kStart + k.
    const FlowCase cases[] = {
        {"ready 839 s old is acted on", [](int) { return record("ready", std::string(kAsked), kStart + 1 - 839); },
         "null", 1},
        {"ready 840 s old is not, a newer one is",
         [&](int k) {
             // The age is (kStart + k) - (kStart + k - 840) = 840 at readings 1 to 3, just too
             // old. Reading 4 is fresh and ends the flow, hence 4 events. In the row above,
             // reading 1 has the age 839 and is acted on at once.
             return k <= 3 ? record("ready", std::string(kAsked), kStart + k - 840) : fresh_ready(k);
         },
         "null", 4},
        {"ready from a clock that went back counts as new",
         [](int) { return record("ready", std::string(kAsked), kStart + 5000); }, "null", 1},
        {"ready for another version never hands over",
         [](int k) { return record("ready", std::string("0.50.1"), kStart + k); }, std::string(kUpdateNotReady), 900},
        {"failed 2 s before the start counts",
         [](int) { return record("failed", std::nullopt, kStart - 2, "The download was refused"); },
         "The download was refused", 1},
        {"failed 3 s before the start is an earlier run's",
         [&](int k) { return k <= 2 ? record("failed", std::nullopt, kStart - 3, "old") : fresh_ready(k); }, "null",
         3},
        {"waiting 2 s before the start counts", [](int) { return record("waiting", std::nullopt, kStart - 2); },
         std::string(kOtherViewerOpen), 1},
        {"waiting 3 s before the start is an earlier run's",
         [&](int k) { return k <= 2 ? record("waiting", std::nullopt, kStart - 3) : fresh_ready(k); }, "null", 3},
        {"current 2 s before the start counts", [](int) { return record("current", std::nullopt, kStart - 2); },
         std::string(kNoNewerViewer), 1},
        {"current 3 s before the start is an earlier run's",
         [&](int k) { return k <= 2 ? record("current", std::nullopt, kStart - 3) : fresh_ready(k); }, "null", 3},
        {"failed without a detail", [](int k) { return record("failed", std::nullopt, kStart + k); },
         std::string(kAutomaticUpdateFailed), 1},
        {"the run's other words and unknown ones wait; words compare exactly",
         [](int k) {
             // "Ready" and "Failed" are here for their capitals: compared without regard to case,
             // they would end the flow at reading 3 or 6 instead of 8.
             static const char* const words[] = {"checking", "downloading", "Ready", "installing", "installed",
                                                 "Failed", "rebooting"};
             // Readings count from 1 and the array from 0, so the seven words cover readings 1 to
             // 7 and reading 8 ends the flow.
             if (k <= 7) return record(words[k - 1], std::string(kAsked), kStart + k);
             return record("failed", std::nullopt, kStart + k, "stopped");
         },
         "stopped", 8},
        {"readings without a record are not emitted",
         [&](int k) { return k <= 5 ? std::optional<State>() : std::optional<State>(fresh_ready(k)); }, "null", 1},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Program for each case, so the clock is back at kStart and no counts or events
        // carry over.
        Program p;
        p.system->script = c.script;
        EXPECT_EQ(outcome(p.start()), c.outcome);
        EXPECT_EQ(p.system->starts.load(), 1);
        // Declared after p and so released before p's destructor waits for the threads, whose
        // callbacks take the same mutex.
        std::lock_guard lock(p.mutex);
        EXPECT_EQ(p.events.size(), c.events);
        for (const auto& [event, payload] : p.events) EXPECT_EQ(event, kAutomaticUpdateEvent);
        // A hand-over exits once with code 0; after an error the program keeps running.
        EXPECT_EQ(p.exits, c.outcome == "null" ? std::vector<int>{0} : std::vector<int>{});
    }
}

TEST(StartAutomaticUpdate, EmitsTheRecordAsStoredOncePerReading) {
    Program p;
    p.system->script = [](int k) {
        // Readings 1 and 2 give the same record, and both are emitted: an unchanged record is not
        // held back.
        State s = record("downloading", std::string(kAsked), kStart + 1);
        s.relaunch = {2};
        s.staging = "/tmp/Velmora-update";
        s.installer = 7;
        // Replaces the whole state, so the relaunch list, staging and installer set above are gone
        // from the third event.
        if (k == 3) s = record("failed", std::nullopt, kStart + 3, "No signed release");
        return std::optional<State>(s);
    };
    EXPECT_EQ(outcome(p.start()), "No signed release");
    std::lock_guard lock(p.mutex);
    ASSERT_EQ(p.events.size(), 3u);
    // The members stand in the record's own order. An unset staging or scratch is written as null,
    // whereas installer is left out, as the third event shows.
    const std::string downloading = R"({"state":"downloading","version":"0.50.0","detail":null,"changed":1700000001,)"
                                    R"("relaunch":[2],"staging":"/tmp/Velmora-update","scratch":null,"installer":7})";
    EXPECT_EQ(p.events[0].second, downloading);
    EXPECT_EQ(p.events[1].second, downloading);
    EXPECT_EQ(p.events[2].second, R"({"state":"failed","version":null,"detail":"No signed release",)"
                                  R"("changed":1700000003,"relaunch":[],"staging":null,"scratch":null})");
}

TEST(StartAutomaticUpdate, WithoutAnyRecordRejectsAfterFifteenMinutes) {
    Program p;
    EXPECT_EQ(outcome(p.start()), kUpdateNotReady);
    // One reading follows each wait of 1 second, so the limit of 900 seconds gives 900 readings.
    // None had a record, so nothing was emitted.
    EXPECT_EQ(p.system->readings.load(), 900);
    EXPECT_EQ(p.waited(), std::chrono::seconds(900));
    EXPECT_EQ(p.event_count(), 0u);
}

TEST(StartAutomaticUpdate, LooksForSessionsAtTheStartAndAtReady) {
    {
        SCOPED_TRACE("a session open at the start");
        Program p;
        // The first check already finds a session: the flow ends before the task is started or a
        // record read.
        p.sessions_free = {false};
        EXPECT_EQ(outcome(p.start()), updates::kCloseSessions);
        EXPECT_EQ(p.system->starts.load(), 0);
        EXPECT_EQ(p.system->readings.load(), 0);
    }
    {
        SCOPED_TRACE("a session opened before ready");
        Program p;
        // Free at the start, taken when "ready" arrives at reading 3. The ready record is still
        // emitted, making 3 events, but the program does not exit.
        p.sessions_free = {true, false};
        p.system->script = [](int k) {
            return k < 3 ? record("downloading", std::string(kAsked), kStart + k)
                         : record("ready", std::string(kAsked), kStart + k);
        };
        EXPECT_EQ(outcome(p.start()), kSessionStartedMeanwhile);
        // Only the start and the ready record look for sessions; the two "downloading" readings do
        // not.
        EXPECT_EQ(p.session_checks.load(), 2);
        std::lock_guard lock(p.mutex);
        EXPECT_EQ(p.events.size(), 3u);
        EXPECT_TRUE(p.exits.empty());
    }
}

TEST(AutomaticUpdates, AvailableOnlyToTheInstalledViewerWithItsTaskAndAlwaysGivesTheRecord) {
    struct Case {
        const char* name;
        LaunchMode mode;
        bool installed;
        Status opened;
        bool available;
    };
    // Each row after the first changes one condition, so every condition is shown to be enough on
    // its own to make the update unavailable.
    const Case cases[] = {
        {"the installed Viewer with its task", LaunchMode::viewer, true, {}, true},
        {"another launch mode", LaunchMode::pellwin, true, {}, false},
        {"the installed Host's mode", LaunchMode::installed_host, true, {}, false},
        {"a Viewer outside the installed folder", LaunchMode::viewer, false, {}, false},
        {"a missing task", LaunchMode::viewer, true, fail("The Viewer's update task is missing"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        p.mode = c.mode;
        p.system->installed = c.installed;
        p.system->opened = c.opened;
        // The time becomes 1700000000 - 60 = 1699999940 in the answer. The record is given even
        // where the update is not available.
        p.system->script = [](int) { return record("installed", std::string(kAsked), kStart - 60); };
        const Reply answer = p.answer();
        ASSERT_EQ(answer.kind, Reply::Kind::json) << answer.error;
        // Here the members are in alphabetical order, unlike in the event's text, so the two
        // expected strings cannot be exchanged.
        EXPECT_EQ(json::to_text(answer.value),
                  std::string(R"({"available":)") + (c.available ? "true" : "false") +
                      R"(,"task":{"changed":1699999940,"detail":null,"relaunch":[],"scratch":null,"staging":null,)"
                      R"("state":"installed","version":"0.50.0"}})");
        // The start makes the same check itself and does not rely on the page having asked first;
        // the task stays untouched.
        if (!c.available) {
            EXPECT_EQ(outcome(p.start()), kNotSetUpForAutomaticUpdates);
            EXPECT_EQ(p.system->starts.load(), 0);
        }
    }
    // The defaults alone: everything is available but no record exists, which gives "task" as null
    // instead of leaving it out.
    Program none;
    const Reply answer = none.answer();
    ASSERT_EQ(answer.kind, Reply::Kind::json) << answer.error;
    EXPECT_EQ(json::to_text(answer.value), R"({"available":true,"task":null})");
}

TEST(AutomaticUpdates, ABlockingStepThatFailsAnswersNotAvailable) {
    Program p;
    // The two commands treat the same exception differently: the question is answered with
    // available false and no "task" member at all, while the start is rejected with the
    // exception's text.
    p.system->installed_check_throws = true;
    const Reply answer = p.answer();
    ASSERT_EQ(answer.kind, Reply::Kind::json) << answer.error;
    EXPECT_EQ(json::to_text(answer.value), R"({"available":false})");
    EXPECT_EQ(outcome(p.start()), "The program's path could not be read");
}

TEST(StartAutomaticUpdate, RejectsWithTheOutermostErrorOfTheTaskOrTheRead) {
    {
        SCOPED_TRACE("the task does not start");
        Program p;
        // The inner Error is the cause. Only the outer text reaches the caller, and the record is
        // not read after a failed start.
        p.system->started = fail("systemd did not start the Viewer's update task", Error("systemd refused the job"));
        EXPECT_EQ(outcome(p.start()), "systemd did not start the Viewer's update task");
        EXPECT_EQ(p.system->readings.load(), 0);
    }
    {
        SCOPED_TRACE("a read that fails on its thread");
        Program p;
        // The exception leaves the read on another thread and has to come back as the call's
        // error, with nothing emitted.
        p.system->read_throws = true;
        EXPECT_EQ(outcome(p.start()), "The record's store could not be read");
        EXPECT_EQ(p.event_count(), 0u);
    }
}

TEST(StartAutomaticUpdate, RequiresTheVersionAsText) {
    Program p;
    // Once missing and once a number: 50 is not turned into text.
    for (const json::Value& args : {json::Value(json::Object{}), json::Value(json::Object{{"version", 50}})}) {
        const Reply r = test::call_and_wait(p.dispatcher, "start_automatic_update", args);
        ASSERT_EQ(r.kind, Reply::Kind::error);
        EXPECT_TRUE(r.error.starts_with("invalid args `version` for command `start_automatic_update`")) << r.error;
    }
    // The arguments are checked before anything else, so neither the session check nor the task
    // has been reached.
    EXPECT_EQ(p.system->starts.load(), 0);
    EXPECT_EQ(p.session_checks.load(), 0);
}

}  // namespace
}  // namespace velmora::desktop
