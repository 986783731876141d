// The command runner's pipe: its names, the request record and its rules, and
// frames written to a real socket pair.

#include "host/commands/runner_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>

#include "host/ipc/framing.hpp"
#include "support/async.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(RunnerPipeName, IsThePrefixAndTheBytesInLowerCaseHex) {
    std::array<std::uint8_t, 32> random{};
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
    const std::string name = runner_pipe_name(random);
    EXPECT_EQ(name, "VelmoraCommand-0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
    EXPECT_TRUE(check_runner_pipe_name(name));
}

TEST(RunnerPipeName, CheckTable) {
    const std::string digits64(64, 'a');
    struct Case {
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"VelmoraCommand-" + digits64, true},
        {"VelmoraCommand-" + std::string(32, 'A') + std::string(32, 'f'), true},  // either case
        {"VelmoraCommand-" + std::string(63, 'a'), false},
        {"VelmoraCommand-" + std::string(65, 'a'), false},
        {"VelmoraCommand-" + std::string(63, 'a') + "G", false},
        {"VelmoraCommand-" + std::string(63, 'a') + "g", false},
        {"velmoracommand-" + digits64, false},
        {"VelmoraWorker-" + digits64, false},
        {"VelmoraCommand-" + digits64 + "/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const Status checked = check_runner_pipe_name(c.name);
        EXPECT_EQ(checked.has_value(), c.ok) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), kInvalidRunnerPipeName);
        }
    }
}

TEST(HelperRequest, IsBuiltForTheTwoShellsAndWrittenCompactInOrder) {
    auto power = helper_request(Shell::power_shell, "Get-Date \"now\"");
    ASSERT_TRUE(power);
    EXPECT_EQ(helper_request_json(*power), R"({"version":1,"shell":"powershell","text":"Get-Date \"now\""})");
    auto cmd = helper_request(Shell::cmd, "dir");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->shell, "cmd");
}

TEST(HelperRequest, ValidationTable) {
    struct Case {
        HelperRequest request;
        bool ok;
        const char* what;
    };
    const std::vector<Case> cases = {
        {{1, "powershell", "Get-Date"}, true, "plain"},
        {{1, "cmd", std::string(16384, 'x')}, true, "16,384 bytes"},
        {{1, "cmd", std::string(16385, 'x')}, false, "16,385 bytes"},
        {{1, "cmd", ""}, false, "empty"},
        {{2, "cmd", "dir"}, false, "version 2"},
        {{1, "PowerShell", "dir"}, false, "shell in another case"},
        {{1, "zsh", "ls"}, false, "another shell"},
        {{1, "cmd", std::string("a\0b", 3)}, false, "NUL"},
    };
    for (const Case& c : cases) {
        const Status checked = validate_helper_request(c.request);
        EXPECT_EQ(checked.has_value(), c.ok) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), kInvalidCommandRequest) << c.what;
        }
    }
}

TEST(HelperRequest, ParsesTheObjectTheArrayAndRefusesDuplicates) {
    const HelperRequest want{1, "cmd", "dir"};
    auto object = parse_helper_request(bytes_of(R"( {"text":"dir","extra":[1,{"x":2}],"shell":"cmd","version":1} )"));
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(*object, want);
    auto array = parse_helper_request(bytes_of(R"([1,"cmd","dir"])"));
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(*array, want);
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":1,"version":1,"shell":"cmd","text":"dir"})")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":1,"shell":"cmd"})")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":-1,"shell":"cmd","text":"dir"})")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":4294967296,"shell":"cmd","text":"dir"})")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":1,"shell":2,"text":"dir"})")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"([1,"cmd"])")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"([1,"cmd","dir","more"])")));
    EXPECT_FALSE(parse_helper_request(bytes_of(R"({"version":1,"shell":"cmd","text":"dir"} x)")));
}

TEST(RunnerFrames, AreOnePacketEachWithinTheChannelLimit) {
    testing::Runtime runtime;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Socket writer(runtime.io(), asio::local::stream_protocol(), ends[0]);
    Socket reader(runtime.io(), asio::local::stream_protocol(), ends[1]);

    ASSERT_TRUE(runtime.run(write_runner_frame(writer, FrameKind::started, {})));
    auto started = runtime.run(ipc::read_packet(reader, kRunnerFrameLimit));
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, std::vector<std::uint8_t>{4});

    ASSERT_TRUE(runtime.run(write_runner_frame(writer, FrameKind::exit, exit_frame_payload(-1))));
    auto exit = runtime.run(ipc::read_packet(reader, kRunnerFrameLimit));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (std::vector<std::uint8_t>{2, 0xFF, 0xFF, 0xFF, 0xFF}));

    const std::vector<std::uint8_t> too_long(kRunnerFrameLimit, 'x');
    const Status refused = runtime.run(write_runner_frame(writer, FrameKind::output, too_long));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), ipc::kPacketTooLarge);
}

}  // namespace
}  // namespace velmora::commands
