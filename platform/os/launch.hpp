#pragma once
// Starting this system's programs in a Windows session, as the signed-in user
// or as root with the session's display (the secure desktop's worker), inside
// a kill-on-close job: the program waits on its start pipe until it is in its
// job's cgroup leaf, and only then takes its account and runs. A program that
// must outlive its starter (a Viewer started again after its update) goes
// into the session's own scope instead. The session's own environment is its
// whole environment, and no descriptor of the caller reaches it but those
// given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/process/child.hpp"
#include "platform/os/job.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::os {

// A started program and the job that holds it. Dropping it closes the job,
// which ends the program and everything it started.
struct LaunchedProcess {
    process::Process process;
    JobHandle job;
    std::uint32_t pid = 0;
};

struct LaunchOptions {
    // The cgroup folder the job's leaf is made in; empty: the session's scope (launch_in_session),
    // or this process's own cgroup where the session's scope is not known.
    std::filesystem::path job_parent;
    // Descriptors the program keeps, as its descriptors 3, 4, ...
    std::vector<int> kept_descriptors;
};

// Starts `program` with `arguments` as the token's account with the token's environment, in
// the program's folder, suspended inside a new job: nothing of it runs until its process is
// resumed.
Result<LaunchedProcess> launch_with_token(const SessionToken& token, const std::filesystem::path& program,
                                          std::string_view arguments, const LaunchOptions& options = {});

// The same, in the token's session: its job is made in the session's scope (unless `options`
// names its place), so the program counts as one of the session's. Still suspended.
Result<LaunchedProcess> launch_in_session_scope(SessionProvider& sessions, const SessionToken& token,
                                                const std::filesystem::path& program, std::string_view arguments,
                                                const LaunchOptions& options = {});

// Resumed at once. `visible` has no meaning for a Linux program's first window and is taken as
// given.
Result<LaunchedProcess> launch_in_session(SessionProvider& sessions, std::uint32_t session_id, bool as_system,
                                          const std::filesystem::path& program, std::string_view arguments,
                                          bool visible, const LaunchOptions& options = {});

// Starts `program` with `arguments` as the token's account with the token's environment, in the
// program's folder, and leaves it to the system: it is in no job, it is in the session's scope
// (where the provider knows it) from its first instruction, so it goes on when its starter and
// the starter's service end, and nobody waits for it. Its process id.
Result<std::uint32_t> start_in_session(SessionProvider& sessions, const SessionToken& token,
                                       const std::filesystem::path& program, std::string_view arguments);

// logind locks the session (the lock screen, or the greeter); "A specified logon session does
// not exist" for an id no session has.
Status lock_windows_session(SessionProvider& sessions, std::uint32_t session_id,
                            const std::string& system_bus_address = {});

// The Windows Security screen of a session somebody is signed in to: logind
// locks the session. Without a signed-in user, "Ctrl+Alt+Delete without a
// signed-in user reaches only the console's sign-in screen".
Status open_windows_security(SessionProvider& sessions, std::uint32_t session_id,
                             const std::string& system_bus_address = {});

// "exit code N" below 65536, "exit code 0xXXXXXXXX" above, "exit code unknown" without one.
std::string exit_code_text(const std::optional<std::uint32_t>& code);
// The text of how the process ended; a process still running reads as Windows' STILL_ACTIVE (259).
std::string exit_code_text(process::Process& process);

}  // namespace velmora::os
