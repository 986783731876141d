#pragma once
// Installing the pending Windows updates for a scheduled "update-restart" job:
// search, leave out what needs a person, accept licences, download, install
// quietly, and collect which updates installed and which failed. The agent
// does the work on a detached thread of its own; the caller waits at most
// three hours and then leaves it to finish its running step.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/machine_settings.hpp"
#include "engine/core/error.hpp"

namespace velmora::power_jobs {

inline constexpr std::string_view kBatteryLow = "The PC is on battery below 40%";
inline constexpr std::string_view kAlreadyInstalling = "Windows is already installing updates";
inline constexpr std::string_view kCouldNotSearch = "Windows Update could not search";
inline constexpr std::string_view kCouldNotDownload = "Windows Update could not download";
inline constexpr std::string_view kCouldNotInstall = "Windows Update could not install";
inline constexpr std::string_view kInstallTooLong = "The install took longer than 3 hours";
inline constexpr std::string_view kNothingToInstall = "No updates to install";
inline constexpr std::string_view kRestartFirst =
    "Windows needed a restart before it could install updates: nothing was installed, so schedule the job again "
    "after this restart";
inline constexpr std::string_view kClientApplicationId = "Velmora Host";
inline constexpr std::string_view kExcludedCategory = "3689bdc8-b205-4af4-8d4a-a63924c5e9d5";
inline constexpr std::chrono::seconds kInstallTimeLimit{10800};
inline constexpr std::size_t kMaxListed = 50;
inline constexpr std::size_t kTitleUnits = 300;

struct InstallOutcome {
    std::vector<std::string> installed;  // titles, at most 50
    std::vector<std::string> failed;     // title + " (error 0x" + 8 hex digits + ")", at most 50
    std::string summary;
    bool reboot_required = false;
    friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// One update the agent's search offered.
struct AgentUpdate {
    std::string handle;  // the agent's own name for it
    std::string title;   // raw, cleaned here
    bool can_request_user_input = false;
    std::vector<std::string> categories;
    bool browse_only = false;
    bool eula_accepted = true;
};

// Result codes of one update's install, as Windows Update gives them.
inline constexpr int kResultSucceeded = 2;
inline constexpr int kResultSucceededWithErrors = 3;
inline constexpr int kResultFailed = 4;

struct UpdateResult {
    int result_code = kResultSucceeded;
    std::uint32_t hresult = 0;
};
struct InstallResults {
    bool reboot_required = false;
    std::vector<UpdateResult> updates;  // one per update given, in order; a missing entry fails the install
};

// The update service of this PC. Created on the install thread and used there only.
class UpdateAgent {
public:
    virtual ~UpdateAgent() = default;
    virtual void set_client_application_id(std::string_view id) = 0;
    // Whether an install (of anyone's) is running now.
    virtual Result<bool> busy() = 0;
    // The applicable updates; an error for a search that failed or was cancelled.
    virtual Result<std::vector<AgentUpdate>> search() = 0;
    virtual Status accept_eula(const AgentUpdate& update) = 0;
    virtual Result<bool> reboot_required_before_install() = 0;
    // An error for a download that failed or was cancelled.
    virtual Status download(std::span<const AgentUpdate> updates) = 0;
    // Installs without asking anyone; an error for an install that could not run.
    virtual Result<InstallResults> install(std::span<const AgentUpdate> updates) = 0;
};

// The power supply as the PC reports it; none where it does not know.
struct PowerStatus {
    std::optional<bool> on_mains;
    std::optional<std::uint8_t> battery_percent;
};

struct InstallServices {
    // Makes the agent on the install thread; its error fails the install.
    std::function<Result<std::unique_ptr<UpdateAgent>>()> make_agent;
    // An error reading the status counts as no battery rule to apply.
    std::function<Result<PowerStatus>()> power_status;
    std::shared_ptr<const config::MachineSettings> settings;  // for the WSUS note; may be null
    std::chrono::steady_clock::duration time_limit = kInstallTimeLimit;
};

// The battery rule alone: on battery and below 40 %.
Status check_battery(const PowerStatus& status);
Status check_battery(const InstallServices& services);

// "; managed by WSUS" when the machine policy names a WSUS server, else empty.
std::string wsus_note(const config::MachineSettings* settings);

// The install thread's body: runs every step against the agent and gives exactly one result.
Result<InstallOutcome> install_with_agent(UpdateAgent& agent, const std::atomic<bool>& stop_requested,
                                          const InstallServices& services);

// Blocking: the battery check, then the install on a detached thread, waited for at most
// the time limit. Past it the thread is asked to stop at its next step and its result dropped.
Result<InstallOutcome> install_windows_updates(std::shared_ptr<const InstallServices> services);

}  // namespace velmora::power_jobs
