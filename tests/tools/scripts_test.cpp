// The scripts: each answers --help with its usage and refuses a wrong argument before it
// installs or builds anything (exit 2), the sourced ones refuse to be run, and a second
// run.sh leaves the first one's server alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/trust/development_trust.hpp"
#include "support/devserver.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::test {
namespace {

std::string script(const std::string& name) { return std::string(VELMORA_SOURCE_DIR) + "/scripts/" + name; }

// Every script of scripts/ and .ci/run, and every other one the README or docs/ name, how it is
// run, and whether it is sourced by the others.
struct Script {
    std::string path;  // below the source tree
    std::string interpreter;
    bool sourced = false;
    std::string name() const { return std::filesystem::path(path).filename().string(); }
};
const std::vector<Script>& all_scripts() {
    static const std::vector<Script> scripts = {
        {".ci/run", "bash"},
        {"bench/viewer_sessions.py", "python3"},
        {"bench/web/renderer_bench.mjs", "node"},
        {"cmake/measured.sh", "sh"},
        {"scripts/bench.sh", "bash"},
        {"scripts/drive_pc.py", "python3"},
        {"scripts/drive_viewer.py", "python3"},
        {"scripts/fuzz.sh", "bash"},
        {"scripts/install-deps.sh", "bash"},
        {"scripts/installed-host.sh", "bash"},
        {"scripts/jobs.sh", "bash", true},
        {"scripts/own-journal.sh", "bash"},
        {"scripts/phases.sh", "bash", true},
        {"scripts/run.sh", "bash"},
        {"scripts/run_helpers.sh", "bash", true},
        {"scripts/sanitizer_tree.sh", "bash", true},
        {"scripts/test.sh", "bash"},
        {"scripts/web.sh", "bash"},
        {"tests/desktop/web/browser/trusted-pc.sh", "bash"},
        {"tools/devserver/make-test-ca.sh", "bash"},
    };
    return scripts;
}
ProcessResult run_script(const Script& s, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {s.interpreter, std::string(VELMORA_SOURCE_DIR) + "/" + s.path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// The scripts the README and docs/*.md name by a path below the source tree.
std::vector<std::string> documented_scripts() {
    std::vector<std::filesystem::path> docs = {std::filesystem::path(VELMORA_SOURCE_DIR) / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMORA_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md") docs.push_back(entry.path());
    const std::regex named(R"([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*\.(sh|py|mjs))");
    std::vector<std::string> out;
    for (const auto& doc : docs) {
        const std::string text = read_text_file(doc);
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
            const std::string path = it->str();
            // A bare name is one of scripts/, listed below with the folder.
            if (path.find('/') == std::string::npos || path.starts_with("scripts/")) continue;
            if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
        }
    }
    return out;
}

TEST(Scripts, TheTableHoldsEveryScript) {
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMORA_SOURCE_DIR) + "/scripts")) {
        // The package lists are read by the scripts, not run; Python's caches are no scripts.
        if (!entry.is_regular_file() || entry.path().extension() == ".txt") continue;
        listed.push_back("scripts/" + entry.path().filename().string());
    }
    listed.push_back(".ci/run");
    for (const std::string& path : documented_scripts()) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::string(VELMORA_SOURCE_DIR) + "/" + path)) << path;
        listed.push_back(path);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> known;
    for (const Script& s : all_scripts()) known.push_back(s.path);
    std::sort(known.begin(), known.end());
    EXPECT_EQ(listed, known);
}

// Each answers --help with its usage on standard output and refuses an unknown option before it
// does anything (exit 2, nothing on standard output); a sourced one run as a program says so
// and does nothing.
TEST(Scripts, AnswerHelpAndRefuseUnknownOptions) {
    for (const Script& s : all_scripts()) {
        SCOPED_TRACE(s.path);
        const auto help = run_script(s, {"--help"});
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
        const std::string first = help.out.substr(0, help.out.find('\n'));
        EXPECT_NE(first.find(s.sourced ? ". scripts/" + s.name() + "   (sourced by " : s.name()), std::string::npos)
            << first;
        EXPECT_EQ(help.err, "");

        const auto unknown = run_script(s, {"--no-such-option"});
        EXPECT_EQ(unknown.exit_code, 2);
        EXPECT_EQ(unknown.out, "") << "nothing was done";
        const std::string refusal = s.sourced ? s.name() + ": this file is sourced by "
                                              : (s.path == ".ci/run" ? s.path : s.name()) + ": unknown option --no-such-option";
        EXPECT_EQ(unknown.err.rfind(refusal, 0), 0u) << unknown.err;
        if (s.sourced) {
            const auto plain = run_script(s, {});
            EXPECT_EQ(plain.exit_code, 2);
            EXPECT_EQ(plain.out, "");
            EXPECT_EQ(plain.err.rfind(refusal, 0), 0u) << plain.err;
            EXPECT_NE(plain.err.find("(. scripts/" + s.name() + "), not run"), std::string::npos) << plain.err;
        }
    }
}

TEST(Scripts, RefuseWrongArgumentsBeforeBuilding) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {"run.sh", {"--listen"}, "run.sh: unknown option --listen"},
             {"run.sh", {"--pc-display"}, "run.sh: --pc-display needs a display, e.g. :1"},
             {"run.sh", {"--recording", "sometimes"}, "run.sh: --recording is off, optional or always"},
             {"run.sh", {"--check", "--recording", "off"}, "run.sh: --check records its session; it takes no --recording off"},
             {"install-deps.sh", {"--yes"}, "install-deps.sh: unknown option --yes"},
             {"web.sh", {"--quick"}, "web.sh: unknown option --quick"},
             {"test.sh", {"--sanitise"}, "test.sh: unknown option --sanitise"},
             {"bench.sh", {"--colour-off"}, "bench.sh: unknown option --colour-off"},
             {"bench.sh", {"--repetitions", "2.5"}, "bench.sh: --repetitions takes a whole number of at least 1"},
             {"bench.sh", {"no_such_bench"}, "bench.sh: no benchmark program no_such_bench"},
             {"fuzz.sh", {"--minutes"}, "fuzz.sh: unknown option --minutes"},
             {"fuzz.sh", {"1.5"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '1.5'"},
             {"fuzz.sh", {"0"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '0'"},
             {"fuzz.sh", {"-30"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '-30'"},
             {"fuzz.sh", {"30s"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '30s'"},
             {"fuzz.sh", {"30", "60"}, "fuzz.sh: at most one argument, SECONDS"},
             {"own-journal.sh", {"/tmp/journal"}, "own-journal.sh: a folder and a command are needed"},
             {"installed-host.sh", {"--pc-display"}, "installed-host.sh: --pc-display needs a value"},
             {"installed-host.sh", {"--check", "--trust"}, "installed-host.sh: --trust needs a value"},
             {"drive_pc.py", {"Velmora-Viewer"}, "drive_pc.py: wrong arguments"},
             {"drive_viewer.py", {"Velmora-Viewer", "https://127.0.0.1:8443", "check", "code"},
              "drive_viewer.py: wrong arguments"},
         }) {
        const std::string name = c.name;
        std::vector<std::string> argv = {name.ends_with(".py") ? "python3" : "bash", script(c.name)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_process(argv);
        EXPECT_EQ(run.exit_code, 2) << c.error;
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "") << c.error;  // nothing was installed or built
    }
}

// run.sh copied into a checkout of its own: when one of its checks does not stop it,
// it fails at once on the missing install-deps.sh instead of installing anything.
class LoneRunScript {
public:
    LoneRunScript() {
        std::filesystem::create_directories(root_ / "scripts");
        std::filesystem::copy_file(script("run.sh"), root_ / "scripts/run.sh");
    }
    std::filesystem::path state() const { return root_ / "build/devserver"; }
    // With a display named for the Viewer's window, as on a user's desktop.
    ProcessResult run(const std::string& listen) const {
        return run_process({"env", "VELMORA_LISTEN=" + listen, "DISPLAY=:0", "bash", (root_ / "scripts/run.sh").string()});
    }
    ProcessResult run_without_display() const {
        return run_process({"env", "-u", "DISPLAY", "bash", (root_ / "scripts/run.sh").string()});
    }

private:
    TempDir root_;
};

TEST(Scripts, RunStopsBeforeAnythingWhenItsAddressIsTaken) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const LoneRunScript run_sh;
    const auto run = run_sh.run(listen);
    close(listener);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("run.sh: something already listens on https://" + listen + "/ (", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(run_sh.state())) << "nothing is made before the check";
}

TEST(Scripts, RunWithoutADisplayOffersTheHeadlessCheckBeforeAnything) {
    const LoneRunScript run_sh;
    const auto run = run_sh.run_without_display();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("run.sh: there is no display (DISPLAY is not set)", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("bash scripts/run.sh --check"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(run_sh.state())) << "nothing is made before the check";
}

TEST(Scripts, RunStopsWhileAnotherRunOfTheCheckoutHoldsItsCa) {
    const LoneRunScript run_sh;
    std::filesystem::create_directories(run_sh.state() / "ca");
    write_text_file(run_sh.state() / "ca/ca.pem", "the first run's CA\n");
    write_text_file(run_sh.state() / "listen", "127.0.0.1:8443\n");
    // The first run holds the lock as its server does, on a descriptor of its own.
    const int lock = open((run_sh.state() / "run.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    // On a free port of its own (0 is not probed), so only the lock can stop it.
    const auto run = run_sh.run("127.0.0.1:0");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("run.sh: another run.sh of this checkout is running (127.0.0.1:8443);", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_text_file(run_sh.state() / "ca/ca.pem"), "the first run's CA\n");
    EXPECT_EQ(read_text_file(run_sh.state() / "listen"), "127.0.0.1:8443\n");

    // Once the first run has ended the next one goes on (here to the missing install-deps.sh).
    close(lock);
    const auto next = run_sh.run("127.0.0.1:0");
    EXPECT_NE(next.exit_code, 1) << next.err;
    EXPECT_NE(next.err.find("install-deps.sh"), std::string::npos) << next.err;
}

// run.sh in a checkout of stand-ins up to the PC: the packages, the builds and the CA do nothing,
// the server only writes its trust file and says where it listens, and the PC's driver fails at
// once, so that the run ends by its own failure after it trusted its server. It runs in a mount
// namespace of its own whose /etc is an overlay: what the run leaves in /etc is looked at there
// before the namespace goes, and the machine's own /etc never changes.
class StandInRun {
public:
    StandInRun() {
        for (const char* name : {"run.sh", "run_helpers.sh", "jobs.sh"})
            copy(script(name), root_ / "scripts" / name);
        stand_in("scripts/install-deps.sh", "exit 0\n");
        stand_in("scripts/web.sh", "exit 0\n");
        stand_in("scripts/own-journal.sh", "shift\nexec \"$@\"\n");
        stand_in("scripts/drive_pc.py", "import sys\nprint('drive_pc: failed: a stand-in', flush=True)\nsys.exit(1)\n");
        stand_in("tools/devserver/make-test-ca.sh", "mkdir -p \"$1\" && touch \"$1/server.pem\" \"$1/server.key\" \"$1/ca.pem\"\n");
        stand_in("build/tools/devserver/velmora-devserver",
                 "#!/bin/bash\nwhile [ $# -gt 0 ]; do [ \"$1\" = --trust-folder ] && mkdir -p \"$2\" && echo '{}' > "
                 "\"$2/development-trust.json\"; shift; done\necho 'Velmora development server on https://127.0.0.1:9/'\n"
                 "exec sleep 300\n");
        stand_in("build/desktop/Velmora-Viewer", "");
        stand_in("bin/cmake", "#!/bin/sh\nexit 0\n");
        stand_in("bin/strip", "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in -o) out=$2; shift ;; -*) ;; *) in=$1 ;; esac; shift; done\n"
                              "cp \"$in\" \"$out\"\n");
    }
    // Runs run.sh with /etc/velmora as `before` makes it (shell commands inside the namespace), then
    // lists what is in /etc/velmora afterwards ("no /etc/velmora" when it is gone).
    ProcessResult run(const std::string& before) const {
        const std::string layer = (layer_.path()).string();
        const std::string inside =
            "mount -t tmpfs tmpfs '" + layer + "' && mkdir '" + layer + "/upper' '" + layer + "/work' && "
            "mount -t overlay overlay -o 'lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work' /etc && "
            "rm -rf /etc/velmora && " + before + " ; "
            "env PATH='" + (root_ / "bin").string() + ":/usr/bin:/bin' VELMORA_LISTEN=127.0.0.1:0 DISPLAY=:0 bash '" +
            (root_ / "scripts/run.sh").string() + "'; echo \"run.sh exit $?\"; "
            "if [ -d /etc/velmora ]; then ls -A /etc/velmora; else echo 'no /etc/velmora'; fi";
        return run_process({"unshare", "--mount", "--propagation", "private", "sh", "-c", inside});
    }

private:
    static void copy(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(from, to);
    }
    void stand_in(const std::string& path, const std::string& text) const {
        std::filesystem::create_directories((root_ / path).parent_path());
        write_text_file(root_ / path, text);
        std::filesystem::permissions(root_ / path, std::filesystem::perms(0755));
    }
    TempDir root_;
    TempDir layer_;
};

// The run takes away what it made: the trust file, and /etc/velmora when the run made it; a folder
// that was there before stays with what else it holds. Nothing it reads is missing on the way.
TEST(Scripts, RunTakesAwayTheTrustAndTheFolderItMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "an overlay over /etc in a mount namespace of its own needs root";
    const StandInRun run_sh;
    const auto fresh = run_sh.run("true");
    EXPECT_NE(fresh.out.find("run.sh exit 1\n"), std::string::npos) << fresh.out << fresh.err;
    EXPECT_NE(fresh.err.find("run.sh: run-once support did not start on the PC:"), std::string::npos) << fresh.err;
    EXPECT_NE(fresh.out.find("no /etc/velmora\n"), std::string::npos) << fresh.out << fresh.err;
    EXPECT_EQ(fresh.err.find("No such file or directory"), std::string::npos) << fresh.err;

    const auto kept = run_sh.run("mkdir /etc/velmora && echo mine > /etc/velmora/other.json");
    EXPECT_NE(kept.out.find("run.sh exit 1\nother.json\n"), std::string::npos) << kept.out << kept.err;
}

// What run.sh and installed-host.sh start: its log is there as soon as start returns (a look at
// it then finds it, empty), and the program goes when the script does, even killed.
TEST(Scripts, AStartedProgramHasItsLogAtOnceAndEndsWithItsScript) {
    const TempDir run;
    const auto started = run_process(
        {"bash", "-c",
         "run=$1; started=(); . \"$2\"; start sleeper sleep 300; [ -f \"$run/sleeper.log\" ] && echo 'the log is there'; "
         "echo \"${started[0]}\" > \"$run/pid\"; "
         // Killed once the program runs, so that its tie to the script is made.
         "until tr '\\0' ' ' < \"/proc/${started[0]}/cmdline\" | grep -q '^sleep 300'; do sleep 0.05; done; kill -KILL $$",
         "bash", run.path().string(), script("run_helpers.sh")});
    EXPECT_EQ(started.out, "the log is there\n") << started.err;
    const std::string pid = read_text_file(run / "pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(std::chrono::seconds(20), [&] {
        return !std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline") ||
               read_text_file("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline").empty();
    })) << "the started program outlived its script: " << read_text_file("/proc/" + pid.substr(0, pid.find('\n')) + "/status");
}

// The journald own-journal.sh starts ends with its program, however that program ends: by
// itself, interrupted, or killed where nothing can clean up after it.
TEST(Scripts, OwnJournalEndsItsJournaldWithItsProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "the journal's mounts need root";
    if (!std::filesystem::exists("/lib/systemd/systemd-journald")) GTEST_SKIP() << "no systemd-journald here";
    struct Case {
        const char* how;
        const char* end;  // what the program does once it has said which journald is its
        int exit_code;
    };
    for (const Case& c : std::vector<Case>{
             {"its program ends", "exit 3", 3},
             {"its program is interrupted", "kill -INT $$; exit 4", -1},
             {"its program is killed", "kill -KILL $$; exit 4", -1},
         }) {
        SCOPED_TRACE(c.how);
        const TempDir dir;
        // The program takes the script's place, so the journald is the program's child.
        const auto run = run_process({"unshare", "--mount", "--propagation", "private", "bash", script("own-journal.sh"),
                                      (dir / "journal").string(), "sh", "-c",
                                      "pgrep -x -P $$ systemd-journal; test -S /run/systemd/journal/socket && " +
                                          std::string(c.end)});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        const std::string journald = run.out.substr(0, run.out.find('\n'));
        ASSERT_FALSE(journald.empty()) << run.out << run.err;
        ASSERT_EQ(journald.find_first_not_of("0123456789"), std::string::npos) << run.out;
        // Gone, or a zombie its new parent has yet to reap.
        const auto ended = [&] {
            const std::string stat = read_text_file("/proc/" + journald + "/stat");
            const auto state = stat.rfind(") ");
            return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0) ||
                   stat.find("(systemd-journal)") == std::string::npos;
        };
        EXPECT_TRUE(eventually(std::chrono::seconds(30), ended))
            << "the journald outlived its program: " << read_text_file("/proc/" + journald + "/status");
        if (!ended()) ::kill(std::stoi(journald), SIGKILL);  // not left to the next test
    }
}

// The PC's user of installed-host.sh (an account id from 61100 that no account of the machine
// has): as soon as a program of theirs runs, puts a link named console.resources in their home
// (the HOME of that program), as that user, to `target`. planted() says what it did, or nothing
// when no such program ran.
class PcUserLink {
public:
    explicit PcUserLink(std::filesystem::path target)
        : thread_([this, target = std::move(target)](std::stop_token stop) {
              while (!stop.stop_requested() && !plant(target)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }) {}
    std::string planted() {
        thread_.request_stop();
        thread_.join();
        return planted_;
    }

private:
    bool plant(const std::filesystem::path& target) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::istringstream status(read_text_file(entry.path() / "status"));
            unsigned long uid = 0;
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("Uid:")) uid = std::stoul(line.substr(4));
            if (uid < 61100 || uid >= 61200) continue;
            std::istringstream environ(read_text_file(entry.path() / "environ"));
            std::string home;
            for (std::string variable; std::getline(environ, variable, '\0');)
                if (variable.starts_with("HOME=")) home = variable.substr(5);
            if (home.empty()) continue;
            const std::string id = std::to_string(uid), link = home + "/console.resources";
            const auto made = run_process({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "ln", "-s",
                                           target.string(), link});
            planted_ = "as uid " + id + ": ln -s " + target.string() + " " + link + ": " +
                       (made.exit_code == 0 ? "made" : made.err);
            return true;
        }
        return false;
    }
    std::string planted_;
    std::jthread thread_;
};

// The installed Host where systemd is not the first process, as installed-host.sh runs it beside
// run.sh: a systemd of its own, the Host installed in there and registered at the server as a PC
// not enrolled, the code it took printed for the Viewer, and its status window open on the PC.
// Root writes nothing through a link the PC's user puts in their home.
TEST(Scripts, InstalledHostRunsTheHostInASystemdOfItsOwnAndPrintsItsCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "a systemd of its own needs root";
    if (!trust::development_trust_compiled())
        GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT, so it cannot trust the development server";
    auto server = testing::start_devserver(testing::with_hooks());
    const TempDir dir;
    ASSERT_TRUE(trust::write_development_trust(dir.path(), {server->origin(), server->signer().issuer_key(), std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt}));
    // A file of root's in a folder only root may enter (a temporary folder's own mode).
    const TempDir root_only;
    write_text_file(root_only / "root-file", "root's own line\n");
    PcUserLink link(root_only / "root-file");
    const auto run = run_process({"bash", script("installed-host.sh"), "--check", "--no-build", "--trust",
                                  (dir / "development-trust.json").string(), "--ca",
                                  testing::test_ca().ca_certificate.string()});
    const std::string planted = link.planted();
    EXPECT_NE(planted.find(": made"), std::string::npos) << planted;
    EXPECT_EQ(read_text_file(root_only / "root-file"), "root's own line\n") << planted;
    struct stat target {};
    ASSERT_EQ(::stat((root_only / "root-file").c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u) << planted;
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto hosts = server->accounts().tenant_hosts("development");
    ASSERT_EQ(hosts.size(), 1u) << run.out << run.err;
    const auto registration = server->accounts().registration("development", hosts[0].first);
    ASSERT_TRUE(registration && registration->pending && registration->code) << run.out;
    const std::string& code = *registration->code;
    ASSERT_EQ(code.size(), 9u);
    EXPECT_NE(run.out.find("installed-host.sh: the support code is " + code.substr(0, 3) + " " + code.substr(3, 3) + " " +
                           code.substr(6) + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("installed-host.sh --check: the Host runs as VelmoraHost.service"), std::string::npos) << run.out;
    // Its display lets in only the clients holding its cookie, and the user's Command Prompt runs
    // their shell, whose prompt the terminal shows.
    EXPECT_NE(run.out.find(" refuses a client without its cookie\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("installed-host.sh: the Command Prompt opened as velmora-pc, its prompt: velmora-pc@"),
              std::string::npos)
        << run.out;
    // The watch command it prints for the display, run as printed, takes a still of all of it;
    // another account (nobody's id) can open nothing in the run's folder and the user's home.
    EXPECT_NE(run.out.find("installed-host.sh: the printed watch command takes a still of :"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" (1280x800)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("installed-host.sh: another account reads nothing in the run's folder or the PC user's home, "
                           "and sees the support code on no command line\n"),
              std::string::npos)
        << run.out;
}

// A display of the caller's own is taken only when it answers with the cookie the caller holds
// for it and lets in nobody else; any other is refused before anything starts: the Host would open
// root's consoles and the user's programs there. So is a number nothing serves yet: any account
// could start an X server of its own there afterwards.
TEST(Scripts, InstalledHostRefusesAPcDisplayThatAsksNoCookie) {
    if (::geteuid() != 0) GTEST_SKIP() << "installed-host.sh needs root";
    struct Case {
        const char* what;
        bool serve;                        // an Xvfb answers on the display
        bool cookie;                       // with -auth, and the caller's XAUTHORITY holds its cookie
        std::vector<std::string> allowed;  // xhost entries added with the cookie
        const char* refusal;
    };
    for (const Case& c : std::vector<Case>{
             {"no -auth: every local client gets in", true, false, {}, " lets in any local account (it asks no cookie)"},
             {"nothing answers there yet", false, false, {}, " does not answer a client holding its cookie"},
             {"its access list names another account", true, true, {"+si:localuser:nobody"},
              " lets in clients without its cookie (xhost says: access control enabled, only authorized clients can "
              "connect SI:localuser:nobody)"},
         }) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string authority = (dir / "xauthority").string();
        const std::string cookie = run_process({"mcookie"}).out.substr(0, 32);
        // The server takes the cookie of its file whatever display the entry names.
        if (c.cookie) {
            ASSERT_EQ(run_process({"xauth", "-q", "-f", authority, "add", ":0", ".", cookie}).exit_code, 0);
        }
        std::string display = testing::private_display();  // a number nothing serves
        std::optional<Result<testing::Daemon>> xvfb;
        if (c.serve) {
            xvfb.emplace(testing::start_xvfb(dir.path(), display,
                                             c.cookie ? std::vector<std::string>{"-auth", authority} : std::vector<std::string>{}));
            ASSERT_TRUE(*xvfb) << xvfb->error().chain();
        }
        // The caller's authority holds the cookie under the display's own name.
        if (c.cookie) {
            ASSERT_EQ(run_process({"xauth", "-q", "-f", authority, "add", display, ".", cookie}).exit_code, 0);
        }
        for (const std::string& entry : c.allowed) {
            const auto added = run_process({"env", "DISPLAY=" + display, "XAUTHORITY=" + authority, "xhost", entry});
            ASSERT_EQ(added.exit_code, 0) << added.err;
        }
        std::ofstream(dir / "development-trust.json") << "{}";
        std::ofstream(dir / "ca.pem") << "";
        const auto run = run_process({"env", "XAUTHORITY=" + authority, "bash", script("installed-host.sh"), "--check",
                                      "--no-build", "--pc-display", display, "--trust",
                                      (dir / "development-trust.json").string(), "--ca", (dir / "ca.pem").string()});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.err.rfind("installed-host.sh: the display " + display + c.refusal, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace velmora::test
