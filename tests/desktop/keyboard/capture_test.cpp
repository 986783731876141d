// The Viewer's side of keyboard capture against a scripted helper (a shell script that logs what
// it is sent and echoes it back, so that a report line sent to it comes back as the helper's
// report) and real session records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/keyboard_commands.hpp"
#include "desktop/keyboard/capture.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/session/permissions.hpp"
#include "engine/json/json.hpp"
#include "support/process.hpp"

namespace velmora::desktop::keyboard {
namespace {

using session::Command;

constexpr std::int64_t kHandle = -4242;

std::string text(const json::Value& v) { return v.as_string() != nullptr ? *v.as_string() : json::to_text(v); }
bool truth(const Reply& r) { return r.kind == Reply::Kind::json && r.value.as_bool() != nullptr && *r.value.as_bool(); }

Command key(std::uint16_t code, bool down, std::uint16_t scan = 0, bool extended = false) {
    Command::Key k;
    k.code = code;
    k.down = down;
    k.scan = scan;
    k.extended = extended;
    return Command(k);
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // as the program does: a helper gone is a failed write
        commands_.runtime = &rt_;
        commands_.native_window = [](const std::string& label) -> Result<std::int64_t> {
            if (label == "session-gone") return fail("No window labelled " + label);
            return kHandle;
        };
        install_keyboard_commands(dispatcher_, commands_);
        queued_ = add_session(typing_, session::kPermissionViewAndInput, true, 64);
        view_only_queue_ = add_session(view_only_, session::kPermissionView, false, 64);
    }
    void TearDown() override { stop_helper(); }

    async::Receiver<Command> add_session(const std::string& id, std::uint32_t permissions, bool key_scan,
                                         std::size_t capacity) {
        auto ends = async::channel<Command>(capacity);
        auto control = std::make_shared<SessionControl>();
        control->commands = std::move(ends.first);
        control->current_permissions = permissions;
        rt_.session_controls.lock()->insert(id, std::move(control));
        ViewerSession record;
        record.features.key_scan = key_scan;
        (*rt_.viewer_sessions.lock())[id] = std::move(record);
        return std::move(ends.second);
    }

    void start(const std::string& body) {
        const auto script = dir_ / "helper";
        velmora::test::write_text_file(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        CaptureServices s{&rt_,
                          [this](const std::string& label, const std::string& event, const json::Value& payload) {
                              std::lock_guard lock(mutex_);
                              events_.push_back(label + " " + event + " " + text(payload));
                          },
                          [this](const std::string& event, const json::Value& payload) {
                              std::lock_guard lock(mutex_);
                              events_.push_back("* " + event + " " + text(payload));
                          },
                          thread_.executor()};
        ASSERT_TRUE(start_helper(script, std::move(s)));
    }
    // Each line is logged before it is echoed, so a report that came back finds its line in the
    // log (tee writes its standard output first).
    void start_echo() {
        start("while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + (dir_ / "in.log").string() +
              "'; printf '%s\\n' \"$line\"; done");
    }

    // Sends a report through the echo and waits until the owner thread has acted on everything
    // before it.
    void settle() {
        static int n = 0;
        const std::string mark = "mark " + std::to_string(++n);
        ASSERT_TRUE(send_line("missed\t" + mark));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (!events_.empty() && events_.back() == "* keyboard-missed " + mark) {
                    events_.pop_back();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "the owner thread did not act on " << mark;
    }

    Reply capture(json::Object args, std::string window = "main") {
        return test::call_and_wait(dispatcher_, "capture_keys", std::move(args), std::move(window));
    }
    static std::vector<Command> drain(async::Receiver<Command>& r) {
        std::vector<Command> out;
        while (auto c = r.try_receive()) out.push_back(std::move(*c));
        return out;
    }

    const std::string typing_ = std::string(32, 'a');
    const std::string view_only_ = std::string(32, 'b');
    velmora::test::TempDir dir_;
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    Dispatcher dispatcher_{[](std::function<void()> f) { f(); }, thread_.executor()};
    KeyboardCommandServices commands_;
    async::Receiver<Command> queued_, view_only_queue_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(Capture, EachArgumentCombinationWritesItsExactLine) {
    start_echo();
    struct Row {
        json::Object args;
        std::string window;
        std::string answer;  // "true", "false" or the error
    };
    const std::vector<Row> rows = {
        {{{"session", typing_}, {"stage", false}}, "main", "true"},
        {{{"session", typing_}}, "main", "true"},
        {{{"session", typing_}, {"stage", true}, {"release", nullptr}}, "main", "true"},
        {{{"release", typing_}}, "main", "true"},
        {{}, "main", "true"},
        {{{"session", nullptr}, {"stage", nullptr}}, "main", "true"},
        {{{"session", view_only_}}, "main", "false"},
        {{{"session", typing_}}, "session-" + typing_, "This session is shown in another window"},
        {{{"session", std::string(32, 'c')}}, "main", "Session has ended"},
        {{{"session", typing_}}, "session-gone", "No window labelled session-gone"},
        {{{"session", 5}}, "main", "invalid args"},
        {{{"release", typing_ + "\nstop"}}, "main", "invalid args `release` for command `capture_keys`"},
    };
    for (const Row& row : rows) {
        Reply r = capture(row.args, row.window);
        if (r.kind == Reply::Kind::error) {
            EXPECT_TRUE(r.error.starts_with(row.answer)) << r.error;
        } else {
            EXPECT_EQ(truth(r) ? "true" : "false", row.answer) << json::to_text(json::Value(row.args));
        }
    }
    settle();
    const std::string h = std::to_string(kHandle);
    EXPECT_EQ(velmora::test::read_text_file(dir_ / "in.log"),
              "claim\t" + typing_ + "\t" + h + "\tmain\t0\n" +
              "claim\t" + typing_ + "\t" + h + "\tmain\t1\n" +
              "claim\t" + typing_ + "\t" + h + "\tmain\t1\n" +
              "release\t" + h + "\t" + typing_ + "\n" +
              "release\t" + h + "\t\n" +
              "release\t" + h + "\t\n" +
              "stop\n" + "missed\tmark 1\n");
}

TEST_F(Capture, KeyLinesBecomeKeyCommandsWithScanCodesOnlyForAHostThatTakesThem) {
    start_echo();
    const std::string other = std::string(32, 'd');
    for (const std::string& line : {
             "key\t" + typing_ + "\t65\t30\t0\t1",
             "key\t" + typing_ + "\t+91\t91\t1\t0",
             "key\t" + view_only_ + "\t65\t30\t1\t1",  // no keyScan: scan 0, not extended
             "key\t" + typing_ + "\t-1\t30\t0\t1",     // not a u16
             "key\t" + typing_ + "\t70000\t30\t0\t1",
             "key\t" + typing_ + "\t65\t30\t0",        // five fields
             "key\t" + typing_ + "\t65\t30\ttrue\t1",  // only "1" is true
             "key\t" + other + "\t65\t30\t0\t1",       // no such session: dropped
         }) {
        ASSERT_TRUE(send_line(line));
    }
    settle();
    EXPECT_EQ(drain(queued_), (std::vector<Command>{key(65, true, 30), key(91, false, 91, true), key(65, true, 30)}));
    EXPECT_EQ(drain(view_only_queue_), (std::vector<Command>{key(65, true)}));
}

TEST_F(Capture, AFullQueueDropsKeyDownsAndKeyUpsWaitForRoom) {
    const std::string small = std::string(32, 'e');
    auto queue = add_session(small, session::kPermissionViewAndInput, false, 2);
    {
        auto control = rt_.session_controls.lock()->find(small);
        ASSERT_EQ(control->commands.try_send(key(1, true)), async::Offer::queued);
        ASSERT_EQ(control->commands.try_send(key(2, true)), async::Offer::queued);
    }
    start_echo();
    ASSERT_TRUE(send_line("key\t" + small + "\t65\t30\t0\t1"));  // full: dropped
    ASSERT_TRUE(send_line("key\t" + small + "\t66\t30\t0\t0"));  // waits for room
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(queue.try_receive());  // room for the waiting key-up
    settle();
    ASSERT_TRUE(send_line("key\t" + small + "\t67\t30\t0\t0"));  // full for 2 s: dropped
    settle();
    EXPECT_EQ(drain(queue), (std::vector<Command>{key(2, true), key(66, false)}));
}

TEST_F(Capture, SecureAttentionGoesToTheClaimingWindowAndMissedKeysToEveryWindow) {
    start_echo();
    ASSERT_TRUE(send_line("sas\t" + typing_ + "\tsession-" + typing_));
    ASSERT_TRUE(send_line("sas\t" + typing_));  // two fields: ignored
    ASSERT_TRUE(send_line("missed\tno session had the keyboard"));
    ASSERT_TRUE(send_line("missed\tno session had the keyboard\textra"));
    ASSERT_TRUE(send_line("Missed\tno session had the keyboard"));
    settle();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_, (std::vector<std::string>{"session-" + typing_ + " session-secure-attention " + typing_,
                                                 "* keyboard-missed no session had the keyboard"}));
}

TEST_F(Capture, AHelperThatEndedMakesEveryLaterCallAnswerFalse) {
    start("read line; exit 0");
    // The helper reads the first line and ends; the owner thread then closes the link.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (truth(capture({{"release", typing_}})) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const json::Object& args : {json::Object{{"session", typing_}}, json::Object{{"release", typing_}},
                                     json::Object{}}) {
        Reply r = capture(args);
        ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
        EXPECT_FALSE(truth(r));
    }
    EXPECT_FALSE(send_line("stop"));
}

TEST_F(Capture, NoHelperWhenTheProgramCannotStart) {
    CaptureServices s{&rt_, {}, {}, thread_.executor()};
    EXPECT_FALSE(start_helper(dir_ / "missing", s));
    EXPECT_FALSE(start_helper({}, s));
    EXPECT_FALSE(truth(capture({{"session", typing_}})));
}

}  // namespace
}  // namespace velmora::desktop::keyboard
