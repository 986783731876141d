/*
 * Starts programs for a login session under the account, groups and environment of a session
 * token, and locks sessions through logind. The job launches build on each other: one resolves the
 * token, the next places the job in the session's scope, and the innermost creates the job, starts
 * the process suspended and assigns it before anything resumes it. A detached start shares the
 * same child description but names the session's cgroups in it instead of using a job. Failures
 * come back as results, and dropping a partly built launch closes its job.
 */
#include "platform/os/launch.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>

#include "engine/core/utf8.hpp"
#include "platform/logind/lock_session.hpp"

namespace velmora::os {
namespace {

// The token the program runs with: the session user's, or root's with the session's environment.
Result<SessionToken> launch_token(SessionProvider& sessions, std::uint32_t session_id, bool as_system) {
    // The root token's error passes through unchanged; the sign-in message below is added just for
    // the user token, with the cause kept under it.
    if (as_system) return session_system_token(sessions, session_id);
    auto token = session_user_token(sessions, session_id);
    if (!token) return fail("Sign in to Windows before ordinary desktop support", std::move(token.error()));
    return token;
}

std::vector<gid_t> groups_of(std::uint32_t uid, gid_t gid) {
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr || pw->pw_name == nullptr) return {gid};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A negative result means the list was too short, and count then holds the size needed. With
    // 70 groups the first call fails at 64, the vector grows to 70 and the second call fills it.
    // If that fails as well, or the account has no passwd entry, the primary group stands alone.
    if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) return {gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// The program as the token's account with the token's environment as its whole environment, in
// the program's folder.
process::Child child_as(const SessionToken& token, const std::filesystem::path& program, std::string_view arguments) {
    process::Child child;
    child.program = program;
    child.arguments = process::split_command_line(arguments);
    // The split is at the first '=', so a value may contain more of them: "A=b=c" becomes name "A"
    // and value "b=c".
    for (const std::string& entry : token.environment) {
        const std::size_t eq = entry.find('=');
        child.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // Callers check that the program has a parent folder before the child is started, since that
    // folder becomes its working folder.
    child.working_folder = program.parent_path();
    child.credentials = process::Child::Credentials{token.uid, token.gid, groups_of(token.uid, token.gid)};
    return child;
}

// The scope of the token's session among the cgroups; empty when the provider does not know it.
Result<std::string> session_scope(SessionProvider& sessions, const SessionToken& token) {
    auto all = sessions.sessions();
    if (!all) return fail(std::move(all.error()));
    std::string scope;
    for (const SessionRecord& r : *all)
        if (r.id == token.session_id) scope = r.scope_group;
    return scope;
}

}  // namespace

Result<LaunchedProcess> launch_with_token(const SessionToken& token, const std::filesystem::path& program,
                                          std::string_view arguments, const LaunchOptions& options) {
    // The job comes first because the process must have a leaf to go into before it may run. Each
    // early return below drops the last handle, which removes the leaf again.
    auto job = options.job_parent.empty() ? create_kill_on_close_job() : create_kill_on_close_job_in(options.job_parent);
    if (!job) return fail(std::move(job.error()));

    // The command line is the quoted path and the argument text; a quote in the
    // path could break it, so such a path is refused.
    const std::string path = program.string();
    std::size_t characters = 0;
    if (!utf8::count(path, characters) || path.find('"') != std::string::npos)
        return fail("Invalid Host executable path");
    // A bare name has no parent path, and the root "/" is its own parent; both are refused.
    if (!program.has_parent_path() || program.parent_path() == program)
        return fail("Host installation directory unavailable");

    process::Child child = child_as(token, program, arguments);
    child.kept_descriptors = options.kept_descriptors;

    // Started suspended, so the assignment below happens before any of the program's own code runs
    // and its children can't start outside the job.
    auto started = process::Process::start(child, true);
    if (!started) return fail(std::move(started.error()));
    if (auto r = assign_to_job(*job, started->pid()); !r) return fail(std::move(r.error()));
    // Read before the process object is moved into the result.
    const auto pid = static_cast<std::uint32_t>(started->pid());
    return LaunchedProcess{std::move(*started), std::move(*job), pid};
}

Result<LaunchedProcess> launch_in_session_scope(SessionProvider& sessions, const SessionToken& token,
                                                const std::filesystem::path& program, std::string_view arguments,
                                                const LaunchOptions& options) {
    // The program belongs to the session by its cgroup (sd-login reads its session from it), so
    // its job is made in the session's scope, unless the caller names the job's place.
    LaunchOptions placed = options;
    // Stays empty when the caller names the job's place or the session's scope is unknown. The
    // named systemd hierarchy is then left alone too, as the join below depends on it.
    std::string scope;
    if (placed.job_parent.empty()) {
        auto found = session_scope(sessions, token);
        if (!found) return fail(std::move(found.error()));
        scope = std::move(*found);
        if (!scope.empty()) {
            auto folder = cgroup2_folder(scope);
            if (!folder) return fail("Could not create a job", std::move(folder.error()));
            placed.job_parent = std::move(*folder);
        }
    }
    auto launched = launch_with_token(token, program, arguments, placed);
    if (!launched) return launched;
    // The process is still suspended here, so it is in its session's group in both hierarchies
    // before it runs. A failure drops the launch and with it the job.
    if (!scope.empty())
        if (auto r = join_systemd_named_group(static_cast<pid_t>(launched->pid), scope); !r)
            return fail(std::move(r.error()));
    return launched;
}

Result<LaunchedProcess> launch_in_session(SessionProvider& sessions, std::uint32_t session_id, bool as_system,
                                          const std::filesystem::path& program, std::string_view arguments,
                                          bool /*visible*/, const LaunchOptions& options) {
    auto token = launch_token(sessions, session_id, as_system);
    if (!token) return fail(std::move(token.error()));
    auto launched = launch_in_session_scope(sessions, *token, program, arguments, options);
    if (!launched) return launched;
    // On failure the launched process and its job are dropped together, so no suspended program is
    // left behind.
    if (auto r = launched->process.resume(); !r) return fail("Cannot resume Host desktop worker", std::move(r.error()));
    return launched;
}

Result<std::uint32_t> start_in_session(SessionProvider& sessions, const SessionToken& token,
                                       const std::filesystem::path& program, std::string_view arguments) {
    if (!program.has_parent_path() || program.parent_path() == program)
        return fail(Error::platform("The program has no folder of its own", EINVAL));
    // Nothing is started until both cgroup folders are resolved, so a failed lookup leaves no
    // process behind.
    process::Child child = child_as(token, program, arguments);
    auto scope = session_scope(sessions, token);
    if (!scope) return fail(std::move(scope.error()));
    if (!scope->empty()) {
        auto folder = cgroup2_folder(*scope);
        if (!folder) return fail(std::move(folder.error()));
        // The child carries the files to join instead of being moved afterwards, because it isn't
        // held suspended. With no known scope the list stays empty.
        child.groups.push_back(*folder / "cgroup.procs");
        auto named = systemd_named_folder(*scope);
        if (!named) return fail(std::move(named.error()));
        if (*named) child.groups.push_back(**named / "cgroup.procs");
    }
    auto started = process::start_detached(child);
    if (!started) return fail(std::move(started.error()));
    return started->pid;
}

Status lock_windows_session(SessionProvider& sessions, std::uint32_t session_id,
                            const std::string& system_bus_address) {
    auto all = sessions.sessions();
    if (!all) return fail(std::move(all.error()));
    for (const SessionRecord& r : *all)
        if (r.id == session_id) return platform::lock_logind_session(system_bus_address, r.name);
    return fail(Error::platform("A specified logon session does not exist", kErrorNoSuchLogonSession));
}

Status open_windows_security(SessionProvider& sessions, std::uint32_t session_id,
                             const std::string& system_bus_address) {
    // Locking is tried first and the reason for a failure is sorted out afterwards: an unreadable
    // session list, then a session without a user token, and otherwise the lock's own error.
    Status locked = lock_windows_session(sessions, session_id, system_bus_address);
    if (locked) return {};
    // An unreadable session list is its own error, not a session without a user.
    if (auto all = sessions.sessions(); !all) return fail(std::move(all.error()));
    if (!session_user_token(sessions, session_id))
        return fail("Ctrl+Alt+Delete without a signed-in user reaches only the console's sign-in screen");
    return locked;
}

std::string exit_code_text(const std::optional<std::uint32_t>& code) {
    if (!code) return "exit code unknown";
    // Small codes read best in decimal, large status values in hex: 65535 gives "exit code 65535",
    // 65536 gives "exit code 0x00010000".
    if (*code < 0x10000) return "exit code " + std::to_string(*code);
    char text[32];
    std::snprintf(text, sizeof text, "exit code 0x%08X", *code);
    return text;
}

std::string exit_code_text(process::Process& process) {
    // A failed query gives "exit code unknown", while a successful one without a code means the
    // process still runs and gives "exit code 259". A program that really exits with 259 reads the
    // same.
    auto code = process.try_wait();
    if (!code) return exit_code_text(std::nullopt);
    return exit_code_text(code->value_or(259));
}

}  // namespace velmora::os
