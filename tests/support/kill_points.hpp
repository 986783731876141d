#pragma once
// Kill points for crash-consistency tests. A body runs in a child process that a tracer process
// follows through its system calls (ptrace, with the child's threads); the calls that change
// files under one of the given roots are counted in order, and so is every message to the
// service manager that changes something (starts, stops, reloads). Armed at point k, the run either
//   - kills the child (SIGKILL) as it enters the k-th counted call, so nothing of that call is
//     done, as a crash there would leave it; or
//   - fills the disk from the k-th write-like call on (write, pwrite, writev, copies, mkdir, and
//     when asked link and symlink too, as a folder that must grow or a file system out of room
//     for its names refuses them): that write lands half its bytes and every later one fails
//     with ENOSPC.
// What the body left running (its child processes) is killed with it, as by a crash of the
// machine, unless the run is told to leave it. Linux on x86-64 only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::test {

enum class KillPoint { count, kill, full };

struct KillPointRun {
    // One line per counted call, in order: "<op> <path>" (a rename: "<op> <from> -> <to>"), a
    // service manager's "call <method>".
    std::vector<std::string> calls;
    int write_calls = 0;        // those of them that are write-like
    bool killed = false;        // ended by the kill at the point
    bool reached = false;       // the point was among the calls made
    int exit_code = -1;         // the body's, when it ended on its own
    std::string report;         // what the body wrote to the descriptor it was given
};

struct KillPointPlan {
    KillPoint mode = KillPoint::count;
    int at = 0;                                 // 1-based; calls (kill) or write-like calls (full)
    std::vector<std::filesystem::path> roots;   // only calls under these count
    bool count_sockets = true;                  // the service manager's changing calls count
    bool keep_descendants = false;              // leave what the body started running
    bool from_start = true;                     // else only from the body's kill_points_begin()
    bool names_full = false;                    // link and symlink are write-like too
};

// Inside the body: the calls counted from here on (those before are forgotten) up to
// kill_points_end(), after which nothing counts and the disk has room again. Nothing outside a
// run with a kill point.
void kill_points_begin();
void kill_points_end();

// Whether this machine lets a process trace its child; the reason when not.
Status kill_points_available();

// Runs `body` (its exit code) in a traced child with `plan`; the body may write a report to
// the descriptor it is given. An error when the child could not be run or traced.
Result<KillPointRun> run_with_kill_point(const KillPointPlan& plan, const std::function<int(int report)>& body);

}  // namespace velmora::test
