#include "desktop/keyboard/helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::desktop::keyboard {
namespace {

// Presses the Windows key and D in the claiming window after every claim, as a user would.
class PressingHook : public KeyboardHook {
public:
    Status start(std::uint32_t owner, KeyHandler& handler) override {
        owner_ = owner;
        loop_ = std::this_thread::get_id();
        handler_ = &handler;
        return {};
    }
    void reinstall() override {
        if (std::this_thread::get_id() != loop_) {
            ++refreshes;
            return;
        }
        ++reinstalls;
        const auto claim = handler_->claim();
        if (!claim || claim->window == last_window_) return;
        last_window_ = claim->window;
        for (std::uint16_t vk : {kVkLWin, std::uint16_t{'D'}}) {
            KeyEvent e;
            e.window = static_cast<std::uint64_t>(claim->window);
            e.vk = vk;
            e.scan = vk == kVkLWin ? 91 : 32;
            e.extended = vk == kVkLWin;
            e.down = true;
            consumed += handler_->on_key_event(e) ? 1 : 0;
        }
    }
    int reinstalls = 0;         // by the command loop
    std::atomic<int> refreshes = 0;  // by the refresher
    int consumed = 0;
    std::uint32_t owner_ = 0;

private:
    KeyHandler* handler_ = nullptr;
    std::int64_t last_window_ = 0;
    std::thread::id loop_;
};

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(HelperLines, ParseTheThreeCommandsAndIgnoreEverythingElse) {
    EXPECT_EQ(parse_helper_line("stop")->kind, HelperCommand::Kind::stop);
    auto claim = parse_helper_line("claim\ts1\t-9223372036854775808\tsession-s1\t1");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->claim.window, INT64_MIN);
    EXPECT_TRUE(claim->claim.stage);
    EXPECT_FALSE(parse_helper_line("claim\ts1\t5\tmain\ttrue")->claim.stage);
    for (std::string_view ignored : {"", "stop\t", "Stop", "claim\ts1\tabc\tmain\t1", "claim\ts1\t5\tmain",
                                     "claim\ts1\t\tmain\t1", "claim\ts1\t9223372036854775808\tmain\t1", "release\t5",
                                     "release\tx\ts1", "key\ts1\t1\t2\t0\t1"}) {
        EXPECT_FALSE(parse_helper_line(ignored)) << ignored;
    }
    KeyEvent up;
    up.vk = 91;
    up.scan = 91;
    up.extended = true;
    EXPECT_EQ(key_line("s1", up), "key\ts1\t91\t91\t1\t0");
}

TEST(KeyboardHelper, EndsCapturesOnlyForTheirWindowAndWritesTheHeldKeysInOrder) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    PressingHook hook;
    Status result;
    std::thread helper([&] {
        result = run_keyboard_helper(77, in[0], out[1], hook, [] { ADD_FAILURE() << "output reported broken"; },
                                     std::chrono::milliseconds(2));
        ::close(out[1]);
    });
    const std::string lines =
        "stop\n"                          // no claim: nothing
        "claim\ts1\tabc\tmain\t1\n"       // not a window number: ignored
        "claim\ts1\t5\tmain\n"            // four fields: ignored
        "claim\ts1\t+42\tmain\t1\n"       // claims: two keys held for s1
        "release\t41\t\n"                 // another window: nothing
        "release\t42\ts2\n"               // another session: nothing
        "release\t42\t\r\n"               // the claim's window, any session: its keys
        "claim\ts2\t-7\tchat-s2\t0\n"     // two more keys, for s2
        "stop\r\n";
    ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // No claim after the stop: the refresher leaves the hook alone.
    std::string written;
    while (std::count(written.begin(), written.end(), '\n') < 8) {
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        written.append(buffer, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int idle = hook.refreshes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hook.refreshes, idle);
    // While a claim holds it puts the hook back again and again.
    const std::string again = "claim\ts3\t9\tmain\t1\nrelease\t8\t\n";
    ASSERT_EQ(::write(in[1], again.data(), again.size()), static_cast<ssize_t>(again.size()));
    while (hook.refreshes < idle + 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(in[1]);  // the Viewer closes the pipe: the helper ends
    helper.join();
    ::close(in[0]);
    EXPECT_TRUE(result);
    EXPECT_EQ(written + read_all(out[0]),
              "key\ts1\t91\t91\t1\t1\n"
              "key\ts1\t68\t32\t0\t1\n"
              "key\ts1\t91\t91\t1\t0\n"  // the matching release, oldest first
              "key\ts1\t68\t32\t0\t0\n"
              "key\ts2\t91\t91\t1\t1\n"
              "key\ts2\t68\t32\t0\t1\n"
              "key\ts2\t91\t91\t1\t0\n"  // stop
              "key\ts2\t68\t32\t0\t0\n"
              "key\ts3\t91\t91\t1\t1\n"
              "key\ts3\t68\t32\t0\t1\n");  // a release of another window ends nothing
    ::close(out[0]);
    EXPECT_EQ(hook.owner_, 77u);
    EXPECT_EQ(hook.consumed, 6);
    EXPECT_EQ(hook.reinstalls, 9);  // after every command the loop took

    // One hook per process.
    int again_in[2], again_out[2];
    ASSERT_EQ(::pipe2(again_in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(again_out, O_CLOEXEC), 0);
    PressingHook second;
    auto refused = run_keyboard_helper(77, again_in[0], again_out[1], second, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The keyboard hook is already installed");
    for (int fd : {again_in[0], again_in[1], again_out[0], again_out[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmora::desktop::keyboard
