#pragma once
// Programs that management runs to their end inside a kill-on-close job:
// printer test pages and uninstallers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::manage {

// The clock a job's time limit is read from; tests pass one that runs fast.
using JobClock = std::function<std::chrono::steady_clock::time_point()>;

struct JobOutcome {
    bool completed = false;      // the program ended by itself before its time limit
    std::uint32_t exit_code = 0;  // meaningful only when completed
};

// Runs `program` with `arguments` split by the Windows rules (the path itself
// is never read out of a command line), in the clean environment, from the
// program's folder, with no standard streams. Past `timeout` everything it
// started is ended and the outcome is not completed.
Result<JobOutcome> run_in_job(const std::filesystem::path& program, const std::string& arguments,
                              std::chrono::milliseconds timeout, const JobClock& now = {});

// An uninstall entry's command: a Windows Installer product, or the program
// path its record registered together with the raw argument text.
struct MsiProduct {
    std::string code;
};
struct UninstallProgram {
    std::filesystem::path program;
    std::string arguments;
};
using UninstallCommand = std::variant<MsiProduct, UninstallProgram>;

// Whether an uninstall command's program is the Windows Installer: exactly the 11 bytes
// "msiexec.exe", ASCII letters in any case.
bool is_msiexec(std::string_view file_name) noexcept;

// The answer to an uninstaller's outcome under its time limit.
Result<json::Value> uninstaller_answer(const JobOutcome& outcome, std::chrono::seconds timeout);

Result<json::Value> print_test_page(const std::string& printer);
Result<json::Value> run_uninstaller(const UninstallCommand& command, std::chrono::seconds timeout,
                                    const JobClock& now = {});

}  // namespace velmora::manage
