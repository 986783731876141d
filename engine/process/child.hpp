#pragma once
// Child processes: what to start and a started process. The program's path
// always travels apart from its arguments, so no text that reaches a command
// line can choose another program; argument texts in the Windows form are
// split by the Windows rules.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"

namespace velmora::process {

struct Child {
    std::filesystem::path program;       // absolute; the path execve runs and argv[0]
    std::vector<std::string> arguments;  // argv[1] onwards
    // The child's whole environment; nothing else is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path working_folder;  // empty: the parent's
    // The account the program runs as (groups, then group, then user are set
    // after the start pipe, before execve); none: this process's own.
    struct Credentials {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
    };
    std::optional<Credentials> credentials;
    // Descriptors of the parent the child keeps, as descriptors 3, 4, ... in this order.
    std::vector<int> kept_descriptors;
    // cgroup.procs files the child writes itself into, in this order, before anything of its
    // program runs (a login session's scope, for a program that must be the session's from its
    // first instruction); a failure is its start error.
    std::vector<std::filesystem::path> groups;
    // Descriptors of the parent that become the child's standard input, output and error
    // (Process::start only); -1: the null device.
    int standard_input = -1;
    int standard_output = -1;
    int standard_error = -1;
};

// Splits a Windows argument text into arguments as CommandLineToArgvW does for
// everything after the program name: blanks and tabs separate; 2n backslashes
// before a double quote give n and the quote opens or closes a quoted part,
// 2n+1 give n and a literal quote; inside a quoted part "" is one quote.
std::vector<std::string> split_command_line(std::string_view text);
// The argument written so that split_command_line gives it back unchanged.
std::string quote_argument(std::string_view argument);

// The exit code Windows would report: the status of a process that exited, or
// 0x80000000 plus the signal number of one a signal ended.
std::uint32_t exit_code_of(int wait_status);

// Starts a program that this process does not wait for: it is left to the
// system once it runs. Fails with the start error when the program could not
// be run. With `watch_name`, the program is a launcher (the elevation prompt)
// that runs the real program in its place once allowed: the start counts once
// the process's name is no longer `watch_name`, and a launcher that exits
// before then gives its exit code as `launcher_exit`.
struct DetachedStart {
    std::optional<std::uint32_t> launcher_exit;  // set when the launcher ended first
    std::uint32_t pid = 0;                       // the started program's (or launcher's) process id
};
Result<DetachedStart> start_detached(const Child& child, std::string_view watch_name = {});

// A started child. Standard input, output and error are the null device (unless the Child
// gives input or output) and
// no other descriptor of the parent reaches it but those the child keeps. Dropping a process that still
// runs kills it and reaps it.
class Process {
public:
    // A suspended start forks a child that waits on its start pipe and runs
    // nothing of the program until resume(): the parent can put it in a job first.
    static Result<Process> start(const Child& child, bool suspended = false);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const noexcept { return pid_; }
    // Lets a suspended child go on: it runs the program, or reports why it could not.
    Status resume();
    // The exit code once ended, nothing while it runs; reaps it.
    Result<std::optional<std::uint32_t>> try_wait();
    Result<std::uint32_t> wait();
    // SIGKILL; a process already ended is left alone.
    void kill() noexcept;

private:
    Process(pid_t pid, Fd start, Fd report, std::filesystem::path program)
        : pid_(pid), start_(std::move(start)), report_(std::move(report)), program_(std::move(program)) {}
    void finish() noexcept;

    pid_t pid_ = -1;
    Fd start_;   // write end of the start pipe, open while suspended
    Fd report_;  // read end of the exec-failure pipe
    std::filesystem::path program_;
    std::optional<std::uint32_t> exit_code_;
};

}  // namespace velmora::process
