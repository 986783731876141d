// send_shortcut and send_session_command against a session's records, the test reading the
// session's command channel in place of its task.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/keyboard_commands.hpp"
#include "desktop/keyboard/shortcuts.hpp"
#include "desktop/runtime/runtime_thread.hpp"

namespace velmora::desktop::keyboard {
namespace {

using session::Command;

Command key(std::uint16_t code, bool down) {
    Command::Key k;
    k.code = code;
    k.down = down;
    return Command(k);
}

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        services_.runtime = &rt_;
        install_keyboard_commands(dispatcher_, services_);
        auto ends = async::channel<Command>(8);
        queued_ = std::move(ends.second);
        control_ = std::make_shared<SessionControl>();
        control_->commands = std::move(ends.first);
        rt_.session_controls.lock()->insert(id_, control_);
        (*rt_.viewer_sessions.lock())[id_] = ViewerSession{};
    }
    Reply send(std::string shortcut, std::string window = "main") {
        return test::call_and_wait(dispatcher_, "send_shortcut", json::Object{{"id", id_}, {"shortcut", std::move(shortcut)}},
                                   std::move(window));
    }
    std::vector<Command> sent() {
        std::vector<Command> out;
        while (auto c = queued_.try_receive()) out.push_back(std::move(*c));
        return out;
    }
    template <class Awaitable>
    auto run(Awaitable a) {
        return boost::asio::co_spawn(thread_.executor(), std::move(a), boost::asio::use_future).get();
    }

    const std::string id_ = std::string(32, 'a');
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    Dispatcher dispatcher_{[](std::function<void()> f) { f(); }, thread_.executor()};
    KeyboardCommandServices services_;
    std::shared_ptr<SessionControl> control_;
    async::Receiver<Command> queued_;
};

TEST_F(Shortcuts, EveryNameQueuesItsPressesThenItsReleasesInReverse) {
    const std::vector<std::pair<std::string, std::vector<std::uint16_t>>> table = {
        {"paste", {17, 86}},      {"escape", {27}},     {"closeWindow", {18, 115}}, {"switchWindow", {18, 9}},
        {"taskManager", {17, 16, 27}}, {"quickLink", {91, 88}}, {"settings", {91, 73}}, {"desktop", {91, 68}},
        {"explorer", {91, 69}},   {"run", {91, 82}},    {"start", {91}},
    };
    for (const auto& [name, keys] : table) {
        SCOPED_TRACE(name);
        Reply r = send(name);
        ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
        EXPECT_TRUE(r.value.is_null());
        std::vector<Command> expected;
        for (std::uint16_t k : keys) expected.push_back(key(k, true));
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) expected.push_back(key(*it, false));
        EXPECT_EQ(sent(), expected);
    }
}

TEST_F(Shortcuts, RefusedNamesAndWindows) {
    for (const char* name : {"Paste", "TASKMANAGER", "Ctrl+Shift+Esc", "", "start "}) {
        EXPECT_EQ(send(name).error, "Unsupported Windows shortcut") << name;
    }
    // The window check comes first.
    EXPECT_EQ(send("nonsense", "session-" + id_).error, "This session is shown in another window");
    rt_.session_controls.lock()->take(id_);
    EXPECT_EQ(send("start").error, "Session ended");
    EXPECT_TRUE(sent().empty());
}

TEST_F(Shortcuts, AQueueThatStaysFullGivesInputQueueIsBusyAndNothingFollowsLater) {
    for (std::uint16_t i = 0; i < 4; ++i) ASSERT_EQ(control_->commands.try_send(key(i, true)), async::Offer::queued);
    // taskManager needs six of the four free places: two seconds of waiting, then nothing.
    EXPECT_EQ(send("taskManager").error, "Input queue is busy");
    EXPECT_EQ(sent().size(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sent().empty());
    // The withdrawn request left all places free.
    ASSERT_EQ(send("taskManager").kind, Reply::Kind::json);
    EXPECT_EQ(sent().size(), 6u);
}

TEST_F(Shortcuts, ASessionEndedByTheTimeThePlacesAreGrantedQueuesNothing) {
    control_->cancel.cancel();
    EXPECT_EQ(send("taskManager").error, "Session ended");
    EXPECT_TRUE(sent().empty());
    // The places were given back.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(control_->commands.try_send(key(1, true)), async::Offer::queued);
}

TEST_F(Shortcuts, AQueueClosedWhileWaitingIsSessionEnded) {
    for (std::uint16_t i = 0; i < 8; ++i) ASSERT_EQ(control_->commands.try_send(key(i, true)), async::Offer::queued);
    auto waiting = boost::asio::co_spawn(thread_.executor(), send_shortcut(rt_, "main", id_, "start", std::chrono::seconds(30)),
                                         boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queued_ = async::Receiver<Command>();  // the session task has ended
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Session ended");
}

TEST_F(Shortcuts, SendSessionCommand) {
    EXPECT_EQ(run(send_session_command(rt_, std::string(32, 'b'), key(1, true))).error().message(), "Session has ended");
    // A full queue makes the caller wait, without holding the records' lock.
    for (std::uint16_t i = 0; i < 8; ++i) ASSERT_EQ(control_->commands.try_send(key(i, true)), async::Offer::queued);
    auto waiting = boost::asio::co_spawn(thread_.executor(), send_session_command(rt_, id_, key(99, false)),
                                         boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rt_.session_controls.lock()->find(id_));
    ASSERT_TRUE(queued_.try_receive());
    EXPECT_TRUE(waiting.get());
    auto rest = sent();
    ASSERT_EQ(rest.size(), 8u);
    EXPECT_EQ(rest.back(), key(99, false));
    queued_ = async::Receiver<Command>();
    EXPECT_EQ(run(send_session_command(rt_, id_, key(1, true))).error().message(), "channel closed");
}

}  // namespace
}  // namespace velmora::desktop::keyboard
