// The run-once restart with a scripted question, clock and logind, in a temporary home; and
// one consented restart that reaches a real logind as a scheduled reboot.

#include "desktop/pellwin_restart/restart.hpp"
#include "desktop/runtime/launch_mode.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <fstream>
#include <sstream>

#include "engine/pellwin_restart/question.hpp"
#include "engine/session/host/requests.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/logind_schedule.hpp"
#include "tests/platform/support/seeded_logind.hpp"
#include "tests/support/memory_key_store.hpp"
#include "tests/support/process.hpp"

namespace velmora::pellwin_restart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs restart_with_consent, and the functions that pick up its traces afterwards, on a
// RestartPlace whose question, clock, account, folders, keys and shutdown are replaced by the
// test. The fixture's callbacks record what they are asked and read its fields at each call, so a
// test sets a field first and then calls. Marker, sealed state and autostart entry are ordinary
// files under a temporary home, checked by reading them back. The last two tests use a logind of
// their own instead of the scripted shutdown and are skipped without root.
constexpr std::string_view kSid = "S-1-5-21-1-2-3-1000";
constexpr std::uint64_t kNow = 1'800'000'000;

// Each request is stored before a refusal is given, so a test can tell a reboot that was asked for
// and refused (one entry) from one that was never reached (no entry).
class ScriptedShutdown final : public os::Shutdown {
public:
    std::vector<os::ShutdownRequest> asked;
    std::optional<Error> refusal;
    Status initiate(const os::ShutdownRequest& request) override {
        asked.push_back(request);
        if (refusal) return fail(*refusal);
        return {};
    }
};

// Binary mode keeps every byte, which the sealed state needs. A file that cannot be opened reads
// as an empty string, so absence is tested with fs::exists instead.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the next call finds the
    // full text on disk.
    std::ofstream(p, std::ios::binary) << text;
}

class PellwinRestart : public ::testing::Test {
protected:
    void SetUp() override {
        // Notes the question before deciding how it ends, so failed questions are counted too. The
        // flag is sampled here because it is down again once restart_with_consent returns.
        place_.ask = [this](std::string_view text, std::chrono::seconds timeout) -> Result<bool> {
            questions_.emplace_back(text);
            timeouts_.push_back(timeout);
            flag_while_asked_ = RESTART_QUESTION_OPEN.load();
            if (question_error_) return fail(*question_error_);
            return answer_;
        };
        // The object is shared, not copied, so a refusal set later on shutdown_ reaches the code
        // under test. The same holds for keys_, but using a different store means assigning
        // place_.keys itself.
        place_.shutdown = shutdown_;
        place_.may_restart = [this]() -> Result<bool> { return may_restart_; };
        place_.keys = keys_;
        place_.data_folder = [this]() -> Result<fs::path> {
            if (!has_data_folder_) return fail("XDG_DATA_HOME and HOME are not set");
            return home_ / "data";
        };
        place_.autostart_folder = [this]() -> Result<fs::path> { return home_ / "autostart"; };
        place_.user_sid = [this] { return sid_; };
        place_.now = [this] { return now_; };
    }

    // The default path has a space in it, so the ordinary run needs the quoting on the Exec line
    // too. The span points into a local string and is good only until the call returns.
    Status consent(std::string_view program = "/opt/velmora/Velmora Viewer/Velmora-Viewer") {
        const std::string state = R"({"server":"https://velmora.example","privateKey":"k"})";
        return restart_with_consent(place_, "host-7", "session-9", program,
                                    std::span(reinterpret_cast<const std::uint8_t*>(state.data()), state.size()));
    }
    fs::path marker() const { return home_ / "data" / kMarkerFileName; }
    fs::path state() const { return home_ / "data" / kStateFileName; }
    fs::path autostart() const { return home_ / "autostart" / kAutostartFileName; }
    bool nothing_left() const {
        return !fs::exists(marker()) && !fs::exists(state()) && !fs::exists(autostart());
    }

    test::TempDir home_;
    RestartPlace place_;
    std::shared_ptr<ScriptedShutdown> shutdown_ = std::make_shared<ScriptedShutdown>();
    std::shared_ptr<test::MemoryKeyStore> keys_ = std::make_shared<test::MemoryKeyStore>();
    std::vector<std::string> questions_;
    std::vector<std::chrono::seconds> timeouts_;
    bool flag_while_asked_ = false;
    std::optional<Error> question_error_;
    bool answer_ = true;
    Result<bool> may_restart_ = true;
    bool has_data_folder_ = true;
    std::string sid_{kSid};
    std::uint64_t now_ = kNow;
};

TEST_F(PellwinRestart, AConsentedRestartLeavesMarkerStateAndAutostartAndAsksForTheReboot) {
    ASSERT_TRUE(consent()) << "consent";
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0], kRestartQuestionText);
    EXPECT_EQ(timeouts_[0], 60s);
    // The technician's input is dropped while the question is up, and only then.
    EXPECT_TRUE(flag_while_asked_);
    EXPECT_FALSE(RESTART_QUESTION_OPEN.load());

    EXPECT_EQ(read_text(marker()),
              R"({"consenting_id":"S-1-5-21-1-2-3-1000","host_id":"host-7","session_id":"session-9","created_at":1800000000})");
    const std::string sealed = read_text(state());
    // The state passed in holds the name privateKey in clear, so finding it in the file would mean
    // that the state was written unsealed.
    EXPECT_EQ(sealed.find("privateKey"), std::string::npos);
    EXPECT_EQ(read_text(autostart()),
              "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Resumes the support session after the "
              "restart\nExec=\"/opt/velmora/Velmora Viewer/Velmora-Viewer\" --pellwin --resume-after-restart\n"
              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    // Started by that line, the program comes back as run-once support, though its name is the Viewer's.
    const std::vector<std::string> started{"/opt/velmora/Velmora Viewer/Velmora-Viewer", "--pellwin", "--resume-after-restart"};
    EXPECT_EQ(desktop::runtime::detect_launch_mode(started, fs::path(started[0])), desktop::runtime::LaunchMode::pellwin);
    ASSERT_EQ(shutdown_->asked.size(), 1u);
    EXPECT_EQ(shutdown_->asked[0], (os::ShutdownRequest{true, 20s, std::string(kRestartNotice)}));

    // After the restart: handed back once, every trace gone.
    auto taken = take_relaunch_marker(place_);
    ASSERT_TRUE(taken) << taken.error().chain();
    // The Result says whether the marker could be read, the optional inside it whether there was
    // one to hand back; both must hold before **taken may be used.
    ASSERT_TRUE(*taken);
    EXPECT_EQ(**taken, (RelaunchMarker{std::string(kSid), "host-7", "session-9", kNow}));
    auto resumed = take_resume_state(place_);
    ASSERT_TRUE(resumed) << resumed.error().chain();
    ASSERT_TRUE(*resumed);
    EXPECT_EQ((*resumed)->view(), R"({"server":"https://velmora.example","privateKey":"k"})");
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(take_relaunch_marker(place_).value(), std::nullopt);
    EXPECT_EQ(take_resume_state(place_).value(), std::nullopt);
}

// Both ways of not getting a yes fail the call, but only a no counts as declined, so a caller can
// tell a person's answer from a question that could not be put.
TEST_F(PellwinRestart, ANoOrAFailedQuestionLeavesNothingBehind) {
    answer_ = false;
    auto declined = consent();
    ASSERT_FALSE(declined);
    EXPECT_TRUE(session::host::is_declined(declined.error()));
    EXPECT_EQ(declined.error().message(), "The person at the PC declined the restart, or did not answer in time");
    EXPECT_FALSE(RESTART_QUESTION_OPEN.load());

    // answer_ is still false, but the callback looks at the error first, so this run is a failed
    // question and not a second no. message() gives the outer text without its cause.
    question_error_ = Error("Could not create the restart question's own window", Error("no X server"));
    auto failed = consent();
    ASSERT_FALSE(failed);
    EXPECT_FALSE(session::host::is_declined(failed.error()));
    EXPECT_EQ(failed.error().message(), "Could not create the restart question's own window");
    EXPECT_FALSE(RESTART_QUESTION_OPEN.load());

    EXPECT_TRUE(nothing_left());
    // nothing_left looks at files, not folders. The fixture does not make the data folder, so its
    // absence shows that neither run came as far as storing something there.
    EXPECT_FALSE(fs::exists(home_ / "data"));
    EXPECT_TRUE(shutdown_->asked.empty());
}

TEST_F(PellwinRestart, AFailedStepUndoesTheStepsBeforeIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool reboot_asked;
    };
    // Only the logind row gets as far as a reboot request. Its platform code 13 appears in the
    // message as (error 13), while logind's own wording does not.
    const std::vector<Case> cases = {
        {"logind refuses the reboot",
         [&] { shutdown_->refusal = Error::platform("logind refused to schedule the shutdown: Access denied", 13); },
         "Windows refused the restart (error 13)", true},
        {"the user may not restart", [&] { may_restart_ = false; }, "Shutdown privilege is unavailable", false},
        {"logind cannot be asked", [&] { may_restart_ = fail("logind could not say whether the PC may restart"); },
         "logind could not say whether the PC may restart", false},
        {"the state cannot be sealed", [&] { keys_->failure = Error("no user key"); }, "no user key", false},
        {"no data folder", [&] { has_data_folder_ = false; }, "No LOCALAPPDATA for the signed-in user", false},
    };
    for (const Case& c : cases) {
        // The fixture lives across all rows, so each round goes back to the working defaults.
        // Otherwise the key failure of one row would still be in force in the next, and the
        // request recorded in the first row would break the zero expected in the second.
        shutdown_->refusal.reset();
        keys_->failure.reset();
        may_restart_ = true;
        has_data_folder_ = true;
        shutdown_->asked.clear();
        c.arrange();
        auto r = consent();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_FALSE(session::host::is_declined(r.error())) << c.name;
        EXPECT_EQ(shutdown_->asked.size(), c.reboot_asked ? 1u : 0u) << c.name;
        EXPECT_TRUE(nothing_left()) << c.name;
    }
}

// A quote would end the quoted program path early and a line break would end the Exec line itself,
// so such paths are refused, not escaped. The shutdown's list is not cleared between the calls, so
// its check at the end covers both.
TEST_F(PellwinRestart, AProgramPathThatCannotStandOnTheCommandLineIsRefused) {
    auto quoted = consent("/opt/velmora/Velmora \"Viewer\"/Velmora-Viewer");
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().message(), "A path with a quote in it cannot be put on a RunOnce command line");
    EXPECT_TRUE(nothing_left());
    auto broken = consent("/opt/velmora/Velmora\nViewer/Velmora-Viewer");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(shutdown_->asked.empty());
}

// Two readings undo the escaping in turn: the desktop entry's string rules, then the Exec key's
// quoting. A dollar sign therefore gets two backslashes, which the first reading makes one and the
// second removes; a backslash in the path becomes four, then two, then one. A percent sign is
// doubled because Exec takes a single one as the start of a field code. An apostrophe needs
// nothing inside double quotes.
TEST(AutostartEntry, EscapesWhatTheExecKeyWouldReadOtherwise) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const std::vector<Case> cases = {
        {"/opt/Velmora Viewer/v", R"(Exec="/opt/Velmora Viewer/v" --pellwin --resume-after-restart)"},
        {"/opt/100%/v", R"(Exec="/opt/100%%/v" --pellwin --resume-after-restart)"},
        {"/opt/$HOME/v", R"(Exec="/opt/\\$HOME/v" --pellwin --resume-after-restart)"},
        {"/opt/`id`/v", R"(Exec="/opt/\\`id\\`/v" --pellwin --resume-after-restart)"},
        {"/opt/a\\b/v", R"(Exec="/opt/a\\\\b/v" --pellwin --resume-after-restart)"},
        {"/opt/it's/v", R"(Exec="/opt/it's/v" --pellwin --resume-after-restart)"},
    };
    for (const Case& c : cases) {
        auto entry = autostart_entry(c.path);
        ASSERT_TRUE(entry) << c.path;
        EXPECT_NE(entry->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *entry;
    }
}

// A well-formed marker that is too old, from the future or for someone else is a success with an
// empty optional, not an error. Used or not, it goes together with the autostart entry, so it
// cannot start a second resume.
TEST_F(PellwinRestart, AMarkerIsHandedBackOnlyWhenCurrentAndAlwaysDeleted) {
    struct Case {
        const char* name;
        std::string text;
        bool returned;
    };
    const auto marker_at = [](std::string_view sid, std::uint64_t at) {
        return relaunch_marker_text(RelaunchMarker{std::string(sid), "h", "s", at});
    };
    // The age limit includes its end: with the clock at 1800000000, a marker made at 1799998200 is
    // 1800 s old and returned, one made at 1799998199 is not. The last row shows that extra
    // members, another order and white space do no harm.
    const std::vector<Case> cases = {
        {"1800 s old", marker_at(kSid, kNow - 1800), true},
        {"1801 s old", marker_at(kSid, kNow - 1801), false},
        {"written now", marker_at(kSid, kNow), true},
        {"dated in the future", marker_at(kSid, kNow + 1), false},
        {"another account's", marker_at("S-1-5-21-1-2-3-1001", kNow), false},
        {"no account", marker_at("", kNow), false},
        {"other members and white space",
         " {\"extra\":[1,{}],\"created_at\":1800000000,\"session_id\":\"s\",\"host_id\":\"h\",\"consenting_id\":\"" +
             std::string(kSid) + "\"}\n",
         true},
    };
    for (const Case& c : cases) {
        write_text(marker(), c.text);
        write_text(autostart(), "[Desktop Entry]\n");
        auto taken = take_relaunch_marker(place_);
        ASSERT_TRUE(taken) << c.name << ": " << taken.error().chain();
        EXPECT_EQ(taken->has_value(), c.returned) << c.name;
        EXPECT_FALSE(fs::exists(marker())) << c.name;
        EXPECT_FALSE(fs::exists(autostart())) << c.name;
    }
}

TEST_F(PellwinRestart, ADamagedMarkerIsAnErrorAndDeleted) {
    // Current and for the right account, so the variants cut from it or added to it can fail only
    // for their form.
    const std::string good = relaunch_marker_text(RelaunchMarker{std::string(kSid), "h", "s", kNow});
    const std::vector<std::string> damaged = {
        good.substr(0, good.size() - 1),
        "not json",
        "",
        good + "x",
        good + good,
        R"({"consenting_id":"S","host_id":"h","session_id":"s"})",
        R"({"consenting_id":"S","host_id":"h","session_id":"s","created_at":1,"created_at":2})",
        R"({"consenting_id":"S","host_id":"h","session_id":"s","created_at":"1"})",
        R"({"consenting_id":"S","host_id":"h","session_id":"s","created_at":-1})",
        R"({"consenting_id":5,"host_id":"h","session_id":"s","created_at":1})",
        R"(["S","h","s",1])",
    };
    for (const std::string& text : damaged) {
        write_text(marker(), text);
        auto taken = take_relaunch_marker(place_);
        // Several rows name account S and time 1, which in a well-formed marker would give an
        // empty success; an error instead shows that the form is judged before account and age.
        EXPECT_FALSE(taken) << text;
        EXPECT_FALSE(fs::exists(marker())) << text;
    }
    // No marker at all still removes the autostart entry.
    write_text(autostart(), "[Desktop Entry]\n");
    auto none = take_relaunch_marker(place_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(autostart()));
}

// A state that cannot be opened counts as no state: success, empty, file deleted. Having no folder
// to look in is an error instead.
TEST_F(PellwinRestart, AStateSealedForAnotherAccountOrDamagedGivesNothingAndIsDeleted) {
    const std::string plain = "state";
    auto other = std::make_shared<test::MemoryKeyStore>(1001);
    place_.keys = other;
    ASSERT_TRUE(save_resume_state(place_, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
    place_.keys = keys_;
    auto foreign = take_resume_state(place_);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);
    EXPECT_FALSE(fs::exists(state()));

    ASSERT_TRUE(save_resume_state(place_, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
    std::string sealed = read_text(state());
    // Flips the lowest bit of the last byte. The length stays the same, so the damage has to be
    // noticed from the content.
    sealed.back() = static_cast<char>(sealed.back() ^ 1);
    write_text(state(), sealed);
    auto damaged = take_resume_state(place_);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    EXPECT_FALSE(fs::exists(state()));

    has_data_folder_ = false;
    auto nowhere = take_resume_state(place_);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "No LOCALAPPDATA for the signed-in user");
}

// This machine's place with a test's logind, a yes to the question and its files in `dir`.
RestartPlace logind_place(const std::shared_ptr<os::LogindShutdown>& logind, const fs::path& dir) {
    // What is not replaced below, such as the account and the clock, stays this machine's own.
    RestartPlace place = RestartPlace::this_machine();
    place.ask = [](std::string_view, std::chrono::seconds) -> Result<bool> { return true; };
    place.shutdown = logind;
    place.may_restart = [logind] { return logind->may_restart(); };
    place.keys = std::make_shared<test::MemoryKeyStore>();
    // The path is copied into the callback, since the argument may be a temporary that is gone
    // before the callback runs.
    place.data_folder = [dir]() -> Result<fs::path> { return dir / "data"; };
    place.autostart_folder = [dir]() -> Result<fs::path> { return dir / "autostart"; };
    return place;
}

TEST(PellwinRestartWithLogind, AConsentedRestartIsScheduledByLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    // Directory, bus, logind and connection are declared in the order of need. Locals are
    // destroyed in reverse, so each goes before what it relies on.
    testing::TempDir dir;
    const std::string address = "unix:path=" + (dir / "system-bus").string();
    auto bus_daemon = testing::start_dbus(dir.path(), "system", dir / "system-bus");
    ASSERT_TRUE(bus_daemon) << bus_daemon.error().chain();
    auto logind_daemon = testing::start_logind(dir.path(), address);
    ASSERT_TRUE(logind_daemon) << logind_daemon.error().chain();
    auto bus = testing::connect_bus(address);
    ASSERT_TRUE(bus) << bus.error().chain();

    RestartPlace place = logind_place(std::make_shared<os::LogindShutdown>(address), dir.path());

    // Taken before the call, so this time plus the 20 s asked for, 20,000,000 in logind's
    // microseconds, is a lower bound however long the call takes.
    const auto before = std::chrono::system_clock::now();
    const std::uint8_t state[] = {1, 2, 3};
    auto done = restart_with_consent(place, "host", "session", "/opt/velmora/Velmora-Viewer", state);
    ASSERT_TRUE(done) << done.error().chain();
    const auto [kind, at_us] = testing::scheduled_shutdown(bus->get());
    // Cancelled at once: this logind's reboot would reach no systemd, but it is not left to try.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "CancelScheduledShutdown", &error, nullptr, "");
    sd_bus_error_free(&error);
    EXPECT_EQ(kind, "reboot");
    const auto from = std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    EXPECT_GE(at_us, static_cast<std::uint64_t>(from) + 20'000'000u);
    EXPECT_TRUE(fs::exists(dir / "data" / kMarkerFileName));
    EXPECT_TRUE(fs::exists(dir / "autostart" / kAutostartFileName));
}

// The person at the PC agreed for their own session: another account's open session refuses the
// restart rather than being ended with its unsaved work, and the restart leaves nothing behind.
TEST(PellwinRestartWithLogind, AnotherAccountSignedInRefusesTheRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    // The test runs as user 0, so session 2 is its own account's and session 3, of user 65534, is
    // the one that must block the restart.
    auto logind = testing::SeededLogind::start({{"2", 0, "root"}, {"3", 65534, "nobody"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    testing::TempDir dir;
    RestartPlace place = logind_place(std::make_shared<os::LogindShutdown>((*logind)->bus_address()), dir.path());

    const std::uint8_t state[] = {1, 2, 3};
    auto refused = restart_with_consent(place, "host", "session", "/opt/velmora/Velmora-Viewer", state);
    // Read and cancelled before the first assertion, because a failed ASSERT leaves the test at
    // once and would leave a wrongly scheduled reboot standing.
    const std::string scheduled = testing::scheduled_shutdown((*logind)->bus()).first;
    testing::cancel_scheduled_shutdown((*logind)->bus());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Windows refused the restart (error 1191)");
    EXPECT_EQ(scheduled, "");
    EXPECT_FALSE(fs::exists(dir / "data" / kMarkerFileName));
    EXPECT_FALSE(fs::exists(dir / "data" / kStateFileName));
    EXPECT_FALSE(fs::exists(dir / "autostart" / kAutostartFileName));
}

}  // namespace
}  // namespace velmora::pellwin_restart
