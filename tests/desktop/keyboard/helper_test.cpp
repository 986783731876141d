#include "desktop/keyboard/helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace velmora::desktop::keyboard {
namespace {

// Holds keys back for each claim, as the hook callback does while a capture runs.
class HoldingHook : public KeyboardHook {
public:
    Status start(std::uint32_t owner, CaptureState& state, OutputChannel&) override {
        owner_ = owner;
        state_ = &state;
        return {};
    }
    void reinstall() override {
        ++reinstalls;
        const auto claim = state_->claim();
        for (int i = 0; i < 2; ++i) {
            state_->hold(KeyEvent{claim->session, static_cast<std::uint16_t>(0x41 + held_), static_cast<std::uint16_t>(30 + held_),
                                  static_cast<std::uint8_t>(held_ % 2), 1});
            ++held_;
        }
    }
    void released() override { ++releases; }
    int reinstalls = 0, releases = 0;
    std::uint32_t owner_ = 0;

private:
    CaptureState* state_ = nullptr;
    int held_ = 0;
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
    EXPECT_TRUE(claim->claim.flag);
    EXPECT_FALSE(parse_helper_line("claim\ts1\t5\tmain\ttrue")->claim.flag);
    for (std::string_view ignored : {"", "stop\t", "Stop", "claim\ts1\tabc\tmain\t1", "claim\ts1\t5\tmain",
                                     "claim\ts1\t\tmain\t1", "claim\ts1\t9223372036854775808\tmain\t1", "release\t5",
                                     "release\tx\ts1", "key\ts1\t1\t2\t0\t1"}) {
        EXPECT_FALSE(parse_helper_line(ignored)) << ignored;
    }
    EXPECT_EQ(key_line(KeyEvent{"s1", 91, 91, 1, 0}), "key\ts1\t91\t91\t1\t0");
}

TEST(KeyboardHelper, EndsCapturesOnlyForTheirWindowAndWritesTheHeldKeysInOrder) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    HoldingHook hook;
    Status result;
    std::thread helper([&] {
        result = run_keyboard_helper(77, in[0], out[1], hook, [] { ADD_FAILURE() << "output reported broken"; });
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
    ::close(in[1]);  // the Viewer closes the pipe: the helper ends
    helper.join();
    ::close(in[0]);
    EXPECT_TRUE(result);
    EXPECT_EQ(read_all(out[0]),
              "key\ts1\t65\t30\t0\t1\n"
              "key\ts1\t66\t31\t1\t1\n"
              "key\ts2\t67\t32\t0\t1\n"
              "key\ts2\t68\t33\t1\t1\n");
    ::close(out[0]);
    EXPECT_EQ(hook.owner_, 77u);
    EXPECT_EQ(hook.reinstalls, 2);
    EXPECT_EQ(hook.releases, 3);  // every stop ends the capture, also one with no claim

    // One hook per process.
    int again_in[2], again_out[2];
    ASSERT_EQ(::pipe2(again_in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(again_out, O_CLOEXEC), 0);
    HoldingHook second;
    auto refused = run_keyboard_helper(77, again_in[0], again_out[1], second, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The keyboard hook is already installed");
    for (int fd : {again_in[0], again_in[1], again_out[0], again_out[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmora::desktop::keyboard
