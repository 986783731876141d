// The worker pipes on real path sockets: the account rule, the one name and
// the one connection, who may open a pipe, and the checks of the process at
// each end, with forked processes as the other ends.

#include "host/worker/pipes.hpp"

#include <gtest/gtest.h>

#include "tests/host/ipc/outcome.hpp"
#include "tests/platform/support/one_status_services.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "child_process.hpp"
#include "platform/os/account.hpp"
#include "support/async.hpp"

namespace velmora::ipc {
namespace {

using testing::error_or_ok;
using worker::testing::ChildRun;
using worker::testing::in_child;


// A pipe folder of the test's own below /tmp, which anyone may pass through.
class PipeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::path("/tmp") /
                  ("velmora-pipes-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    }
    void TearDown() override {
        std::error_code ec;
        if (std::filesystem::exists(folder_, ec)) {
            EXPECT_TRUE(std::filesystem::is_empty(folder_, ec)) << "a pipe was left behind";
            std::filesystem::remove_all(folder_, ec);
        }
    }
    std::filesystem::path folder_;
};


TEST(WorkerSid, AccountTextRule) {
    const struct {
        std::string sid;
        bool accepted;
    } rows[] = {
        {"S-1-5-18", true},
        {"S-1-5-21-1004336348-1177238915-682003330-1001", true},
        {"S-1-", true},
        {"S-1", false},
        {"S-1-5-18)", false},
        {"S-1-5-(18", false},
        {"S-1-5-18;", false},
        {"s-1-5-18", false},
        {"S-1-5-21-a", false},
        {"", false},
        {"X-1-5-18", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_or_ok(check_worker_sid(row.sid)), row.accepted ? "ok" : "Invalid worker SID") << row.sid;
}

TEST(WorkerSid, MachineAccountsMapBackToTheirUid) {
    EXPECT_EQ(os::account_uid("S-1-5-18"), 0u);
    EXPECT_EQ(os::account_uid(os::account_sid(1000)), 1000u);
    EXPECT_EQ(os::account_uid("S-1-5-21-1-2-3-1000"), std::nullopt) << "another machine's SID";
    EXPECT_EQ(os::account_uid("S-1-5-21-0"), std::nullopt);
}

TEST_F(PipeFolder, MalformedSidMakesNoPipe) {
    auto made = create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18;");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Invalid worker SID");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "VelmoraWorker-ab-0"));
}

TEST_F(PipeFolder, SecondPipeOfANameIsRefusedWhoeverMadeTheFirst) {
    auto first = create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18"));
    // A name somebody else put there first, even a plain file.
    std::ofstream(folder_ / "VelmoraWorker-ab-1") << "squatter";
    EXPECT_FALSE(create_worker_pipe(folder_, "VelmoraWorker-ab-1", "S-1-5-18"));
    std::filesystem::remove(folder_ / "VelmoraWorker-ab-1");
}

TEST_F(PipeFolder, FolderAndSocketModes) {
    auto made = create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18");
    ASSERT_TRUE(made);
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
    ASSERT_EQ(::lstat(made->path().c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
}

TEST_F(PipeFolder, OneConnectionThenTheNameIsGone) {
    velmora::testing::Runtime rt;
    auto server = create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18");
    ASSERT_TRUE(server);
    auto client = open_pipe(folder_, "VelmoraWorker-ab-0");
    ASSERT_TRUE(client) << client.error().message();
    auto accepted = rt.run(server->accept(rt.io().get_executor()));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_FALSE(std::filesystem::exists(server->path()));
    EXPECT_FALSE(open_pipe(folder_, "VelmoraWorker-ab-0"));
    auto peer = peer_process(accepted->get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_FALSE(rt.run(server->accept(rt.io().get_executor()))) << "a second client";
}

TEST_F(PipeFolder, OnlyTheAccountAndRootOpenAPipe) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    constexpr uid_t kUser = 61001, kOther = 61002;
    auto server = create_worker_pipe(folder_, "VelmoraWorker-ab-0", os::account_sid(kUser));
    ASSERT_TRUE(server) << server.error().message();
    const auto try_open = [&] {
        auto fd = open_pipe(folder_, "VelmoraWorker-ab-0");
        return fd ? std::string("connected") : std::string("refused");
    };
    EXPECT_EQ(in_child(try_open, ChildRun{kOther}), "refused");
    EXPECT_EQ(in_child(try_open, ChildRun{kUser}), "connected");
}

TEST_F(PipeFolder, ServerMustBeTheInstalledService) {
    velmora::testing::Runtime rt;
    const auto check_with = [&](platform::ServiceStatus status) {
        auto server = create_worker_pipe(folder_, "VelmoraWorker-ab-0", "S-1-5-18");
        if (!server) return server.error().message();
        auto client = open_pipe(folder_, "VelmoraWorker-ab-0");
        if (!client) return client.error().message();
        test::OneStatus services(status);
        return error_or_ok(check_server_is_installed_service(client->get(), services));
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(check_with({platform::ServiceState::running, self}), ::geteuid() == 0 ? "ok" : std::string(kNotInstalledService));
    EXPECT_EQ(check_with({platform::ServiceState::running, self + 1}), kNotInstalledService);
    EXPECT_EQ(check_with({platform::ServiceState::stopped, 0}), "Host service is not running");
}

TEST_F(PipeFolder, BrokerTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // One pipe a row, for the account the unprivileged rows run as (root may
    // always open it); its server is this process, which listened on it.
    const auto row = [&](std::optional<std::uint32_t> broker_session, ChildRun how) {
        auto server = create_worker_pipe(folder_, "VelmoraWorker-ab-0", os::account_sid(61001));
        if (!server) return server.error().message();
        return in_child(
            [&] {
                auto fd = open_pipe(folder_, "VelmoraWorker-ab-0");
                if (!fd) return fd.error().message();
                return error_or_ok(worker::check_pipe_broker(
                    fd->get(), [&](pid_t) -> Result<std::optional<std::uint32_t>> { return broker_session; }));
            },
            how);
    };
    EXPECT_EQ(row(std::nullopt, {}), "ok") << "its parent, running the same program";
    EXPECT_EQ(row(std::nullopt, ChildRun{std::nullopt, true}), kNotBroker) << "another process's child";
    // A worker of another account cannot read the broker's program: a service's session decides.
    EXPECT_EQ(row(std::nullopt, ChildRun{61001}), "ok");
    EXPECT_EQ(row(std::uint32_t{0}, ChildRun{61001}), "ok");
    EXPECT_EQ(row(std::uint32_t{3}, ChildRun{61001}), kBrokerNotService);
}

TEST_F(PipeFolder, HelperClientTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    velmora::testing::Runtime rt;
    constexpr uid_t kUser = 61001;
    const struct {
        std::uint32_t client_session;
        uid_t client_uid;
        std::string expected;
    } rows[] = {
        {4, kUser, "ok"},
        {5, kUser, std::string(kHelperOtherSession)},
        {4, 61002, std::string(kHelperOtherUser)},
    };
    for (const auto& row : rows) {
        auto server = create_pipe_server(folder_, "VelmoraCommand-ab", row.client_uid);
        ASSERT_TRUE(server);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(row.client_uid) != 0 || ::setuid(row.client_uid) != 0) ::_exit(3);
            auto fd = open_pipe(folder_, "VelmoraCommand-ab");
            char byte = 0;
            if (fd) (void)::read(fd->get(), &byte, 1);
            ::_exit(0);
        }
        auto accepted = rt.run(server->accept(rt.io().get_executor()));
        ASSERT_TRUE(accepted) << accepted.error().message();
        const ProcessSession session_of = [&](pid_t pid) -> Result<std::optional<std::uint32_t>> {
            if (pid != child) return fail("asked about another process");
            return row.client_session;
        };
        EXPECT_EQ(error_or_ok(check_helper_client(accepted->get(), 4, os::account_sid(kUser), session_of)), row.expected);
        *accepted = Fd();
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

}  // namespace
}  // namespace velmora::ipc
