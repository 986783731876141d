#include "engine/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::process {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("Could not create a pipe for the child");
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Records on a child's report pipe; an exec failure is kind 1 in either start.
struct Report {
    int kind;  // 1 the exec failed (errno), 2 the launcher exited (wait status), 3 started, 4 its pid
    int value;
};

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void run_child(int start_read, int report_write, const char* program, char* const* argv,
                            char* const* envp, const char* folder, const Child::Credentials* credentials,
                            const int* kept, std::size_t kept_count, int standard_input = -1,
                            int standard_output = -1, int standard_error = -1,
                            const char* const* groups = nullptr) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const auto report = [&](int code) {
        const Report r{1, code};
        [[maybe_unused]] ssize_t n = ::write(report_write, &r, sizeof r);
        ::_exit(127);
    };
    if (start_read >= 0) {
        char go = 0;
        ssize_t n = 0;
        while ((n = ::read(start_read, &go, 1)) < 0 && errno == EINTR) {
        }
        // The parent went away or gave up before letting it start.
        if (n != 1) ::_exit(127);
    }
    // Into its groups before anything of the program runs, while it may still move itself.
    for (const char* const* group = groups; group != nullptr && *group != nullptr; ++group) {
        const int fd = ::open(*group, O_WRONLY | O_CLOEXEC);
        if (fd < 0) report(errno);
        if (::write(fd, "0", 1) != 1) report(errno);
        ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) report(errno);
    // Given pipe ends are first copied out of the way of 0, 1 and 2; the copies close below.
    int given[3] = {-1, -1, -1};
    if (standard_input >= 0 && (given[0] = ::fcntl(standard_input, F_DUPFD_CLOEXEC, 3)) < 0) report(errno);
    if (standard_output >= 0 && (given[1] = ::fcntl(standard_output, F_DUPFD_CLOEXEC, 3)) < 0) report(errno);
    if (standard_error >= 0 && (given[2] = ::fcntl(standard_error, F_DUPFD_CLOEXEC, 3)) < 0) report(errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(given[fd] >= 0 ? given[fd] : null, fd) < 0) report(errno);
    }
    // The kept descriptors go to 3, 4, ..., then the failure pipe, which closes
    // itself at exec. Each is first copied above every target, so no move
    // overwrites one still to be moved.
    const int high = static_cast<int>(kept_count) + 64;
    report_write = ::fcntl(report_write, F_DUPFD_CLOEXEC, high);
    if (report_write < 0) ::_exit(127);
    int moved[64];
    if (kept_count > 32) report(EMFILE);
    for (std::size_t i = 0; i < kept_count; ++i) {
        moved[i] = ::fcntl(kept[i], F_DUPFD_CLOEXEC, high);
        if (moved[i] < 0) report(errno);
    }
    for (std::size_t i = 0; i < kept_count; ++i)
        if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) report(errno);
    const int report_at = 3 + static_cast<int>(kept_count);
    if (::dup3(report_write, report_at, O_CLOEXEC) < 0) report(errno);
    report_write = report_at;
    if (::syscall(SYS_close_range, static_cast<unsigned>(report_at + 1), ~0U, 0U) != 0) report(errno);
    if (folder != nullptr && ::chdir(folder) != 0) report(errno);
    if (credentials != nullptr) {
        if (::setgroups(credentials->groups.size(), credentials->groups.data()) != 0) report(errno);
        if (::setresgid(credentials->gid, credentials->gid, credentials->gid) != 0) report(errno);
        if (::setresuid(credentials->uid, credentials->uid, credentials->uid) != 0) report(errno);
    }
    ::execve(program, argv, envp);
    report(errno);
    ::_exit(127);
}

struct Built {
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string folder;
    std::vector<std::string> group_text;
    std::vector<const char*> groups;
};

Built build(const Child& child) {
    Built b;
    b.argv_text.push_back(child.program.string());
    b.argv_text.insert(b.argv_text.end(), child.arguments.begin(), child.arguments.end());
    for (const auto& [name, value] : child.environment) b.env_text.push_back(name + "=" + value);
    for (auto& a : b.argv_text) b.argv.push_back(a.data());
    b.argv.push_back(nullptr);
    for (auto& e : b.env_text) b.envp.push_back(e.data());
    b.envp.push_back(nullptr);
    b.folder = child.working_folder.string();
    for (const auto& group : child.groups) b.group_text.push_back(group.string());
    for (const auto& g : b.group_text) b.groups.push_back(g.c_str());
    b.groups.push_back(nullptr);
    return b;
}

bool name_is(pid_t pid, const char* name, std::size_t name_len) {
    char path[64] = "/proc/";
    // Async-signal-safe formatting of the pid.
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/comm";
    for (char c : tail) path[at++] = c;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) return false;
    std::size_t len = static_cast<std::size_t>(got);
    if (buf[len - 1] == '\n') --len;
    // The kernel keeps 15 bytes of a name.
    const std::size_t want = name_len < 15 ? name_len : 15;
    if (len != want) return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (buf[i] != name[i]) return false;
    }
    return true;
}

}  // namespace

Result<DetachedStart> start_detached(const Child& child, std::string_view watch_name) {
    if (!child.program.is_absolute()) return fail("The program path is not absolute");
    Built b = build(child);
    const std::string watch(watch_name);
    auto report = make_pipe();
    if (!report) return std::unexpected(std::move(report.error()));
    const pid_t middle = ::fork();
    if (middle < 0) return fail_errno("Could not start " + child.program.string());
    if (middle == 0) {
        // The middle process forks the program and goes, so the program is
        // nobody's child here; while watching it reports the launcher's progress.
        ::setsid();
        const int report_fd = report->second.get();
        // A watched program reports its exec failure to the middle, whose copy of this pipe then
        // reads the end of it at the exec: only from then on does the name say what runs. (Before
        // it, the program carries whatever name its forking thread had at the fork.)
        int exec_pipe[2] = {-1, -1};
        if (!watch.empty() && ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
            const Report r{1, errno};
            [[maybe_unused]] ssize_t w = ::write(report_fd, &r, sizeof r);
            ::_exit(1);
        }
        const pid_t program = ::fork();
        if (program < 0) {
            const Report r{1, errno};
            [[maybe_unused]] ssize_t w = ::write(report_fd, &r, sizeof r);
            ::_exit(1);
        }
        if (program > 0) {
            const Report started{4, program};
            [[maybe_unused]] ssize_t w = ::write(report_fd, &started, sizeof started);
        }
        if (program == 0) {
            run_child(-1, watch.empty() ? report_fd : exec_pipe[1], b.argv_text[0].c_str(), b.argv.data(),
                      b.envp.data(), b.folder.empty() ? nullptr : b.folder.c_str(),
                      child.credentials ? &*child.credentials : nullptr, child.kept_descriptors.data(),
                      child.kept_descriptors.size(), -1, -1, -1, b.groups.data());
        }
        if (watch.empty()) ::_exit(0);
        ::close(exec_pipe[1]);
        // The exec closes that pipe a moment before the kernel gives the program its new name:
        // until then it still has this process's name, which says nothing yet (a launcher taken
        // for handed over would end this watch, and a launcher that asks for its caller's
        // consent, as pkexec does, then finds its caller gone).
        char own[16] = {};
        ::prctl(PR_GET_NAME, own);
        const std::size_t own_len = ::strnlen(own, sizeof own);
        Report failed{};
        ssize_t got = 0;
        while ((got = ::read(exec_pipe[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof failed)) {
            [[maybe_unused]] ssize_t w = ::write(report_fd, &failed, sizeof failed);
            ::_exit(0);
        }
        while (true) {
            // The name first: an ended process keeps the name of what it last ran
            // until it is reaped, so a tool that was let run and ended at once still counts.
            if (!name_is(program, watch.data(), watch.size()) && !name_is(program, own, own_len)) {
                const Report rep{3, 0};
                [[maybe_unused]] ssize_t w = ::write(report_fd, &rep, sizeof rep);
                ::_exit(0);
            }
            int status = 0;
            const pid_t r = ::waitpid(program, &status, WNOHANG);
            if (r == program) {
                const Report rep{2, status};
                [[maybe_unused]] ssize_t w = ::write(report_fd, &rep, sizeof rep);
                ::_exit(0);
            }
            const timespec pause{0, 50'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    report->second = Fd();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    DetachedStart out;
    Report r{};
    while (true) {
        ssize_t n = 0;
        while ((n = ::read(report->first.get(), &r, sizeof r)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.kind == 1) return std::unexpected(Error::platform(std::strerror(r.value), r.value));
        if (r.kind == 2) out.launcher_exit = exit_code_of(r.value);
        if (r.kind == 4) out.pid = static_cast<std::uint32_t>(r.value);
    }
    return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !is_blank(text[i]))) {
            if (text[i] == '\\') {
                std::size_t n = 0;
                while (i < text.size() && text[i] == '\\') ++n, ++i;
                if (i < text.size() && text[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (text[i] == '"') {
                ++i;
                if (quoted && i < text.size() && text[i] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
            } else {
                arg += text[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string quote_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::uint32_t exit_code_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 0x80000000U + static_cast<std::uint32_t>(WTERMSIG(wait_status));
    return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
}

Result<Process> Process::start(const Child& child, bool suspended) {
    if (!child.program.is_absolute()) return fail("The program path is not absolute");
    // Everything the child needs is built before the fork.
    Built b = build(child);
    std::optional<std::pair<Fd, Fd>> start_pipe;
    if (suspended) {
        auto p = make_pipe();
        if (!p) return std::unexpected(std::move(p.error()));
        start_pipe = std::move(*p);
    }
    auto report = make_pipe();
    if (!report) return std::unexpected(std::move(report.error()));

    const pid_t pid = ::fork();
    if (pid < 0) return fail_errno("Could not start " + child.program.string());
    if (pid == 0) {
        run_child(start_pipe ? start_pipe->first.get() : -1, report->second.get(), b.argv_text[0].c_str(),
                  b.argv.data(), b.envp.data(), b.folder.empty() ? nullptr : b.folder.c_str(),
                  child.credentials ? &*child.credentials : nullptr, child.kept_descriptors.data(),
                  child.kept_descriptors.size(), child.standard_input, child.standard_output,
                  child.standard_error, b.groups.data());
    }
    Process p(pid, start_pipe ? std::move(start_pipe->second) : Fd(), std::move(report->first), child.program);
    report->second = Fd();
    if (!suspended) {
        if (Status s = p.resume(); !s) return std::unexpected(std::move(s.error()));
    }
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      start_(std::move(other.start_)),
      report_(std::move(other.report_)),
      program_(std::move(other.program_)),
      exit_code_(other.exit_code_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        finish();
        pid_ = std::exchange(other.pid_, -1);
        start_ = std::move(other.start_);
        report_ = std::move(other.report_);
        program_ = std::move(other.program_);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

Process::~Process() { finish(); }

void Process::finish() noexcept {
    if (pid_ <= 0 || exit_code_) return;
    start_ = Fd();  // a suspended child ends on its own once its start pipe closes
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Status Process::resume() {
    if (start_) {
        const char go = 1;
        if (::write(start_.get(), &go, 1) != 1) return fail_errno("Could not start " + program_.string());
        start_ = Fd();
    }
    if (!report_) return {};
    Report r{};
    ssize_t n = 0;
    while ((n = ::read(report_.get(), &r, sizeof r)) < 0 && errno == EINTR) {
    }
    report_ = Fd();
    if (n == static_cast<ssize_t>(sizeof r)) {
        const int code = r.value;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_code_ = exit_code_of(status);
        return std::unexpected(Error::platform(std::strerror(code), code));
    }
    return {};
}

Result<std::optional<std::uint32_t>> Process::try_wait() {
    if (exit_code_) return exit_code_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return fail_errno("Could not wait for " + program_.string());
    if (r == 0) return std::optional<std::uint32_t>{};
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

Result<std::uint32_t> Process::wait() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return fail_errno("Could not wait for " + program_.string());
    exit_code_ = exit_code_of(status);
    return *exit_code_;
}

void Process::kill() noexcept {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
}

}  // namespace velmora::process
