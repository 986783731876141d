// send_command's checks and routing against a session's records, with the test reading what
// reaches the session's command channel in place of a session task.

#include <gtest/gtest.h>

#include "call_and_wait.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop {
namespace {

using session::Command;

// Gives send_command one live session: a control whose channel the test reads, and a viewer record
// in which screen 1 has been moved to its own window.
class SendCommand : public ::testing::Test {
protected:
    void SetUp() override {
        services_.runtime = &rt_;
        install_session_commands(dispatcher_, services_);
        // No task drains the channel while a command is being sent, so its 64 places must hold all
        // that a test sends between two calls of sent().
        auto ends = async::channel<Command>(64);
        queued_ = std::move(ends.second);
        auto control = std::make_shared<SessionControl>();
        control->commands = std::move(ends.first);
        // Registering the control makes the session reachable; the viewer record below is
        // separate. RefusalsSendNothing removes the control and leaves the record.
        rt_.session_controls.lock()->insert(id_, std::move(control));
        ViewerSession record;
        record.features.screens2 = true;
        record.features.text = true;
        record.features.video2 = true;
        record.screens = {0};
        record.popped[1] = "session-" + id_ + "-screen-1";
        (*rt_.viewer_sessions.lock())[id_] = std::move(record);
    }
    Reply send(json::Value command, std::optional<int> screen = std::nullopt, std::string window = "main") {
        json::Object args{{"command", std::move(command)}, {"id", id_}};
        // Without a screen the argument is left out altogether, not sent as null.
        if (screen) args["screen"] = *screen;
        return test::call_and_wait(dispatcher_, "send_command", std::move(args), std::move(window));
    }
    std::vector<Command> sent() {
        // Empties the channel without waiting, so a later call returns just what was queued since
        // this one.
        std::vector<Command> out;
        while (auto c = queued_.try_receive()) out.push_back(std::move(*c));
        return out;
    }
    static json::Value pointer(int x) {
        return json::Object{{"button", 0}, {"down", false}, {"type", "pointer"}, {"x", x}, {"y", 0}};
    }

    const std::string id_ = std::string(32, 'a');
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    // The dispatcher takes the executor of thread_, so thread_ must be declared before it.
    Dispatcher dispatcher_{[](std::function<void()> f) { f(); }, thread_.executor()};
    runtime::SessionServices services_;
    async::Receiver<Command> queued_;
};

TEST_F(SendCommand, TheInputScreenIsToldOncePerChangeAndOnlyForTheWindowShowingIt) {
    ASSERT_EQ(send(pointer(1), 0).kind, Reply::Kind::json);
    ASSERT_EQ(send(pointer(2), 0).kind, Reply::Kind::json);
    // Two moves on screen 0 give three commands: the screen is announced ahead of the first move
    // and not repeated for the second.
    EXPECT_EQ(sent(), (std::vector<Command>{Command::InputScreen{0}, Command::Pointer{1, 0, 0, false},
                                            Command::Pointer{2, 0, 0, false}}));
    // Screen 1 is shown in a window of its own.
    EXPECT_EQ(send(pointer(3), 1).error, "This session is shown in another window");
    EXPECT_TRUE(sent().empty());
    // The refused move must leave the remembered screen at 0. Were it already 1, the move from the
    // right window below would not announce the change.
    EXPECT_EQ(rt_.viewer_sessions.lock()->at(id_).input_screen, std::optional<std::uint8_t>(0));
    ASSERT_EQ(send(pointer(4), 1, "session-" + id_ + "-screen-1").kind, Reply::Kind::json);
    EXPECT_EQ(sent(), (std::vector<Command>{Command::InputScreen{1}, Command::Pointer{4, 0, 0, false}}));
}

TEST_F(SendCommand, AVideoConfigGoesOutUnpausedToAHostWithScreenViews) {
    const json::Value config = json::Object{{"cursor", false}, {"maxFps", 30}, {"paused", true},
                                            {"quality", "auto"}, {"type", "videoConfig"}};
    Reply r = send(config);
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    auto got = sent();
    ASSERT_FALSE(got.empty());
    const auto* c = std::get_if<Command::VideoConfig>(&got.front().variant());
    ASSERT_NE(c, nullptr);
    // The config asked for paused true, yet the queued command carries false. The fixture's
    // screens2 feature marks the Host as one with screen views.
    EXPECT_FALSE(c->paused);
}

TEST_F(SendCommand, RefusalsSendNothing) {
    struct Row {
        std::string name;
        json::Value command;
        std::string error;
    };
    const Row rows[] = {
        {"not a command", json::Object{{"type", "nonsense"}}, ""},
        {"too large", json::Object{{"text", std::string(70000, 'a')}, {"type", "text"}}, std::string(kCommandTooLarge)},
        {"a feature the Host lacks", json::Object{{"type", "reboot"}}, std::string(kUnsupportedAction)},
    };
    for (const Row& row : rows) {
        Reply r = send(row.command);
        ASSERT_EQ(r.kind, Reply::Kind::error) << row.name;
        // An empty error in a row means that the wording is left open and just the kind of reply
        // is checked.
        if (!row.error.empty()) {
            EXPECT_EQ(r.error, row.error) << row.name;
        }
    }
    EXPECT_TRUE(sent().empty());
    // Taking the control out while the viewer record stays shows that a session without its
    // control counts as ended.
    rt_.session_controls.lock()->take(id_);
    EXPECT_EQ(send(pointer(1)).error, kSessionEnded);
}

}  // namespace
}  // namespace velmora::desktop
