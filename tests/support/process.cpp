/*
 * Runs programs and functions in child processes for the tests, and gives them temporary folders
 * and whole-file reads and writes. A program is spawned with its three standard streams on pipes,
 * served by one poll loop until all are closed, and only then reaped. A function runs in a fork
 * without exec, which hands back its exit code and, in one variant, a text through a pipe. An exit
 * code is taken only from a child that ended by exiting.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmora::test {

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input) {
    ProcessResult result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0, 1 and 2 lose close-on-exec while the original pipe ends keep it, so the
    // program holds no spare write end of its own input and sees its end once the parent closes
    // it.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns its error number, hence rc and not errno in the message.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }

    // Feed the input and drain both outputs together, so no pipe fills up.
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // The 120 seconds limit one wait without any activity, not the whole run: a program that
        // prints every minute is never killed here.
        if (::poll(fds, n, 120000) <= 0) {
            ::kill(pid, SIGKILL);  // a stuck tool must not hang the run
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up is reported even though only POLLIN was asked for; the read below then
            // returns 0 and marks that output closed.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // With SIGPIPE ignored, a program that stops reading early makes write return -1;
                // the rest of the input is dropped and its output is still collected.
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else {
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    // Still open only when the loop was left by the break.
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit 3 gives 3; death by a signal, the SIGKILL above included, gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A variable set to an empty string counts as unset.
std::string python() {
    const char* env = std::getenv("VELMORA_PYTHON");
    return env != nullptr && *env != '\0' ? env : "/usr/bin/python3";
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp fills in the X's in place, so the path is taken after the call.
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int run_in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and static destructors inherited from the parent. Only the low
    // 8 bits of the code survive: 256 arrives as 0.
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The text is sent only after the body returns, so a body that crashes delivers none of it. The
// parent reads to the end before waiting, otherwise a text larger than the pipe would block both
// sides.
ChildOutput output_in_child(const std::function<int(std::string& text)>& body) {
    ChildOutput out;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return out;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string text;
        const int code = body(text);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(pipe[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    // After a failed fork child is -1, which waitpid would take as any child of this process.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

}  // namespace velmora::test
