#include "host/commands/runner_console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/core/fd.hpp"
#include "host/manage/console.hpp"
#include "platform/os/child_exit.hpp"

namespace velmora::commands {

void forward_output(async::Sender<std::vector<std::uint8_t>>& chunks, std::string_view text) {
    if (text.empty()) return;
    (void)chunks.send_blocking(std::vector<std::uint8_t>(text.begin(), text.end()));
}

Result<RunnerConsole> spawn_runner_command(const HelperRequest& request, unsigned code_page) {
    Shell shell{};
    if (request.shell == "powershell")
        shell = Shell::power_shell;
    else if (request.shell == "cmd")
        shell = Shell::cmd;
    else
        return fail(std::string(kRunnerShellRefused));
    auto command = manage::console_command_line(shell, request.text);
    if (!command) return fail(std::move(command.error()));

    // The person's own folder, unless it is a link that could lead anywhere.
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
        std::error_code ec;
        if (std::filesystem::symlink_status(profile, ec).type() == std::filesystem::file_type::directory)
            command->child.working_folder = profile;
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::platform("Windows could not start the console", errno));
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    command->child.standard_output = write_end.get();
    command->child.standard_error = write_end.get();
    auto started = process::Process::start(command->child);
    write_end = Fd();
    if (!started) return fail("Windows could not start the console", std::move(started.error()));

    auto [chunk_sender, chunk_receiver] = async::channel<std::vector<std::uint8_t>>(kRunnerChunkQueue);
    auto [exit_sender, exit_receiver] = async::channel<std::int32_t>(1);
    std::thread([pipe = std::move(read_end), sender = std::move(chunk_sender), code_page]() mutable {
        manage::pump_console_output(std::move(pipe), code_page,
                                    [&sender](std::string_view text) { forward_output(sender, text); });
    }).detach();
    std::thread(os::wait_child_exit, std::move(*started), std::move(exit_sender)).detach();
    return RunnerConsole{std::move(chunk_receiver), std::move(exit_receiver)};
}

}  // namespace velmora::commands
