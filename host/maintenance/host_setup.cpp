#include "host/maintenance/host_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "host/maintenance/placement.hpp"
#include "host/relocation/services.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "host/state/storage.hpp"
#include "platform/os/account.hpp"
#include "platform/os/installer_folder.hpp"
#include "platform/os/installer_start.hpp"
#include "platform/os/process.hpp"

namespace velmora::maintenance {
namespace fs = std::filesystem;
namespace {

using Phase = relocation::RelocationPhase;

// A pid file holds at most ten digits; anything much longer is not one.
constexpr std::size_t kMaxPidFileBytes = 4096;

std::mutex& held_mutex() {
    static std::mutex m;
    return m;
}
std::multiset<std::string>& held_paths() {
    static std::multiset<std::string> paths;
    return paths;
}

void remove_tree(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void write_pid_file(const fs::path& scratch, pid_t pid) {
    Fd fd(::open((scratch / kSetupPidFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    const std::string text = std::to_string(pid);
    [[maybe_unused]] const ssize_t n = ::write(fd.get(), text.data(), text.size());
}

Result<SetupHold> hold_program(const fs::path& program) {
    Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(std::string(kSetupNotHeld), Error::platform(std::strerror(errno), errno));
    return SetupHold(std::move(fd), program);
}

}  // namespace

SetupHold::SetupHold(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

SetupHold::SetupHold(SetupHold&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), outliving_(std::exchange(other.outliving_, false)) {}

SetupHold& SetupHold::operator=(SetupHold&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        outliving_ = std::exchange(other.outliving_, false);
    }
    return *this;
}

SetupHold::~SetupHold() { release(); }

void SetupHold::outlive_run() {
    if (outliving_ || !fd_) return;
    std::lock_guard lock(held_mutex());
    held_paths().insert(path_.string());
    outliving_ = true;
}

void SetupHold::release() noexcept {
    if (outliving_) {
        std::lock_guard lock(held_mutex());
        if (auto it = held_paths().find(path_.string()); it != held_paths().end()) held_paths().erase(it);
        outliving_ = false;
    }
    fd_ = Fd();
}

bool held_by_waiter(const fs::path& path) {
    std::lock_guard lock(held_mutex());
    return held_paths().contains(path.string());
}

std::optional<std::uint32_t> parse_setup_pid(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_setup_pid_file(const fs::path& path) {
    // Not blocking: a pipe planted under the name must not hold up the clean-up.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPidFileBytes))
        return std::nullopt;
    // One byte more than the limit shows a file that grew since.
    char text[kMaxPidFileBytes + 1];
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), text, sizeof text);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<std::size_t>(got) > kMaxPidFileBytes) return std::nullopt;
    return parse_setup_pid(std::string_view(text, static_cast<std::size_t>(got)));
}

std::string exit_status_text(std::uint32_t code) {
    if (static_cast<std::int32_t>(code) >= 0) return "exit code: " + std::to_string(code);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t v = code; v != 0; v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xF]);
    return "exit code: 0x" + hex;
}

void remove_stale_scratch_folders(const fs::path& folder, std::uint32_t own_pid) {
    const std::string own_prefix = std::string(os::kInstallerFolderPrefix) + std::to_string(own_pid) + "-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        if (!name.starts_with(os::kInstallerFolderPrefix) || name.starts_with(own_prefix)) continue;
        std::error_code type_ec;
        if (fs::symlink_status(entry, type_ec).type() != fs::file_type::directory) continue;
        if (!state::verify_storage_security(entry, true, false)) continue;
        const auto pid = read_setup_pid_file(entry / kSetupPidFile);
        if (!pid || !os::ProcessWatch(*pid, std::nullopt).ended()) continue;
        remove_tree(entry);
    }
}

process::Child host_setup_command(const fs::path& program, const fs::path& scratch, int held) {
    process::Child child = os::installer_child(program, {"/S", "/NS", "/MOVEFROMMAINTENANCE"},
                                               {{"TEMP", scratch.string()}, {"TMP", scratch.string()}});
    if (held >= 0) {
        // The held descriptor becomes the child's descriptor 3, and the program runs through it.
        child.kept_descriptors = {held};
        child.program = "/proc/self/fd/3";
    }
    child.standard_input = STDIN_FILENO;
    child.standard_output = STDOUT_FILENO;
    child.standard_error = STDERR_FILENO;
    return child;
}

Status run_staged_host_setup(const HostSetup& setup, const fs::path& program) {
    auto held = hold_program(program);
    if (!held) return fail(std::move(held.error()));
    SetupHold hold = std::move(*held);
    if (auto checked = state::verify_storage_security(program, false, false); !checked) return checked;
    auto bytes = read_open_program(hold.descriptor(), program);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto signed_ok = signature::verify_signed_program_of(*bytes, program, "Velmora Host", setup.publisher);
        !signed_ok)
        return signed_ok;
    bytes->clear();
    bytes->shrink_to_fit();

    auto private_folder = state::installer_private_folder(setup.machine.state);
    if (!private_folder) return fail(std::move(private_folder.error()));
    remove_stale_scratch_folders(*private_folder, static_cast<std::uint32_t>(::getpid()));
    auto scratch = os::create_installer_folder(*private_folder);
    if (!scratch) return fail(std::move(scratch.error()));

    auto started = process::Process::start(host_setup_command(program, *scratch, hold.descriptor()));
    if (!started) {
        remove_tree(*scratch);
        return fail(std::string(kSetupDidNotStart), std::move(started.error()));
    }
    write_pid_file(*scratch, started->pid());
    return watch_host_setup(setup, SetupRun{std::move(*started), std::move(hold), std::move(*scratch)});
}

Status watch_host_setup(const HostSetup& setup, SetupRun run) {
    const installer::ServiceControl& control = setup.machine.control;
    const auto deadline = control.clock.steady_now() + kSetupWatchLimit;
    std::optional<Error> unwatchable;
    for (;;) {
        auto ended = run.process.try_wait();
        if (!ended) {
            unwatchable = std::move(ended.error());
            break;
        }
        if (*ended) {
            const std::uint32_t code = **ended;
            remove_tree(run.scratch);
            run.hold.release();
            if (code == 0) return {};
            return fail("The Host setup program failed (" + exit_status_text(code) + ")");
        }
        if (control.clock.steady_now() >= deadline) break;
        control.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kSetupWatchPoll));
    }
    // Never killed: the waiter keeps the program held and its folder until it ends.
    run.hold.outlive_run();
    audit::EventLog& log = setup.machine.log;
    std::thread([run = std::move(run), &log]() mutable { wait_for_host_setup(std::move(run), log); }).detach();
    if (unwatchable) return fail(std::string(kSetupUnwatchable), std::move(*unwatchable));
    return fail(std::string(kSetupDidNotFinish));
}

void wait_for_host_setup(SetupRun run, audit::EventLog& log) {
    bool told = false;
    for (;;) {
        auto ended = run.process.wait();
        if (ended) break;
        if (!told) {
            told = true;
            (void)audit::report_event(log, "Host setup could not be waited for (" + state::error_text(ended.error()) +
                                               "); its lock and scratch folder stay held until it is");
        }
        std::this_thread::sleep_for(kSetupWaiterRetry);
    }
    remove_tree(run.scratch);
    run.hold.release();
}

Result<bool> finish_host_move(const HostSetup& setup, const fs::path& program, std::string_view nonce,
                              const Status& first) {
    relocation::Machine& m = setup.machine;
    auto lock = relocation::acquire_lock(kMoveFinishLockLimit, m.lock);
    if (!lock) return fail(std::move(lock.error()));
    if (!*lock) return fail(std::string(kSetupStillMoving));

    // A program a waiter still holds is in use: it stays, as the file would on Windows.
    // Its detached signature goes with it, the program last, so that the folder is then empty.
    if (!held_by_waiter(program)) {
        state::remove_file_and_empty_dir(signature::signature_path(program));
        state::remove_file_and_empty_dir(program);
    }

    auto read = relocation::read_journal(m);
    if (!read) return fail(std::move(read.error()));
    const std::optional<relocation::Relocation>& journal = *read;
    // Only a journal of this run speaks for it; one left by an earlier run says nothing of it.
    const bool ours = journal && journal->nonce == nonce;
    if (ours && (journal->phase == Phase::Committed || journal->phase == Phase::Finished))
        return installer::maintenance_service_gone(m.control, setup.names);

    const std::string outcome = first ? std::string(kSetupFinishedWithoutMove) : state::error_text(first.error());
    // A move part of the way through is the setup program's or the recovery's to settle, whoever
    // started it; an earlier run's finished move is over and says nothing of this run.
    const bool earlier_and_over = journal && !ours && journal->phase == Phase::Finished;
    if (journal && journal->phase != Phase::RolledBack && !earlier_and_over)
        return fail(std::string(kMoveInterrupted) + outcome);

    if (auto system = os::require_local_system(); !system) return fail(std::move(system.error()));
    auto storage = state::open_host_storage_for_service(m.state);
    if (!storage) return fail(std::move(storage.error()));
    (void)state::remove_state_file(*storage, state::kUpdateHoldFile);
    if (!(ours && journal->version == m.version)) {
        const relocation::Relocation rolled_back{Phase::RolledBack, m.version, std::string(nonce), true, true, outcome,
                                                 std::nullopt, 0};
        if (auto written = state::write_relocation_journal(*storage, rolled_back); !written)
            return fail(std::move(written.error()));
    }
    (void)relocation::remove_unused_new_install(m);

    const std::string host(setup.names.host_service);
    auto registered = relocation::open_named_host(m.control, setup.names);
    if (!registered) return fail(std::move(registered.error()));
    if (!*registered)
        return fail(platform::service_error("The service " + host + " does not exist",
                                            platform::kErrorServiceDoesNotExist));
    auto status = m.control.services.query_status(host);
    if (!status) return fail(std::move(status.error()));
    if (status->state == platform::ServiceState::stopped) {
        if (auto started = m.control.services.start(host); !started) return fail(std::move(started.error()));
    }
    return fail(std::string(kStaysUnderEarlierNames) + outcome);
}

Result<bool> move_host_with_setup(const HostSetup& setup, const fs::path& program, std::string_view nonce) {
    const Status first = run_staged_host_setup(setup, program);
    return finish_host_move(setup, program, nonce, first);
}

}  // namespace velmora::maintenance
