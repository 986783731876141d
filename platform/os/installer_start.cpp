#include "platform/os/installer_start.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"
#include "platform/state_files/file_security.hpp"

extern char** environ;

namespace velmora::os {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOtherFiles = "The installer's folder holds other files; the update was not started";
#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0;
#endif
// pkexec's own exits: the prompt dismissed, and polkit's refusal.
constexpr std::uint32_t kPromptDismissed = 126;
constexpr std::uint32_t kNotAuthorised = 127;

// Whether `folder` holds exactly one entry, a file or folder (not a link) named `name`.
Result<bool> holds_the_installer_alone(const fs::path& folder, const fs::path& name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::platform("Cannot list " + folder.string() + ": " + ec.message(), ec.value()));
    int entries = 0;
    bool found = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        ++entries;
        const fs::file_status st = it->symlink_status(ec);
        if (it->path().filename().native() == name.native() &&
            (st.type() == fs::file_type::regular || st.type() == fs::file_type::directory)) {
            found = true;
        }
    }
    if (ec) return fail(Error::platform("Cannot list " + folder.string() + ": " + ec.message(), ec.value()));
    return entries == 1 && found;
}

process::Child child_of(const fs::path& program, std::vector<std::string> arguments) {
    process::Child child;
    child.program = program;
    child.arguments = std::move(arguments);
    // The calling account's own session: display, runtime folder, session bus.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) child.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return child;
}

// The program itself when already elevated, else pkexec with the program first.
process::Child elevated_child(const fs::path& program, std::vector<std::string> arguments, const Elevation& how) {
    if (how.already_elevated) return child_of(program, std::move(arguments));
    arguments.insert(arguments.begin(), program.string());
    return child_of(how.helper, std::move(arguments));
}

// The held file's bytes in a sealed file in memory that can be run, and hashed again from there:
// a copy that no descriptor anywhere can change, so what was hashed is what runs.
Result<Fd> sealed_copy(int held, const crypto::Sha256Digest& digest) {
    constexpr const char* kName = "Velmora-Host-Setup";
    Fd copy(::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec));
    // A kernel before 6.3 knows no MFD_EXEC; its memory files can always be run.
    if (!copy && errno == EINVAL && kMemfdExec != 0) copy = Fd(::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) return fail_errno("Cannot hold the setup program");
    std::vector<std::uint8_t> piece(1 << 16);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(held, piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Cannot read the setup program");
        if (n == 0) break;
        for (ssize_t put = 0; put < n;) {
            const ssize_t w = ::write(copy.get(), piece.data() + put, static_cast<std::size_t>(n - put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail_errno("Cannot hold the setup program");
            put += w;
        }
        at += n;
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail_errno("Cannot seal the setup program");
    crypto::Sha256 hash;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(copy.get(), piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Cannot read the setup program");
        if (n == 0) break;
        hash.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    if (hash.finish() != digest) return fail("The staged setup program changed after its check");
    return copy;
}

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

Elevation Elevation::of_this_process() {
    Elevation e;
    e.already_elevated = ::geteuid() == 0;
    return e;
}

Status protect_installer_folder(const fs::path& installer) {
    const fs::path folder = installer.parent_path();
    if (folder.empty()) return fail("Installer has no staging folder");
    const fs::path name = installer.filename();
    if (name.empty() || name == "." || name == "..") return fail("Installer has no file name");
    // The contents first: a folder that holds anything else is not ours to change.
    auto alone = holds_the_installer_alone(folder, name);
    if (!alone) return fail(std::move(alone.error()));
    if (!*alone) return fail(std::string(kOtherFiles));
    const bool root = ::geteuid() == 0;
    const platform::TakeOver how{root, static_cast<mode_t>(root ? 0755 : 0555),
                                 static_cast<mode_t>(root ? 0755 : 0555)};
    if (auto r = platform::restrict_entry(folder, how); !r) {
        const int code = r.error().code().value_or(0);
        return fail("Could not protect the installer's folder (WIN32_ERROR(" + std::to_string(code) + "))",
                    std::move(r.error()));
    }
    // Nobody else can add to it now; what came in before it was protected is still refused.
    alone = holds_the_installer_alone(folder, name);
    if (!alone) return fail(std::move(alone.error()));
    if (!*alone) return fail(std::string(kOtherFiles));
    if (auto r = platform::restrict_entry(installer, how); !r) {
        const int code = r.error().code().value_or(0);
        return fail("Could not protect the installer's folder (WIN32_ERROR(" + std::to_string(code) + "))",
                    std::move(r.error()));
    }
    return {};
}

Status run_installer_elevated(const StagedInstaller& installer, const Elevation& elevation) {
    if (auto s = protect_installer_folder(installer.path); !s) return s;
    constexpr std::string_view kNotStarted = "Host setup was cancelled or could not start";
    auto sealed = sealed_copy(installer.held, installer.digest);
    if (!sealed) return fail(std::string(kNotStarted), std::move(sealed.error()));
    // The elevated side opens this process's descriptor, not a name anyone else can change.
    const fs::path program = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed->get());
    auto started = process::Process::start(elevated_child(program, {}, elevation));
    if (!started) return fail(std::string(kNotStarted), std::move(started.error()));
    const std::string helper_name = elevation.helper.filename().string().substr(0, 15);
    bool let_run = elevation.already_elevated;
    std::uint32_t code = 0;
    for (;;) {
        // The name first: a process that ended keeps the name it had until it is reaped.
        if (!let_run && process_name(started->pid()) != helper_name) let_run = true;
        auto ended = started->try_wait();
        if (!ended) return fail("Unable to wait for Host setup", std::move(ended.error()));
        if (*ended) {
            code = **ended;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!let_run && (code == kPromptDismissed || code == kNotAuthorised)) {
        return fail(std::string(kNotStarted),
                    Error(code == kPromptDismissed ? "The administrator prompt was dismissed"
                                                   : "The administrator prompt refused the start"));
    }
    if (code != 0) return fail("Host setup did not complete (exit " + std::to_string(code) + ")");
    return {};
}

Status start_installer(const fs::path& installer, std::string_view arguments) {
    if (auto s = protect_installer_folder(installer); !s) return s;
    auto started = process::start_detached(child_of(installer, process::split_command_line(arguments)));
    if (!started) return fail("The update was cancelled or could not start", std::move(started.error()));
    return {};
}

process::Child installer_child(const fs::path& installer, std::vector<std::string> arguments,
                               const std::vector<std::pair<std::string, std::string>>& environment) {
    process::Child child = child_of(installer, std::move(arguments));
    for (const auto& [name, value] : environment) {
        std::erase_if(child.environment, [&name](const auto& entry) { return entry.first == name; });
        child.environment.emplace_back(name, value);
    }
    return child;
}

Result<std::uint32_t> start_installer_process(const fs::path& installer, std::vector<std::string> arguments,
                                              const std::vector<std::pair<std::string, std::string>>& environment) {
    auto started = process::start_detached(installer_child(installer, std::move(arguments), environment));
    if (!started) return fail(std::move(started.error()));
    return started->pid;
}

Status start_elevated(const fs::path& program, std::string_view arguments, const Elevation& elevation) {
    constexpr std::string_view kCancelled = "Opening as administrator was cancelled";
    const std::string watch = elevation.already_elevated ? std::string() : elevation.helper.filename().string();
    auto started = process::start_detached(elevated_child(program, process::split_command_line(arguments), elevation),
                                           watch);
    if (!started) return fail(std::string(kCancelled), std::move(started.error()));
    if (started->launcher_exit) {
        return fail(std::string(kCancelled),
                    Error("The administrator prompt ended with exit " + std::to_string(*started->launcher_exit)));
    }
    return {};
}

}  // namespace velmora::os
