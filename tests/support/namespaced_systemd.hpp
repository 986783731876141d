#pragma once
// A real systemd as PID 1 of private PID, mount, UTS, IPC and cgroup namespaces, booted into
// a target of the test's own; its unit folder is a folder of the test, its private socket is
// reached through /proc. Killed (and with it everything it started) when the object ends.
// Each one is rooted in cgroups of its own: two of them sharing a root would share their units'
// cgroups, and one stopping a unit would kill the other's processes of the same name.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/services/systemd_manager.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace velmora::test {

class NamespacedSystemd {
public:
    // A `prepare` that makes each of `folders` a private writable copy inside the namespaces, so
    // that a program installed at the machine's own places changes nothing of the machine: an
    // overlay whose upper layer is a tmpfs mounted on a folder under `base`.
    static std::string private_folders(const std::filesystem::path& base, const std::vector<std::string>& folders) {
        std::string script;
        int n = 0;
        for (const auto& folder : folders) {
            const std::string layer = (base / ("layer-" + std::to_string(n++))).string();
            std::filesystem::create_directories(layer);
            script += "mount -t tmpfs tmpfs '" + layer + "' && mkdir '" + layer + "/upper' '" + layer +
                      "/work' && mount -t overlay overlay -o 'lowerdir=" + folder + ",upperdir=" + layer +
                      "/upper,workdir=" + layer + "/work' '" + folder + "' && ";
        }
        return script;
    }

    // A `prepare` for programs that define their units with systemd's default dependencies (as
    // the Host's own setup does), with /usr and /etc private copies: besides the masks below,
    // what the basic system would start and the generators go within those copies, since its
    // tmpfiles would empty the machine's /tmp and its sysctl settings are the machine's own.
    static std::string without_basic_system() {
        return "rm -rf /usr/lib/systemd/system/*.wants /usr/lib/systemd/system/*.requires "
               "/usr/lib/systemd/system-generators /usr/local/lib/systemd/system-generators "
               "/etc/systemd/system-generators /usr/lib/tmpfiles.d /etc/tmpfiles.d /usr/lib/sysctl.d "
               "/etc/sysctl.d && ";
    }

    // Fails with the reason when no such systemd can run here. `prepare` runs first in the new
    // mount namespace (shell commands ending in "&&"), for mounts of the test's own.
    static Result<std::unique_ptr<NamespacedSystemd>> start(const std::string& prepare = {}) {
        if (::geteuid() != 0) return fail("a systemd of its own needs root");
        if (!std::filesystem::exists("/lib/systemd/systemd")) return fail("systemd is not installed");
        std::unique_ptr<NamespacedSystemd> sd(new NamespacedSystemd);
        std::filesystem::create_directories(sd->unit_dir());
        // A unit with systemd's default dependencies would boot the basic system in here, and
        // some of it is the machine's own (tmpfiles would empty /tmp, sysctl is global): the
        // targets are empty ones and what the machine's targets pull in is masked.
        for (const char* target : {"sysinit.target", "basic.target", "sockets.target", "timers.target", "paths.target",
                                   "local-fs.target", "multi-user.target"}) {
            write_text_file(sd->unit_dir() / target, "[Unit]\nDefaultDependencies=no\n");
            std::error_code ec;
            for (const auto& wanted :
                 std::filesystem::directory_iterator("/lib/systemd/system/" + std::string(target) + ".wants", ec))
                std::filesystem::create_symlink("/dev/null", sd->unit_dir() / wanted.path().filename(), ec);
        }
        // systemd refuses peers it cannot see in its PID namespace, so the test reaches the
        // private socket through systemd's own socket proxy running inside.
        write_text_file(sd->unit_dir() / "velmora-test.target",
                        "[Unit]\nDescription=Velmora test target\nDefaultDependencies=no\nWants=velmora-bus.socket\n");
        write_text_file(sd->unit_dir() / "velmora-bus.socket",
                        "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=" + sd->bus_socket().string() +
                            "\nSocketMode=0600\n");
        // The proxy refuses connections beyond its limit by closing them (256 unless told), which a
        // client sees as a lost manager: on a loaded machine, while systemd is slow to let the
        // finished ones go, every test's polling and the programs' calls queue there. What it says
        // goes to a file of the test's, for a failure's message.
        write_text_file(sd->unit_dir() / "velmora-bus.service",
                        "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/lib/systemd/systemd-socket-proxyd "
                        "--connections-max=4096 /run/systemd/private\nLimitNOFILE=32768\nStandardError=append:" +
                            sd->proxy_log().string() + "\n");
        // The cgroups of its own are mounted again from inside the cgroup namespace, so that they
        // are the roots systemd and the programs under it see.
        const std::string script = ". '" + sd->remounts().string() + "' && " + prepare + "mount -t tmpfs tmpfs /run && mount --bind '" + sd->unit_dir().string() +
                                   "' /etc/systemd/system && exec env -i container=velmora /lib/systemd/systemd "
                                   "--system --unit=velmora-test.target --log-target=console";
        const std::vector<std::string> argv{"/usr/bin/unshare", "--pid", "--fork", "--mount", "--uts", "--ipc",
                                            "--cgroup", "--mount-proc", "/bin/sh", "-c", script};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string log = (sd->dir_.path() / "systemd.log").string();
        // The child waits on `go` until the parent has moved it into its own cgroups.
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return fail("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(go[0]);
        if (pid < 0) {
            ::close(go[1]);
            return fail("fork failed");
        }
        sd->unshare_ = pid;
        Status placed = sd->place_in_own_cgroups(pid);
        if (placed) {
            const char byte = 1;
            if (::write(go[1], &byte, 1) != 1) placed = fail("could not start unshare");
        }
        ::close(go[1]);
        if (!placed) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            sd->unshare_ = -1;
            return fail("no cgroup of its own: " + placed.error().message());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string last = "no systemd process";
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                sd->unshare_ = -1;
                return fail("unshare or systemd ended at once: " + read_log(log));
            }
            if (sd->systemd_ <= 0) sd->systemd_ = child_of(pid);
            if (sd->systemd_ > 0) {
                platform::SystemdServiceManager probe(sd->places());
                auto answer = probe.query_status("velmora-probe");
                if (!answer && answer.error().code() == 1060) return sd;
                last = answer ? "an answer about a unit that does not exist" : answer.error().chain();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return fail("systemd did not answer on its private socket (" + last + "): " + read_log(log));
    }

    NamespacedSystemd(const NamespacedSystemd&) = delete;
    NamespacedSystemd& operator=(const NamespacedSystemd&) = delete;
    ~NamespacedSystemd() {
        if (systemd_ > 0) ::kill(systemd_, SIGKILL);
        if (unshare_ > 0) ::waitpid(unshare_, nullptr, 0);
        // The namespace's last processes leave their cgroups a moment after its PID 1 has gone.
        for (const auto& root : cgroups_) {
            for (int tries = 0; tries < 50 && remove_cgroup_tree(root); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path unit_dir() const { return dir_.path() / "units"; }
    // The namespaces' root in the cgroup2 hierarchy and in systemd's named v1 one, as the test
    // sees them; the second is empty without such a hierarchy.
    const std::filesystem::path& cgroup2_root() const { return cgroup2_; }
    const std::filesystem::path& systemd_named_root() const { return systemd_named_; }
    std::filesystem::path remounts() const { return dir_.path() / "cgroup-mounts.sh"; }
    std::filesystem::path bus_socket() const { return dir_.path() / "bus.sock"; }
    std::filesystem::path proxy_log() const { return dir_.path() / "bus-proxy.log"; }
    platform::SystemdPlaces places() const {
        const std::string root = "/proc/" + std::to_string(systemd_) + "/root";
        return {unit_dir(), "unix:path=" + bus_socket().string(), root + "/proc", false};
    }
    // The command line that runs `args` inside the namespaces, for a program that outlives a call.
    std::vector<std::string> entering(std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/nsenter", "-t", std::to_string(systemd_), "-m", "-p"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // A program run inside the namespaces, with `input` on its standard input.
    ProcessResult enter(std::vector<std::string> args, std::string_view input = {}) const {
        return run_process(entering(std::move(args)), input);
    }
    // systemctl run inside the namespaces.
    ProcessResult systemctl(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/systemctl");
        return enter(std::move(args));
    }
    // Where the test sees a path of the namespaces' own mounts.
    std::filesystem::path inside(const std::filesystem::path& path) const {
        return "/proc/" + std::to_string(systemd_) + "/root" + path.string();
    }
    std::string property(const std::string& unit, const std::string& name) const {
        auto r = systemctl({"show", "-p", name, "--value", unit});
        std::string value = r.out;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
    // Whether the manager answers a question about a unit within `limit` (on a loaded machine it
    // can be slow, or its connection lost): what tells a manager that did not answer apart from a
    // fault of the program under test.
    bool answers_within(std::chrono::milliseconds limit) const {
        platform::SystemdServiceManager probe(places());
        return eventually(limit, [&] {
            auto answer = probe.query_status("velmora-probe");
            return !answer && answer.error().code() == 1060;
        });
    }
    // Whether an error's text is a call that never reached the manager or lost it before its
    // answer, rather than an answer the manager gave.
    static bool lost_manager(std::string_view text) {
        for (const std::string_view sign :
             {"Could not reach systemd", "Transport endpoint is not connected", "Connection reset by peer",
              "Connection timed out", "Connection refused", "Broken pipe"})
            if (text.find(sign) != std::string_view::npos) return true;
        return false;
    }
    // `call` (giving a Status or a Result) made again while it failed on a lost manager that answers
    // again within a minute, three times at most: for a test's own setting up, which is not what
    // the test tries.
    template <class Call>
    auto with_manager(Call call) const {
        auto outcome = call();
        for (int tries = 1; !outcome && tries < 3 && lost_manager(outcome.error().chain()) &&
                            answers_within(std::chrono::seconds(60));
             ++tries)
            outcome = call();
        return outcome;
    }
    // What the manager and the proxy to its socket said last, for a failure's message.
    std::string log_tail(std::size_t lines = 40) const {
        auto tail = [lines](const std::string& text) {
            std::size_t at = text.size();
            for (std::size_t n = 0; n <= lines && at > 0; ++n) {
                const std::size_t found = text.rfind('\n', at - 1);
                if (found == std::string::npos) return text;
                at = found;
            }
            return text.substr(at + 1);
        };
        return "systemd's log:\n" + tail(read_log((dir_.path() / "systemd.log").string())) + "\nits socket proxy's log:\n" +
               tail(read_log(proxy_log().string()));
    }
    // A failure's note on the manager: that it answers, or that it did not within `limit`.
    std::string manager_note(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        if (answers_within(limit)) return "the tests' systemd answers";
        return "the tests' systemd did not answer within " + std::to_string(limit.count() / 1000) + " s; " + log_tail();
    }

    // Whether `condition` came to hold within `limit`, asked every 100 ms.
    template <class Condition>
    static bool eventually(std::chrono::milliseconds limit, Condition condition) {
        return test::eventually(limit, std::move(condition), std::chrono::milliseconds(100));
    }

private:
    NamespacedSystemd() = default;

    // A new cgroup under this process's own in every hierarchy mounted here, with `pid` in it.
    // The hierarchies systemd tracks its units in (v2 and the named v1 one) must take it; a v1
    // controller's that will not (cpuset wants its sets filled first) is left as it is.
    Status place_in_own_cgroups(pid_t pid) {
        struct Mount {
            std::string point;
            std::vector<std::string> options;
            bool v2 = false;
        };
        std::vector<Mount> mounts;
        std::ifstream mountinfo("/proc/self/mountinfo");
        for (std::string line; std::getline(mountinfo, line);) {
            const auto dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
            std::string id, parent, devno, root, point, type, source, options;
            before >> id >> parent >> devno >> root >> point;
            after >> type >> source >> options;
            if ((type != "cgroup" && type != "cgroup2") || root != "/") continue;
            Mount m{point, {}, type == "cgroup2"};
            std::istringstream opts(options);
            for (std::string o; std::getline(opts, o, ',');) m.options.push_back(o);
            mounts.push_back(std::move(m));
        }
        std::ifstream own("/proc/self/cgroup");
        const std::string leaf = "velmora-test-systemd-" + std::to_string(pid);
        bool tracked = false;
        std::string script;
        for (std::string line; std::getline(own, line);) {
            const auto a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
            std::vector<std::string> wanted;
            std::istringstream list(controllers);
            for (std::string c; std::getline(list, c, ',');) wanted.push_back(c);
            const Mount* found = nullptr;
            for (const Mount& m : mounts) {
                if (m.v2 != controllers.empty()) continue;
                bool all = true;
                for (const auto& c : wanted) all = all && std::find(m.options.begin(), m.options.end(), c) != m.options.end();
                if (all) {
                    found = &m;
                    break;
                }
            }
            if (found == nullptr) continue;
            const bool tracking = controllers.empty() || controllers == "name=systemd";
            const std::filesystem::path dir = std::filesystem::path(found->point) / path.substr(1) / leaf;
            std::error_code ec;
            if (!std::filesystem::create_directory(dir, ec)) {
                if (tracking) return fail("cannot make " + dir.string() + ": " + ec.message());
                continue;
            }
            std::ofstream procs(dir / "cgroup.procs");
            procs << pid << std::flush;
            if (!procs) {
                std::filesystem::remove(dir, ec);
                if (tracking) return fail("cannot move into " + dir.string());
                continue;
            }
            cgroups_.push_back(dir);
            if (controllers.empty()) cgroup2_ = dir;
            if (controllers == "name=systemd") systemd_named_ = dir;
            tracked = tracked || tracking;
            // The same hierarchy cannot be mounted over itself: the inherited mount goes first.
            script += "umount '" + found->point + "' && ";
            script += found->v2 ? "mount -t cgroup2 cgroup2 '" + found->point + "' && "
                                : "mount -t cgroup -o '" + std::string(controllers.starts_with("name=") ? "none," : "") +
                                      controllers + "' cgroup '" + found->point + "' && ";
        }
        if (!tracked) return fail("no cgroup hierarchy of systemd's is mounted here");
        write_text_file(remounts(), script + "true\n");
        return {};
    }
    // Removes the cgroup folders under and at `root`, deepest first; whether any is left.
    static bool remove_cgroup_tree(const std::filesystem::path& root) {
        std::error_code ec;
        if (!std::filesystem::exists(root, ec)) return false;
        std::vector<std::filesystem::path> dirs;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
        ::rmdir(root.c_str());
        return std::filesystem::exists(root, ec);
    }

    static pid_t child_of(pid_t parent) {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        pid_t child = 0;
        in >> child;
        return child;
    }
    static std::string read_log(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir_;
    std::vector<std::filesystem::path> cgroups_;
    std::filesystem::path cgroup2_, systemd_named_;
    pid_t unshare_ = -1;
    pid_t systemd_ = -1;
};

}  // namespace velmora::test
