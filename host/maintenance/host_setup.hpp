#pragma once
// The move of an installation under the former names to the current names by the staged Host
// setup program: the program is held open, checked again through that descriptor and run from
// it with a private scratch folder, watched for twenty minutes, and then the relocation journal,
// read under the relocation lock, tells what happened. Everything here blocks its thread; the
// Maintenance service runs it on its blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"
#include "engine/signature/publisher.hpp"
#include "host/relocation/steps.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kSetupPidFile = "Velmora-setup.pid";
inline constexpr std::chrono::seconds kSetupWatchLimit{1200};
inline constexpr std::chrono::seconds kSetupWatchPoll{1};
inline constexpr std::chrono::seconds kSetupWaiterRetry{5};
inline constexpr std::chrono::seconds kMoveFinishLockLimit{3600};

inline constexpr std::string_view kSetupNotHeld = "The staged Host setup program could not be held";
inline constexpr std::string_view kSetupDidNotStart = "The Host setup program could not start";
inline constexpr std::string_view kSetupDidNotFinish = "The Host setup program did not finish";
inline constexpr std::string_view kSetupUnwatchable = "The Host setup program could not be watched; it is left to finish";
inline constexpr std::string_view kSetupStillMoving =
    "The Host setup is still moving the Host; left to it and to recovery";
inline constexpr std::string_view kSetupFinishedWithoutMove = "The Host setup finished without moving the Host";
inline constexpr std::string_view kMoveInterrupted = "The move to the Velmora names was interrupted: ";
inline constexpr std::string_view kStaysUnderEarlierNames = "The Host stays under its earlier names for now: ";

// What the move stands on: the relocation machine (its service control's clock and sleep pace
// the watch, its lock place the finish, its log the background waiter; its version is this
// program's), the names in effect and the publisher the staged program must be signed by.
struct HostSetup {
    relocation::Machine& machine;
    os::InstallNames names = os::install_names();
    signature::PublisherCheck publisher;
};

// The staged program, open for reading: it is run from this descriptor, so what runs is what was
// checked. While a background waiter owns it, the finish leaves the file in place.
class SetupHold {
public:
    SetupHold() = default;
    SetupHold(Fd fd, std::filesystem::path path);
    SetupHold(SetupHold&& other) noexcept;
    SetupHold& operator=(SetupHold&& other) noexcept;
    ~SetupHold();

    int descriptor() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    // Marks the file as held by a waiter that outlives the run, until this hold is released.
    void outlive_run();
    void release() noexcept;

private:
    Fd fd_;
    std::filesystem::path path_;
    bool outliving_ = false;
};

// Whether a background waiter still holds the staged program at `path`.
bool held_by_waiter(const std::filesystem::path& path);

// The text of a pid file: an unsigned 32-bit decimal number, a leading "+" allowed, surrounded by
// white space; none for anything else.
std::optional<std::uint32_t> parse_setup_pid(std::string_view text);
// The pid file at `path` read as above (never through a link, at most 4096 bytes); none when it
// cannot be read or holds anything else.
std::optional<std::uint32_t> read_setup_pid_file(const std::filesystem::path& path);
// "exit code: " and the code, in decimal unless it is negative as a signed 32-bit number, then
// in lower-case hexadecimal after "0x".
std::string exit_status_text(std::uint32_t code);

// Deletes the scratch folders of earlier service processes in `folder` whose setup program has
// ended; anything it cannot be sure of is left alone, and its errors are ignored.
void remove_stale_scratch_folders(const std::filesystem::path& folder, std::uint32_t own_pid);

// The setup program `program` with "/S", "/NS" and "/MOVEFROMMAINTENANCE", this process's
// environment with TEMP and TMP set to `scratch`, the standard handles inherited. With a held
// descriptor the program is run from it rather than from its path.
process::Child host_setup_command(const std::filesystem::path& program, const std::filesystem::path& scratch,
                                  int held = -1);

// A started setup program with what it keeps: the hold and its scratch folder.
struct SetupRun {
    process::Process process;
    SetupHold hold;
    std::filesystem::path scratch;
};

// Holds, checks and runs the staged program and watches it: success for exit code 0.
Status run_staged_host_setup(const HostSetup& setup, const std::filesystem::path& program);
// Polls the setup program once a second for 1200 s; one that is still running, or cannot be
// waited for, is handed to a background waiter and never killed.
Status watch_host_setup(const HostSetup& setup, SetupRun run);
// Waits for the setup program without a limit, then deletes the scratch folder and releases the
// hold. A failed wait is written to `log` once and tried again every 5 s.
void wait_for_host_setup(SetupRun run, audit::EventLog& log);
// Under the relocation lock: removes the staged program and settles the run from the relocation
// journal. A journal settles the run only when it carries `nonce`, the hold's nonce this run was
// given. True or false (whether the Maintenance service is gone) once the move is complete.
Result<bool> finish_host_move(const HostSetup& setup, const std::filesystem::path& program, std::string_view nonce,
                              const Status& first);
// Both steps, one after the other.
Result<bool> move_host_with_setup(const HostSetup& setup, const std::filesystem::path& program,
                                  std::string_view nonce);

}  // namespace velmora::maintenance
