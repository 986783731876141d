#include "host/manage/console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "engine/tools/clean_environment.hpp"
#include "platform/os/account.hpp"
#include "platform/os/job.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/registry/store.hpp"

namespace velmora::manage {
namespace {

constexpr std::size_t kReadPiece = 8192;
constexpr auto kSupervisorPoll = std::chrono::milliseconds(100);
constexpr auto kResultPoll = std::chrono::milliseconds(200);

class JobOwner final : public ConsoleJob {
public:
    explicit JobOwner(os::JobHandle job) : job_(std::move(job)) {}
    Status terminate() override { return job_->terminate(1); }
    const os::JobHandle& job() const noexcept { return job_; }

private:
    os::JobHandle job_;
};

Result<std::pair<Fd, Fd>> pipe_pair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("Could not make a pipe for the console");
    return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// The body of "tarnis-console": watches the process to its end or deadline, ends the job,
// joins the readers and publishes the outcome.
void wait_console_process(process::Process process, std::shared_ptr<JobOwner> job,
                          std::shared_ptr<std::vector<std::thread>> readers, std::shared_ptr<ConsoleOutput> output,
                          std::chrono::seconds timeout) {
    ::pthread_setname_np(::pthread_self(), "tarnis-console");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    std::optional<std::int32_t> exit_code;
    while (true) {
        auto ended = process.try_wait();
        if (!ended) break;
        if (*ended) {
            std::uint32_t code = **ended;
            // Killed by the job's termination: the code the termination gave.
            if (code == 0x80000000u + SIGKILL && job->job()->termination_code()) code = *job->job()->termination_code();
            exit_code = static_cast<std::int32_t>(code);
            break;
        }
        if (!timed_out && std::chrono::steady_clock::now() >= deadline) {
            (void)job->terminate();
            timed_out = true;
        }
        std::this_thread::sleep_for(kSupervisorPoll);
    }
    // Whatever the command left running ends too, so both pipes reach their end.
    (void)job->terminate();
    for (std::thread& reader : *readers) reader.join();
    // Let go of the job before the run is seen to be finished: whoever then drops the run drops
    // the job's last hold and removes its cgroup, even a process that exits straight after.
    job.reset();
    std::lock_guard lock(output->lock);
    output->timed_out = timed_out;
    output->exit_code = exit_code;
    output->finished = true;
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) (void)utf8::next(text, at);
    return n;
}

}  // namespace

Result<ConsoleCommand> console_command_line(Shell shell, std::string_view text) {
    const std::filesystem::path system = paths::system_folder();
    ConsoleCommand out;
    if (shell == Shell::power_shell) {
        out.child.program = system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
        out.child.arguments = {"-NoLogo", "-NoProfile",  "-NonInteractive", "-InputFormat", "None",
                               "-OutputFormat", "Text", "-Command",       std::string(text)};
        for (const std::string& a : out.child.arguments) {
            if (!out.command_line.empty()) out.command_line += ' ';
            out.command_line += process::quote_argument(a);
        }
    } else {
        if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
            return fail("A Command Prompt command is one line");
        }
        out.child.program = system / "cmd.exe";
        out.command_line = "/d /s /c \"" + std::string(text) + "\"";
        // What /s gives the command processor: the text between the outer quotes, unchanged.
        out.child.arguments = {"/d", "/s", "/c", std::string(text)};
    }
    out.child.working_folder = system;
    tools::clean_environment(out.child);
    return out;
}

void pump_console_output(Fd pipe, unsigned code_page, const std::function<void(std::string_view)>& receive) {
    OutputDecoder decoder(code_page);
    char buffer[kReadPiece];
    while (true) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        receive(decode_console_output(decoder, std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    receive(finish_console_output(decoder));
}

void pump_console_output(Fd pipe, ConsoleOutput& output, unsigned code_page) {
    pump_console_output(std::move(pipe), code_page,
                        [&output](std::string_view piece) { append_console_output(output, piece); });
}

Result<StartedConsole> start_console(Shell shell, std::string_view text, std::chrono::seconds timeout,
                                     const ConsoleSettings& settings) {
    auto command = console_command_line(shell, text);
    if (!command) return fail(std::move(command.error()));
    if (characters(text) > kAuditedCommandCharacters) {
        if (Status s = audit::report_event(settings.event_log, "Velmora console command run as SYSTEM: " +
                                                                   std::string(text));
            !s) {
            return fail(std::move(s.error()));
        }
    }
    auto made = os::create_kill_on_close_job();
    if (!made) return fail(std::move(made.error()));
    auto job = std::make_shared<JobOwner>(std::move(*made));

    auto out_pipe = pipe_pair();
    if (!out_pipe) return fail(std::move(out_pipe.error()));
    auto err_pipe = pipe_pair();
    if (!err_pipe) return fail(std::move(err_pipe.error()));
    command->child.standard_output = out_pipe->second.get();
    command->child.standard_error = err_pipe->second.get();
    auto started = process::Process::start(command->child, /*suspended=*/true);
    out_pipe->second = Fd();
    err_pipe->second = Fd();
    if (!started) return fail("Windows could not start the console", std::move(started.error()));
    if (Status s = os::assign_to_job(job->job(), started->pid()); !s) {
        started->kill();
        (void)started->wait();
        return fail(std::move(s.error()));
    }
    if (Status s = started->resume(); !s) return fail("Windows could not start the console", std::move(s.error()));

    auto output = std::make_shared<ConsoleOutput>();
    // Shared with the supervisor, so that the readers are still ours to join should it not start.
    auto readers = std::make_shared<std::vector<std::thread>>();
    const unsigned page = settings.oem_code_page;
    try {
        readers->emplace_back([pipe = std::move(out_pipe->first), output, page]() mutable {
            pump_console_output(std::move(pipe), *output, page);
        });
        readers->emplace_back([pipe = std::move(err_pipe->first), output, page]() mutable {
            pump_console_output(std::move(pipe), *output, page);
        });
        std::thread(wait_console_process, std::move(*started), job, readers, output, timeout).detach();
    } catch (const std::system_error& e) {
        // Ending the job closes the pipes, so readers already started come to their end.
        (void)job->terminate();
        for (std::thread& reader : *readers)
            if (reader.joinable()) reader.join();
        return fail(Error::platform("The console's threads could not be started", e.code().value()));
    }
    return StartedConsole{std::move(output), std::move(job)};
}

Result<json::Value> command_start(ManageState& state, Shell shell, std::string_view text, std::uint32_t timeout,
                                  const ConsoleSettings& settings) {
    std::lock_guard runs_lock(state.console.lock);
    auto& runs = state.console.runs;
    std::size_t running = 0;
    for (const auto& [id, run] : runs) {
        std::lock_guard lock(run.output->lock);
        if (!run.output->finished) ++running;
    }
    if (running >= kRunningConsoleLimit) {
        return fail(std::to_string(kRunningConsoleLimit) + " commands are already running; wait or cancel one");
    }
    while (runs.size() >= kKeptConsoleRuns) {
        auto finished = runs.end();
        for (auto it = runs.begin(); it != runs.end(); ++it) {
            std::lock_guard lock(it->second.output->lock);
            if (it->second.output->finished) {
                finished = it;
                break;
            }
        }
        if (finished == runs.end()) break;
        (void)finished->second.job->terminate();
        runs.erase(finished);
    }
    auto started = start_console(shell, text, std::chrono::seconds(timeout), settings);
    if (!started) return fail(std::move(started.error()));
    const std::uint32_t id = ++state.console.last_id;
    if (auto older = runs.find(id); older != runs.end()) {
        (void)older->second.job->terminate();
        runs.erase(older);
    }
    runs.emplace(id, ConsoleRun{std::move(started->output), std::move(started->job), std::chrono::steady_clock::now()});
    return json::object({{"runId", std::to_string(id)}});
}

Result<ConsoleRun> find_console_run(ManageState& state, std::string_view run_id) {
    auto id = parse_run_id(run_id);
    if (!id) return fail(std::move(id.error()));
    std::lock_guard lock(state.console.lock);
    const auto it = state.console.runs.find(*id);
    if (it == state.console.runs.end()) return fail("Unknown command run");
    return it->second;
}

Result<json::Value> command_output(ManageState& state, std::string_view run_id, std::uint32_t offset) {
    auto run = find_console_run(state, run_id);
    if (!run) return fail(std::move(run.error()));
    run->job.reset();
    std::lock_guard lock(run->output->lock);
    const ConsoleOutput& out = *run->output;
    OutputChunk chunk = output_chunk(out, offset);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               run->started);
    return json::object({{"cancelled", out.cancelled},
                         {"done", out.finished},
                         {"elapsedMs", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))},
                         {"exitCode", out.exit_code ? json::Value(*out.exit_code) : json::Value()},
                         {"more", chunk.next < out.text.size()},
                         {"next", chunk.next},
                         {"text", std::move(chunk.text)},
                         {"timedOut", out.timed_out},
                         {"truncated", out.truncated}});
}

Result<json::Value> command_cancel(ManageState& state, std::string_view run_id) {
    auto run = find_console_run(state, run_id);
    if (!run) return fail(std::move(run.error()));
    bool stop = false;
    {
        std::lock_guard lock(run->output->lock);
        if (!run->output->finished) {
            run->output->cancelled = true;
            stop = true;
        }
    }
    if (stop) (void)run->job->terminate();
    return json::object({{"cancelled", true}});
}

Result<ConsoleResult> run_console_command(Shell shell, std::string_view text, std::uint32_t timeout,
                                          const ConsoleSettings& settings) {
    if (Status s = os::require_local_system(); !s) return fail(std::move(s.error()));
    if (timeout < 1 || timeout > 600) return fail("Invalid timeout");
    auto started = start_console(shell, text, std::chrono::seconds(timeout), settings);
    if (!started) return fail(std::move(started.error()));
    while (true) {
        {
            std::lock_guard lock(started->output->lock);
            const ConsoleOutput& out = *started->output;
            if (out.finished) return ConsoleResult{out.text, out.exit_code, out.timed_out, out.truncated};
        }
        std::this_thread::sleep_for(kResultPoll);
    }
}

unsigned oem_code_page() {
    const registry::Store store;
    const registry::RegistryMachineSettings settings(store);
    const auto text = settings.read_text("SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "OEMCP", 64);
    unsigned page = 0;
    if (!text || text->empty() || text->size() > 5) return kDefaultOemCodePage;
    for (const char16_t c : *text) {
        if (c < u'0' || c > u'9') return kDefaultOemCodePage;
        page = page * 10 + static_cast<unsigned>(c - u'0');
    }
    return page == 0 ? kDefaultOemCodePage : page;
}

}  // namespace velmora::manage
