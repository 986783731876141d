// The status pipe client against servers in other processes: which names it
// tries, whom it accepts as the server, and the reply's limits.

#include "host/status/pipe/client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "engine/core/little_endian.hpp"
#include "engine/json/json.hpp"
#include "host/status/server.hpp"
#include "tests/host/status/child_server.hpp"
#include "tests/platform/support/one_status_services.hpp"
#include "support/async.hpp"
#include "support/process.hpp"

namespace velmora::status {
namespace {

namespace fs = std::filesystem;

using ChildServer = test::StatusChildServer;

struct Rig {
    test::TempDir dir;
    ClientSetup setup;
    // The server is this window's starter, a service (in no session), from this program's folder.
    explicit Rig(pid_t starter = 0) {
        setup.folder = dir.path();
        setup.check = system_server_check(nullptr);
        setup.check.parent_process = [starter] { return starter; };
        setup.check.session_of = [](pid_t) -> Result<std::optional<std::string>> { return std::optional<std::string>{}; };
    }
    fs::path pipe(std::string_view name) const { return status_socket(dir.path(), name); }
    Result<json::Value> send(Action a = StatusRequest{}) { return testing::run_async(send_action(std::move(a), setup)); }
};

constexpr std::string_view kReply = "{\"status\":{\"paused\":true}}";

TEST(StatusClient, TheHostThatStartedTheWindowFromItsFolderIsAccepted) {
    test::TempDir dir;
    ChildServer server(dir / "VelmoraHostStatus", std::string(kReply));
    Rig rig(server.pid());
    rig.setup.folder = dir.path();
    auto reply = rig.send(ChatSend{"s1", "hello"});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(json::to_text(*reply), kReply);
    EXPECT_EQ(server.seen(), "{\"chatSend\":{\"session_id\":\"s1\",\"text\":\"hello\"}}|ack0");
}

TEST(StatusClient, WhoMayServeThePipe) {
    struct Case {
        const char* what;
        std::function<void(Rig&, pid_t)> arrange;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a server in the client's own session",
         [](Rig& r, pid_t) {
             r.setup.check.session_of = [](pid_t) -> Result<std::optional<std::string>> {
                 return std::optional<std::string>("3");
             };
         },
         std::string(kStarterNotService)},
        {"the starter from another folder",
         [](Rig& r, pid_t) { r.setup.check.own_image = []() -> Result<fs::path> { return fs::path("/usr/bin/env"); }; },
         std::string(kStarterOtherFolder)},
        {"a starter that cannot be examined",
         [](Rig& r, pid_t) { r.setup.check.image_of = [](pid_t) -> Result<fs::path> { return fail("denied"); }; },
         std::string(kNotServedByHost)},
        {"neither the starter nor a service", [](Rig& r, pid_t) { r.setup.check.parent_process = [] { return 1; }; },
         std::string(kNotServedByHost)},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        ChildServer server(dir / "VelmoraHostStatus", std::string(kReply));
        Rig rig(server.pid());
        rig.setup.folder = dir.path();
        c.arrange(rig, server.pid());
        auto reply = rig.send();
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << c.what;
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error().message(), c.error) << c.what;
            EXPECT_EQ(server.seen(), "") << c.what << ": nothing written to a refused server";
        }
    }
}

TEST(StatusClient, TheInstalledServiceIsAskedFirst) {
    struct Case {
        std::optional<platform::ServiceStatus> service;  // pid 0 stands for the server's
        std::string error;
    };
    const std::vector<Case> cases = {
        {platform::ServiceStatus{platform::ServiceState::running, 0}, ""},
        {platform::ServiceStatus{platform::ServiceState::running, 1}, std::string(kNotServedByHost)},
        {platform::ServiceStatus{platform::ServiceState::start_pending, 0}, std::string(kHostServiceNotRunning)},
        {std::nullopt, "The specified service does not exist as an installed service"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        ChildServer server(dir / "VelmoraHostStatus", std::string(kReply));
        test::OneStatus services;
        services.status = c.service;
        if (services.status && services.status->process_id == 0)
            services.status->process_id = static_cast<std::uint32_t>(server.pid());
        Rig rig(1);  // not started by the server
        rig.setup.folder = dir.path();
        rig.setup.check.services = &services;
        auto reply = rig.send();
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << reply.error().message();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), c.error);
        }
    }
}

TEST(StatusClient, AMissingPipeFailsAtOnce) {
    Rig rig;
    auto reply = rig.send();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), 2) << reply.error().message();
    EXPECT_NE(reply.error().message().find("VelmoraHostStatus"), std::string::npos) << "the first name's error";
}

TEST(StatusClient, TheFormerPipeIsTriedAndTheEmbeddedOneAlone) {
    {
        test::TempDir dir;
        ChildServer server(dir / "OlvenarHostStatus", std::string(kReply));
        Rig rig(server.pid());
        rig.setup.folder = dir.path();
        EXPECT_TRUE(rig.send());
    }
    {
        test::TempDir dir;
        ChildServer server(dir / "VelmoraHostStatus", std::string(kReply));
        Rig rig(server.pid());
        rig.setup.folder = dir.path();
        rig.setup.embedded = true;
        auto reply = rig.send();
        ASSERT_FALSE(reply) << "the Host's pipe is never tried";
        EXPECT_NE(reply.error().message().find("VelmoraEmbeddedStatus"), std::string::npos);
    }
    EXPECT_EQ(status_pipe_names(true), (std::vector<std::string_view>{"VelmoraEmbeddedStatus"}));
    EXPECT_EQ(status_pipe_names(false), (std::vector<std::string_view>{"VelmoraHostStatus", "OlvenarHostStatus"}));
}

TEST(StatusClient, ReplyLengths) {
    std::string largest = "\"x\"";
    largest.resize(kPacketLimit, ' ');
    struct Case {
        std::string reply;
        std::optional<std::uint32_t> length;
        std::string error;
    };
    const std::vector<Case> cases = {
        {largest, std::nullopt, ""},
        {largest + " ", std::nullopt, std::string(ipc::kPacketTooLarge)},
        {"", 0, std::string(ipc::kPacketTooLarge)},
        {"{\"sent\":tr", 100, std::string(ipc::kEarlyEof)},
        {"{\"sent\":true} 1", std::nullopt, "trailing characters"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        ChildServer server(dir / "VelmoraHostStatus", c.reply, c.length);
        Rig rig(server.pid());
        rig.setup.folder = dir.path();
        auto reply = rig.send();
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << reply.error().message();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_NE(reply.error().message().find(c.error), std::string::npos) << reply.error().message();
        }
    }
}

TEST(StatusClient, ARequestPastTheLimitIsRefusedBeforeWriting) {
    test::TempDir dir;
    ChildServer server(dir / "VelmoraHostStatus", std::string(kReply));
    Rig rig(server.pid());
    rig.setup.folder = dir.path();
    auto reply = rig.send(ChatSend{"s1", std::string(kPacketLimit, 'x')});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), ipc::kPacketTooLarge);
}

}  // namespace
}  // namespace velmora::status
