#include "platform/services/supervisor.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "engine/process/child.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/services/service_dispatcher.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

// Where a child finds its end of the socket pair.
constexpr int kChildSocket = 100;

Error missing(std::string_view name) {
    return service_error("The service " + std::string(name) + " does not exist", kErrorServiceDoesNotExist);
}

std::uint32_t number_after(std::string_view message, std::size_t prefix) {
    std::uint32_t value = 0;
    std::from_chars(message.data() + prefix, message.data() + message.size(), value);
    return value;
}

}  // namespace

SupervisedServiceManager::~SupervisedServiceManager() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (int pid : running_pids_) ::kill(pid, SIGKILL);
    }
    changed_.notify_all();
    for (auto& w : watchers_) w.join();
}

SupervisedServiceManager::Service* SupervisedServiceManager::find(std::string_view name) {
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : &it->second;
}

Result<ServiceConfig> SupervisedServiceManager::query_config(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    if (s->removed)
        return fail(service_error("The service " + std::string(name) + " is marked for deletion",
                                  kErrorServiceMarkedForDelete));
    return s->config;
}

Result<ServiceStatus> SupervisedServiceManager::query_status(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    return ServiceStatus{s->state, s->state == ServiceState::stopped ? 0u : static_cast<std::uint32_t>(s->pid)};
}

namespace {

ServiceEntry entry_of(const std::string& name, const ServiceConfig& config, ServiceState state, int pid) {
    return ServiceEntry{name, config.display_name, state,
                        state == ServiceState::stopped ? 0u : static_cast<std::uint32_t>(pid), config.start_type};
}

}  // namespace

Result<std::vector<ServiceEntry>> SupervisedServiceManager::list_services() {
    std::lock_guard lock(mutex_);
    std::vector<ServiceEntry> out;
    for (const auto& [name, s] : services_) {
        if (!s.removed) out.push_back(entry_of(name, s.config, s.state, s.pid));
    }
    return out;
}

Result<ServiceEntry> SupervisedServiceManager::query_service(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    return entry_of(std::string(name), s->config, s->state, s->pid);
}

bool SupervisedServiceManager::delete_flag(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    return s != nullptr && s->flagged;
}

Result<std::string> SupervisedServiceManager::query_description(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    return s->description;
}

Result<FailureActions> SupervisedServiceManager::query_failure_actions(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    return s->actions;
}

Status SupervisedServiceManager::create(std::string_view name, const ServiceConfig& config) {
    std::lock_guard lock(mutex_);
    if (Service* s = find(name)) {
        if (s->removed)
            return fail(service_error("The service " + std::string(name) + " is marked for deletion",
                                      kErrorServiceMarkedForDelete));
        return fail(service_error("The service " + std::string(name) + " exists already", kErrorServiceExists));
    }
    services_[std::string(name)].config = config;
    return {};
}

Status SupervisedServiceManager::change_config(std::string_view name, const ServiceConfig& config) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    s->config = config;
    return {};
}

Status SupervisedServiceManager::set_description(std::string_view name, std::string_view description) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    s->description = description;
    return {};
}

Status SupervisedServiceManager::set_failure_actions(std::string_view name, const FailureActions& actions) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    s->actions = actions;
    return {};
}

Status SupervisedServiceManager::start(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    if (s->removed)
        return fail(service_error("The service " + std::string(name) + " is marked for deletion",
                                  kErrorServiceMarkedForDelete));
    if (s->state != ServiceState::stopped)
        return fail(service_error("The service " + std::string(name) + " runs already", kErrorServiceAlreadyRunning));
    if (s->refusal != 0)
        return fail(service_error("The service " + std::string(name) + " was refused its start", s->refusal));
    return start_locked(std::string(name), *s);
}

Status SupervisedServiceManager::start_locked(const std::string& name, Service& service) {
    // The program path is the line's first argument, by the same rules as the rest.
    auto argv_texts = process::split_command_line(service.config.command_line);
    if (argv_texts.empty())
        return fail(service_error("The service " + name + " has no command line", kErrorInvalidParameter));
    std::vector<char*> argv;
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(std::string(kSupervisorVariable) + "=")) env_texts.emplace_back(*e);
    env_texts.push_back(std::string(kSupervisorVariable) + "=" + std::to_string(kChildSocket));
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Another account than LocalSystem runs the process as that user.
    std::optional<std::pair<uid_t, gid_t>> user;
    if (!os::equal_ascii_case(service.config.account, "LocalSystem")) {
        const passwd* entry = ::getpwnam(service.config.account.c_str());
        if (entry == nullptr)
            return fail(service_error("The service account " + service.config.account + " does not exist", 1057));
        user = std::pair{entry->pw_uid, entry->pw_gid};
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(service_error("The supervisor could not make a socket pair", errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(pair[1], kChildSocket) < 0) ::_exit(127);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0))
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return fail(service_error("The supervisor could not start " + name, errno));
    }
    service.state = ServiceState::start_pending;
    service.pid = pid;
    service.socket = pair[0];
    running_pids_.push_back(pid);
    watchers_.emplace_back([this, name, pid, socket = pair[0]] { watch(name, pid, socket); });
    changed_.notify_all();
    return {};
}

void SupervisedServiceManager::watch(std::string name, int pid, int socket) {
    std::optional<std::uint32_t> stopped_code;
    for (;;) {
        char buffer[256];
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const std::string message(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        Service* s = find(name);
        if (s == nullptr || s->pid != pid) continue;
        if (!message.starts_with("ANSWER ")) s->reports.push_back(message);
        if (message == "RUNNING") {
            s->state = ServiceState::running;
        } else if (message.starts_with("STOP_PENDING ")) {
            s->state = ServiceState::stop_pending;
        } else if (message.starts_with("STOPPED ")) {
            // Reported stopped, whether or not the process has ended yet.
            stopped_code = number_after(message, 8);
            s->state = ServiceState::stopped;
        } else if (message.starts_with("ANSWER ")) {
            answers_[pid] = number_after(message, 7);
        }
        changed_.notify_all();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::unique_lock lock(mutex_);
    ::close(socket);
    std::erase(running_pids_, pid);
    Service* s = find(name);
    if (s == nullptr || s->pid != pid) {
        // Started again after its Stopped report: the newer process is watched by its own thread.
        changed_.notify_all();
        return;
    }
    {
        s->reports.push_back("EXIT " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        s->state = ServiceState::stopped;
        s->pid = 0;
        s->socket = -1;
        if (s->removed) {
            services_.erase(services_.find(name));
            s = nullptr;
        }
    }
    changed_.notify_all();
    // The failure actions: a process that ended without reporting Stopped, or with an error.
    if (s == nullptr || closing_ || (stopped_code && *stopped_code == 0)) return;
    const std::uint32_t delay = s->actions.restart_delays_ms[static_cast<std::size_t>(std::min(s->failures, 2))];
    if (delay == 0) return;
    ++s->failures;
    changed_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return closing_; });
    s = find(name);
    if (closing_ || s == nullptr || s->removed || s->state != ServiceState::stopped) return;
    if (start_locked(name, *s)) ++s->restarts;
}

Status SupervisedServiceManager::stop(std::string_view name) {
    {
        std::lock_guard lock(mutex_);
        Service* s = find(name);
        if (s == nullptr) return fail(missing(name));
        if (s->state == ServiceState::stopped)
            return fail(service_error("The service " + std::string(name) + " is not running", kErrorServiceNotActive));
        if (s->state != ServiceState::running)
            return fail(service_error("The service " + std::string(name) +
                                          " cannot take a stop while it starts or stops",
                                      kErrorServiceCannotAcceptControl));
    }
    auto answer = control(name, kControlStop);
    if (!answer) return fail(answer.error());
    if (*answer != 0) return fail(service_error("The service " + std::string(name) + " refused the stop", static_cast<int>(*answer)));
    return {};
}

Result<std::uint32_t> SupervisedServiceManager::control(std::string_view name, std::uint32_t code) {
    std::unique_lock lock(mutex_);
    Service* s = find(name);
    if (s == nullptr) return fail(missing(name));
    if (s->pid == 0 || s->socket < 0)
        return fail(service_error("The service " + std::string(name) + " is not running", kErrorServiceNotActive));
    const int pid = s->pid;
    answers_.erase(pid);
    const std::string message = "CONTROL " + std::to_string(code);
    if (::send(s->socket, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return fail(service_error("The service " + std::string(name) + " did not take the control", errno));
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.contains(pid) || !running_locked(pid); });
    const auto answer = answers_.find(pid);
    if (answer == answers_.end())
        return fail(service_error("The service " + std::string(name) + " did not answer the control",
                                  kErrorServiceRequestTimeout));
    const std::uint32_t code_answered = answer->second;
    answers_.erase(answer);
    return code_answered;
}

Status SupervisedServiceManager::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end()) return fail(missing(name));
    if (it->second.removed)
        return fail(service_error("The service " + std::string(name) + " is marked for deletion",
                                  kErrorServiceMarkedForDelete));
    if (it->second.pid != 0) it->second.removed = true;
    else services_.erase(it);
    return {};
}

bool SupervisedServiceManager::process_ended_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !running_locked(static_cast<int>(pid)); });
}

bool SupervisedServiceManager::running_locked(int pid) const {
    return std::find(running_pids_.begin(), running_pids_.end(), pid) != running_pids_.end();
}

std::vector<std::string> SupervisedServiceManager::reports(std::string_view name) {
    std::lock_guard lock(mutex_);
    return reports_locked(name);
}

std::vector<std::string> SupervisedServiceManager::reports_locked(std::string_view name) {
    Service* s = find(name);
    return s == nullptr ? std::vector<std::string>{} : s->reports;
}

int SupervisedServiceManager::restarts(std::string_view name) {
    std::lock_guard lock(mutex_);
    Service* s = find(name);
    return s == nullptr ? 0 : s->restarts;
}

void SupervisedServiceManager::refuse_start(std::string_view name, int code) {
    std::lock_guard lock(mutex_);
    if (Service* s = find(name)) s->refusal = code;
}

void SupervisedServiceManager::set_delete_flag(std::string_view name, bool flag) {
    std::lock_guard lock(mutex_);
    if (Service* s = find(name)) s->flagged = flag;
}

}  // namespace velmora::platform
