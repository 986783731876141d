#include "host/commands/console_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "engine/core/fd.hpp"
#include "engine/core/stable_sort.hpp"
#include "engine/core/thread.hpp"
#include "host/manage/console.hpp"

namespace velmora::commands {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void sort_environment(std::vector<std::pair<std::string, std::string>>& environment) {
    stable_sort_by(environment, [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(upper(x)) <
                                                       static_cast<unsigned char>(upper(y));
                                            });
    });
}

Status ConsoleProcess::resume() {
    if (!process.resume()) return fail(std::string(kResumeProcessFailed));
    return {};
}

void ConsoleProcess::end_job() noexcept {
    if (job) (void)job->terminate(1);
}

Result<ConsoleProcess> spawn_console_command(Shell shell, std::string_view text, std::shared_ptr<RunOutput> output,
                                             unsigned code_page, const std::filesystem::path& job_parent) {
    auto command = manage::console_command_line(shell, text);
    if (!command) return fail(std::move(command.error()));
    sort_environment(command->child.environment);

    auto job = job_parent.empty() ? os::create_kill_on_close_job() : os::create_kill_on_close_job_in(job_parent);
    if (!job) return fail(std::move(job.error()));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("Cannot create the console's pipe");
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    // Standard input stays the null device; nothing else of this process reaches the child.
    command->child.standard_output = write_end.get();
    command->child.standard_error = write_end.get();
    auto started = process::Process::start(command->child, /*suspended=*/true);
    // Closed here so the pipe ends once the console and all that inherited it have ended.
    write_end = Fd();
    if (!started) return fail(std::move(started.error()));
    if (Status s = os::assign_to_job(*job, started->pid()); !s) {
        started->kill();
        return fail(std::move(s.error()));
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    Status reading = spawn_named_thread("tarnis-command-output", [pipe = std::move(read_end), output, done,
                                                                  code_page]() mutable {
        manage::pump_console_output(std::move(pipe), code_page, [&output](std::string_view piece) {
            append_run_output(*output, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        });
        done->store(true);
    });
    // Without its reader the console never runs: the job goes with this frame and ends it.
    if (!reading) return fail(std::move(reading.error()));
    return ConsoleProcess{std::move(*job), std::move(done), std::move(*started)};
}

}  // namespace velmora::commands
