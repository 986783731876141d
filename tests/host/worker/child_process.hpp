#pragma once
// Runs a check in a forked child of the test (optionally as another uid, or
// one generation further down) and brings back the text it ended with.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace velmora::worker::testing {

struct ChildRun {
    std::optional<uid_t> uid;  // setuid to it first
    bool grandchild = false;   // the check runs in the child's own child
};

inline std::string in_child(const std::function<std::string()>& body, ChildRun how = {}) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(3);
        pid_t inner = 0;
        if (how.grandchild && (inner = ::fork()) != 0) {
            int status = 0;
            ::waitpid(inner, &status, 0);
            ::_exit(0);
        }
        const std::string text = body();
        if (::write(out[1], text.data(), text.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace velmora::worker::testing
