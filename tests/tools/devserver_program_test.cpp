// The velmora-devserver program as scripts/run.sh starts it.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/trust/development_trust.hpp"
#include "https_client.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/devserver.hpp"

// Runs the built velmora-devserver as a separate process and checks what can be seen from outside:
// its printed lines, exit status, written files and network answers. Tests that need it running
// use Program, read the first line to learn the origin, and stop it with SIGTERM. Tests in which
// it ends by itself mostly use run_process, which keeps the exit code, output and errors apart.
// The servers listen on port 0, so the system picks a free port and the printed line is the only
// place to learn it.
extern char** environ;

namespace velmora::devserver {
namespace {

// The program with its standard output on a pipe; killed when dropped.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        const std::string path = std::string(VELMORA_BINARY_DIR) + "/tools/devserver/velmora-devserver";
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change from here until
        // posix_spawn returns; the path was inserted before for that reason.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error goes into the same pipe, which lets next_line read an "Error:" line as
        // well.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. Otherwise the pipe would stay open
        // after the program ended, and next_line would wait out its time instead of seeing the end
        // of the output.
        close(out[1]);
        output_ = out[0];
        if (spawned != 0) throw std::runtime_error("cannot start " + path);
    }
    ~Program() {
        // finish sets pid_ to -1 once the process is reaped. Without this check kill(-1, SIGKILL)
        // would go to every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    // The next line it prints, waiting at most 10 s.
    std::string next_line() {
        std::string line;
        char c = 0;
        // Reads byte by byte so that nothing of the following line is taken from the pipe. On a
        // timeout or at the end of the output it returns what it has, so a line without its
        // newline was cut short. The 10 s start anew with each byte.
        while (line.find('\n') == std::string::npos) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(output_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }
    // Its exit status after `signal` (0: wait for it to end by itself).
    int finish(int signal = 0) {
        if (signal != 0) kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A death by signal is told apart from an exit: a program killed by SIGTERM gives 128 + 15
        // = 143, so a test that expects 0 proves that the program caught the signal and ended by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

TEST(DevServerProgram, RelaysASessionAndStopsOnTerm) {
    const testing::TestCa& ca = testing::test_ca();
    const auto accounts = ca.dir / "accounts.json";
    // The stream is a temporary, closed at the end of this statement, so the accounts are fully
    // written before the program starts.
    std::ofstream(accounts) << R"({"viewers":[{"user":"technician","token":")" << testing::kViewerToken
                            << R"("}],"hosts":[{"tenantId":")" << testing::kTenantId << R"(","hostId":")"
                            << testing::kHostId << R"(","secret":")" << testing::kHostSecret << R"("}]})";
    Program program({"--listen", "127.0.0.1:0", "--certificate", ca.server_certificate.string(), "--key",
                     ca.server_key.string(), "--accounts", accounts.string(), "--test-hooks"});
    const std::string line = program.next_line();
    const std::string prefix = "Velmora development server on ";
    ASSERT_EQ(line.rfind(prefix + "https://127.0.0.1:", 0), 0u) << line;
    ASSERT_TRUE(line.ends_with("/\n")) << line;
    const std::string origin = line.substr(prefix.size(), line.size() - prefix.size() - 2);

    testing::Runtime runtime;
    {
        // Both ends join the relay session s, one with the Host's headers and one with the
        // Viewer's. What the Viewer writes must reach the Host unchanged. The connections are
        // dropped at the end of the block, before the refusal is tried.
        auto host = runtime.run(transport::connect_websocket(origin, "s", testing::host_headers()));
        auto viewer = runtime.run(transport::connect_websocket(origin, "s", testing::viewer_headers()));
        ASSERT_TRUE(host && viewer) << (host ? viewer.error().chain() : host.error().chain());
        const transport::Packet hello = {2, '{', '}'};
        ASSERT_TRUE(runtime.run(transport::write_packet(*viewer, hello)));
        auto got = runtime.run(transport::read_packet(*host));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, hello);
    }
    // From this hook call on the relay refuses, so the next connection, to s2, meets the 403.
    auto hooked = runtime.run(testing::https_request(origin, http::verb::post, "/v1/test/faults", R"({"refuseRelay":403})"));
    ASSERT_TRUE(hooked);
    EXPECT_EQ(hooked->status, 200u);
    auto refused = runtime.run(transport::connect_websocket(origin, "s2", testing::viewer_headers()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP error: 403 Forbidden");
    // What it answered, one line a request, on its standard output.
    for (const char* line : {"GET /v1/remote/relay/s 101\n", "GET /v1/remote/relay/s 101\n",
                             "POST /v1/test/faults 200\n", "GET /v1/remote/relay/s2 403\n"})
        EXPECT_EQ(program.next_line(), line);

    EXPECT_EQ(program.finish(SIGTERM), 0);
}

TEST(DevServerProgram, WritesTheDevelopmentTrustOverrideWithItsOriginAndIssuerKey) {
    const testing::TestCa& ca = testing::test_ca();
    test::TempDir folder;
    const auto issuer_file = folder.path() / "issuer.txt";
    Program program({"--listen", "127.0.0.1:0", "--certificate", ca.server_certificate.string(), "--key",
                     ca.server_key.string(), "--issuer-key-file", issuer_file.string(), "--trust-folder",
                     (folder.path() / "etc").string()});
    const std::string line = program.next_line();
    const std::string prefix = "Velmora development server on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The same cut as in the relay test; the trust file has to hold exactly this origin.
    const std::string origin = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    // Both files are read as soon as the first line is printed, so the program has to write them
    // before it announces itself.
    std::string issuer = test::read_text_file(issuer_file);
    issuer.pop_back();  // its newline
    auto written = json::from_text<trust::DevelopmentTrust>(
        test::read_text_file(folder.path() / "etc" / std::string(trust::kDevelopmentTrustFile)));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (trust::DevelopmentTrust{origin, issuer, std::nullopt, std::nullopt, "development",
                                                 "00000000000000000000000000000000"}));
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() / "etc" / std::string(trust::kDevelopmentTrustFile)).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
    // may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(program.finish(SIGTERM), 0);
}

TEST(DevServerProgram, RefusesToListenBeyondLoopback) {
    const testing::TestCa& ca = testing::test_ca();
    Program program({"--listen", "0.0.0.0:0", "--certificate", ca.server_certificate.string(), "--key",
                     ca.server_key.string()});
    EXPECT_EQ(program.next_line(), "Error: The development server listens only on loopback addresses\n");
    // No signal is sent: the program has to end by itself.
    EXPECT_EQ(program.finish(), 1);
}

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/tools/devserver/velmora-devserver";

TEST(DevServerProgram, NamesTheCertificateOrKeyFileItCannotUseAndExitsWithOne) {
    const testing::TestCa& ca = testing::test_ca();
    // Supplies a well-formed key that belongs to another certificate, for the mismatch case.
    const testing::TestCa other = testing::make_ca("other");
    test::TempDir dir;
    test::write_text_file(dir / "garbage.pem", "not a certificate\n");
    const std::string cert = ca.server_certificate.string(), key = ca.server_key.string();
    const std::string missing = (dir / "missing.pem").string(), garbage = (dir / "garbage.pem").string();
    struct Case {
        std::string certificate, key, error;
    };
    // Each case spoils one file and keeps the other good, so the message has to name the right
    // one. /dev/zero never ends: only a size limit lets the program stop reading and report it.
    for (const Case& c : {
             Case{missing, key, "Error: Cannot read the server certificate file " + missing + ": No such file or directory"},
             Case{cert, missing, "Error: Cannot read the server key file " + missing + ": No such file or directory"},
             Case{dir.path().string(), key,
                  "Error: Cannot read the server certificate file " + dir.path().string() + ": Is a directory"},
             Case{"/dev/zero", key, "Error: The server certificate file /dev/zero is larger than a PEM file can be"},
             Case{garbage, key, "Error: The server certificate file " + garbage + " holds no PEM certificate chain ("},
             Case{cert, garbage, "Error: The server key file " + garbage + " holds no PEM private key ("},
             Case{cert, other.server_key.string(),
                  "Error: The server key file " + other.server_key.string() +
                      " is not the key of the certificate in " + cert},
         }) {
        const auto run =
            test::run_process({kProgram, "--listen", "127.0.0.1:0", "--certificate", c.certificate, "--key", c.key});
        EXPECT_EQ(run.exit_code, 1) << c.error;
        // Only the start is compared, because two of the expected texts stop at an opening bracket
        // with further detail after it.
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    }
}

// run.sh's organisation keeps its recording key from one run to the next: the second run reads
// the file the first one wrote, and a file it cannot read stops it.
TEST(DevServerProgram, KeepsTheRecordingKeysItIsGivenAcrossRuns) {
    const testing::TestCa& ca = testing::test_ca();
    test::TempDir folder;
    const auto keys = folder / "recording-keys";
    // Each call is a whole process life: start, wait for the first line, SIGTERM, exit 0. The
    // second run can know the first one's key only from the file.
    const auto run_once = [&] {
        Program program({"--listen", "127.0.0.1:0", "--certificate", ca.server_certificate.string(), "--key",
                         ca.server_key.string(), "--recording-keys", keys.string()});
        const std::string line = program.next_line();
        EXPECT_EQ(line.rfind("Velmora development server on ", 0), 0u) << line;
        EXPECT_EQ(program.finish(SIGTERM), 0);
    };
    run_once();
    // Nothing was there before the first run, so the program made this file itself. The second run
    // must leave it the same byte for byte.
    const std::string first = test::read_text_file(keys);
    EXPECT_NE(first.find(R"("keys":[")"), std::string::npos) << first;
    run_once();
    EXPECT_EQ(test::read_text_file(keys), first);

    // An unfinished object. The program has to stop with an error instead of carrying on with new
    // keys.
    test::write_text_file(keys, "{");
    const auto refused = test::run_process({kProgram, "--listen", "127.0.0.1:0", "--certificate",
                                            ca.server_certificate.string(), "--key", ca.server_key.string(),
                                            "--recording-keys", keys.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind("Error: The recording keys in " + keys.string() + " could not be read", 0), 0u)
        << refused.err;
}

TEST(DevServerProgram, HelpSaysWhatItServesAndWhatEachEndSends) {
    // --help works without the certificate and key, prints to standard output and exits with 0.
    const auto run = test::run_process({kProgram, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    // Each piece is searched for by itself, so the text around it may change, but these routes,
    // headers and the example command have to stay in the help.
    for (const char* text : {"usage: velmora-devserver --listen", "GET /v1/remote/relay-origin?accepts=alias",
                             "curl --cacert build/devserver/ca/ca.pem", "{\"reflector\":null,\"relay\":null}",
                             "/v1/remote/relay/SESSION", "426 Upgrade Required", "Authorization: Bearer TOKEN",
                             "X-Tenant-Id: TENANT, X-Host-Id: HOST and X-Host-Secret: SECRET"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::devserver
