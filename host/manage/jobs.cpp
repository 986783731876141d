#include "host/manage/jobs.hpp"

#include <thread>

#include "engine/paths/paths.hpp"
#include "engine/process/child.hpp"
#include "engine/tools/clean_environment.hpp"
#include "host/system/msi_exit_codes.hpp"
#include "platform/os/job.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::manage {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Code points of UTF-8 text; bytes that are not UTF-8 pass as themselves.
bool has_control_or_quote(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b < 32 || b == 127) return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (is_control(n)) return true;
        }
    }
    return false;
}

}  // namespace

Result<JobOutcome> run_in_job(const std::filesystem::path& program, const std::string& arguments,
                              std::chrono::milliseconds timeout, const JobClock& now) {
    const JobClock clock = now ? now : JobClock([] { return std::chrono::steady_clock::now(); });
    auto job = os::create_kill_on_close_job();
    if (!job) return std::unexpected(std::move(job.error()));
    if (!program.has_parent_path() || program.parent_path() == program) return fail("Invalid program path");

    process::Child child;
    child.program = program;
    child.arguments = process::split_command_line(arguments);
    tools::clean_environment(child);
    child.working_folder = program.parent_path();
    auto started = process::Process::start(child, /*suspended=*/true);
    if (!started) return fail("Windows could not start " + program.string(), std::move(started.error()));
    process::Process& proc = *started;
    if (Status s = os::assign_to_job(*job, proc.pid()); !s) {
        proc.kill();
        (void)proc.wait();
        return std::unexpected(std::move(s.error()));
    }
    if (Status s = proc.resume(); !s) return fail("Windows could not start " + program.string(), std::move(s.error()));

    const auto deadline = clock() + timeout;
    while (true) {
        auto ended = proc.try_wait();
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) return JobOutcome{true, **ended};
        if (clock() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    if (Status s = (*job)->terminate(1); !s) return std::unexpected(std::move(s.error()));
    if (auto code = proc.wait(); !code) return std::unexpected(std::move(code.error()));
    return JobOutcome{false, 0};
}

bool is_msiexec(std::string_view file_name) noexcept { return os::equal_ascii_case(file_name, "msiexec.exe"); }

Result<json::Value> print_test_page(const std::string& printer) {
    if (has_control_or_quote(printer)) return fail("Invalid printer name");
    auto outcome = run_in_job(paths::system_folder() / "rundll32.exe",
                              "printui.dll,PrintUIEntry /k /q /n \"" + printer + "\"", std::chrono::seconds(60));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!outcome->completed) return fail("Windows did not send the test page within a minute");
    if (outcome->exit_code != 0) {
        return fail("Windows could not print a test page (exit " + std::to_string(outcome->exit_code) + ")");
    }
    return json::object({{"printer", printer}});
}

Result<json::Value> run_uninstaller(const UninstallCommand& command, std::chrono::seconds timeout,
                                    const JobClock& now) {
    std::filesystem::path program;
    std::string arguments;
    const auto* msi = std::get_if<MsiProduct>(&command);
    if (msi != nullptr) {
        program = paths::system_folder() / "msiexec.exe";
        arguments = "/x " + msi->code + " /qn /norestart";
    } else {
        const auto& run = std::get<UninstallProgram>(command);
        program = run.program;
        arguments = run.arguments;
    }
    auto outcome = run_in_job(program, arguments, timeout, now);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // msiexec's codes do not fit an exit status; it leaves with their low byte.
    if (msi != nullptr && outcome->completed) outcome->exit_code = system_folder::msi_exit_code(outcome->exit_code);
    return uninstaller_answer(*outcome, timeout);
}

Result<json::Value> uninstaller_answer(const JobOutcome& outcome, std::chrono::seconds timeout) {
    if (!outcome.completed) {
        const auto minutes = (timeout.count() + 59) / 60;
        return fail("The uninstaller did not finish within " + std::to_string(minutes) +
                    " minutes (it may be waiting for input nobody can see) and was stopped");
    }
    const std::uint32_t code = outcome.exit_code;
    return json::object({{"exitCode", static_cast<std::int32_t>(code)},
                         {"success", code == 0 || code == 1605 || code == 1641 || code == 3010},
                         {"restartRequired", code == 3010 || code == 1641}});
}

}  // namespace velmora::manage
