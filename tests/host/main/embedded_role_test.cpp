// The embedded role of the service program: its configuration line, notices, stop line and
// exit report, through a real process with the test daemon.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "service_fixture.hpp"

namespace velmora::main {
namespace {

using namespace std::chrono_literals;
using test_support::Installation;

// The test program in the embedded role, its standard input held open until closed here.
class EmbeddedChild {
public:
    explicit EmbeddedChild(const Installation& install) {
        int in[2];
        int err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const std::string program = install.program().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(err[1], 2);
            ::execl(program.c_str(), program.c_str(), "--embedded", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        input_ = in[1];
        errors_ = err[0];
    }
    ~EmbeddedChild() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0) ::close(errors_);
    }
    void send(std::string_view text) { ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    bool running_after(std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return ::waitpid(pid_, &status_, WNOHANG) == 0;
    }
    // Waits for the end; answers the exit code and everything written to standard error.
    std::pair<int, std::string> finish() {
        std::string err;
        char buffer[4096];
        for (ssize_t n; (n = ::read(errors_, buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return {WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, err};
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int errors_ = -1;
    int status_ = 0;
};

const std::string kStarted = R"({"event":"started","version":"0.49.4"})" "\n";
// 64 bytes of issuer key.
const std::string kIssuerKey = "SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSQ==";

std::string config_line(const Installation& install, std::string_view enrollment = "") {
    return R"({"store":")" + (install.base() / "store").string() +
           R"(","server":"https://relay.example","tenantId":"tenant-1","issuerKey":")" + kIssuerKey + "\"" +
           std::string(enrollment) + "}\n";
}

class EmbeddedRole : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the embedded Host runs as root; these tests need root";
    }
};

TEST_F(EmbeddedRole, EmptyInputFailsInTheConfigurationWithoutANotice) {
    Installation install;
    install.behave("daemon ok\n");
    EmbeddedChild child(install);
    child.close_input();
    auto [code, err] = child.finish();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Error: Invalid embedded configuration\n\nCaused by:\n    incomplete JSON\n");
}

TEST_F(EmbeddedRole, ARefusedConfigurationEndsWithItsErrorAndNoNotice) {
    Installation install;
    install.behave("daemon ok\n");
    std::string line = config_line(install);
    line.replace(line.find("tenant-1"), 8, "ten\\tant");
    EmbeddedChild child(install);
    child.send(line);
    child.close_input();
    auto [code, err] = child.finish();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Error: Invalid tenant\n");
}

TEST_F(EmbeddedRole, TheConfigurationThenTheEndOfInputStartsAndStopsAtOnce) {
    Installation install;
    install.behave("daemon ok\n");
    EmbeddedChild child(install);
    child.send(config_line(install));
    child.close_input();
    auto [code, err] = child.finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, kStarted);
    EXPECT_EQ(install.event_text(), "");
}

TEST_F(EmbeddedRole, OnlyTheExactStopLineStopsWithBlanksAndCrLfAroundIt) {
    Installation install;
    install.behave("daemon ok\n");
    EmbeddedChild child(install);
    child.send(config_line(install));
    child.send("{\"command\": \"stop\"}\n");
    child.send("stop\n");
    child.send(std::string(10000, ' ') + "{\"command\":\"stop\"}\n");  // too long to be read as one
    EXPECT_TRUE(child.running_after(500ms));
    child.send("  \t{\"command\":\"stop\"} \r\n");
    auto [code, err] = child.finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, kStarted);
}

TEST_F(EmbeddedRole, AFailureAfterStartGivesOneStoppedNoticeAndTheWholeChainInTheReport) {
    Installation install;
    install.behave("daemon fail\n");
    EmbeddedChild child(install);
    child.send(config_line(install));
    auto [code, err] = child.finish();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, kStarted + R"({"error":"The test daemon failed","event":"stopped"})" "\n" +
                       "Error: The test daemon failed\n\nCaused by:\n    its cause\n");
    EXPECT_EQ(test_support::count_of(install.event_text(), "Embedded Host stopped: The test daemon failed"), 1u);
}

TEST_F(EmbeddedRole, AMalformedConfigurationLeavesNoTraceOfItsSecrets) {
    Installation install;
    install.behave("daemon ok\n");
    const std::string lines[] = {
        config_line(install, R"(,"enrollment":{"token":"ENROL-TOKEN-SECRET","clientId":5})"),
        config_line(install, R"(,"enrollment":{"token":"ENROL-TOKEN-SECRET")"),
        R"({"store":7,"issuerKey":")" + kIssuerKey + R"(","enrollment":{"token":"ENROL-TOKEN-SECRET"}})" "\n",
    };
    for (const auto& line : lines) {
        EmbeddedChild child(install);
        child.send(line);
        child.close_input();
        auto [code, err] = child.finish();
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(err.starts_with("Error: Invalid embedded configuration")) << err;
        for (const std::string& trace : {err, install.event_text()}) {
            EXPECT_EQ(trace.find("ENROL-TOKEN-SECRET"), std::string::npos) << trace;
            EXPECT_EQ(trace.find(kIssuerKey), std::string::npos) << trace;
        }
    }
}

}  // namespace
}  // namespace velmora::main
