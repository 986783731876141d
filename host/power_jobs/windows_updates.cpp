/*
 * Installs pending updates through an UpdateAgent within a time limit. install_windows_updates()
 * checks the battery, then runs install_with_agent() on a detached thread and waits for its
 * promise; past the limit it sets a stop flag and returns without the thread. install_with_agent()
 * searches, filters, downloads and installs in that order and looks at the flag before the long
 * steps that follow the search. The thread shares ownership of the services and the flag, so both
 * stay alive after the caller has gone.
 */
#include "host/power_jobs/windows_updates.hpp"

#include <cstdio>
#include <future>
#include <thread>

#include "host/inventory/text.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::power_jobs {
namespace {

constexpr std::uint8_t kBatteryThreshold = 40;
constexpr std::string_view kWsusKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU";

bool excluded_category(std::string_view id) {
    return id.size() == kExcludedCategory.size() && os::equal_ascii_case(id, kExcludedCategory);
}

// Nine characters hold eight hex digits and the closing zero. The code is padded, so 255 gives
// "TITLE (error 0x000000FF)".
std::string failed_entry(const std::string& title, std::uint32_t hresult) {
    char code[9];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hresult));
    return title + " (error 0x" + code + ")";
}

void keep_first(std::vector<std::string>& list) {
    if (list.size() > kMaxListed) list.resize(kMaxListed);
}

}  // namespace

Status check_battery(const PowerStatus& status) {
    // On battery 39 percent is refused and 40 passes; an unknown charge passes too.
    if (status.on_mains == false && status.battery_percent && *status.battery_percent < kBatteryThreshold)
        return fail(std::string(kBatteryLow));
    return {};
}

Status check_battery(const InstallServices& services) {
    if (!services.power_status) return {};
    auto status = services.power_status();
    // A missing or failed power reading does not hold up the install.
    if (!status) return {};
    return check_battery(*status);
}

std::string wsus_note(const config::MachineSettings* settings) {
    // Only the value 1 adds the note; without settings there is none.
    if (settings != nullptr && settings->read_dword(kWsusKey, "UseWUServer") == 1u) return "; managed by WSUS";
    return {};
}

Result<InstallOutcome> install_with_agent(UpdateAgent& agent, const std::atomic<bool>& stop_requested,
                                          const InstallServices& services) {
    agent.set_client_application_id(kClientApplicationId);
    auto busy = agent.busy();
    if (!busy) return fail(std::move(busy.error()));
    if (*busy) return fail(std::string(kAlreadyInstalling));

    auto found = agent.search();
    if (!found) return fail(std::string(kCouldNotSearch), std::move(found.error()));

    std::vector<AgentUpdate> chosen;
    std::vector<std::string> titles;
    for (const AgentUpdate& update : *found) {
        bool marked = false;
        for (const std::string& category : update.categories)
            if (excluded_category(category)) {
                marked = true;
                break;
            }
        // Nobody is there to answer an update's questions, nor to browse for one.
        if (update.can_request_user_input || marked || update.browse_only) continue;
        // One licence that cannot be accepted ends the whole install, not just that update.
        if (!update.eula_accepted)
            if (auto accepted = agent.accept_eula(update); !accepted) return fail(std::move(accepted.error()));
        chosen.push_back(update);
        // An unusable title still adds an empty string, because titles, chosen and the agent's
        // results are matched by position.
        titles.push_back(inventory::clean_text(update.title, kTitleUnits).value_or(std::string()));
    }

    const std::string note = wsus_note(services.settings.get());
    if (titles.empty()) return InstallOutcome{{}, {}, std::string(kNothingToInstall) + note, false};

    auto restart_first = agent.reboot_required_before_install();
    if (!restart_first) return fail(std::move(restart_first.error()));
    // Nothing is installed in this case, but the outcome asks for a restart, so the job goes on to
    // it.
    if (*restart_first) return InstallOutcome{{}, {}, std::string(kRestartFirst), true};

    if (stop_requested.load()) return fail(std::string(kInstallTooLong));
    if (auto downloaded = agent.download(chosen); !downloaded)
        return fail(std::string(kCouldNotDownload), std::move(downloaded.error()));

    if (stop_requested.load()) return fail(std::string(kInstallTooLong));
    // Checked again because the PC may have lost mains power or charge during the download.
    if (auto battery = check_battery(services); !battery) return fail(std::move(battery.error()));

    // The last look at the flag: an install that has begun is not interrupted.
    if (stop_requested.load()) return fail(std::string(kInstallTooLong));
    auto results = agent.install(chosen);
    if (!results) return fail(std::string(kCouldNotInstall), std::move(results.error()));
    // Fewer results than titles would make the loop below read past the end; extra ones are
    // ignored.
    if (results->updates.size() < titles.size()) return fail("Windows Update gave no result for every update");

    InstallOutcome outcome;
    outcome.reboot_required = results->reboot_required;
    for (std::size_t k = 0; k < titles.size(); ++k) {
        const UpdateResult& r = results->updates[k];
        if (r.result_code == kResultSucceeded || r.result_code == kResultSucceededWithErrors)
            outcome.installed.push_back(titles[k]);
        else
            outcome.failed.push_back(failed_entry(titles[k], r.hresult));
    }
    // Counted before the lists are cut to kMaxListed, so the numbers cover all updates: three
    // successes and one failure read "3 update(s) installed, 1 failed".
    outcome.summary = std::to_string(outcome.installed.size()) + " update(s) installed, " +
                      std::to_string(outcome.failed.size()) + " failed" + note;
    keep_first(outcome.installed);
    keep_first(outcome.failed);
    return outcome;
}

Result<InstallOutcome> install_windows_updates(std::shared_ptr<const InstallServices> services) {
    if (auto battery = check_battery(*services); !battery) return fail(std::move(battery.error()));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<Result<InstallOutcome>> promise;
    std::future<Result<InstallOutcome>> answer = promise.get_future();
    // Detached: past the limit the thread ends after its running step, and what it sends is dropped.
    std::thread([services, stop, promise = std::move(promise)]() mutable {
        auto made = services->make_agent ? services->make_agent()
                                         : Result<std::unique_ptr<UpdateAgent>>(fail("No update agent on this PC"));
        if (!made) {
            promise.set_value(fail(std::move(made.error())));
            return;
        }
        promise.set_value(install_with_agent(**made, *stop, *services));
    }).detach();
    const auto now = std::chrono::steady_clock::now();
    // Adding a limit that reaches past the clock's largest time would overflow, so such a limit
    // means waiting without one.
    const bool bounded = services->time_limit < std::chrono::steady_clock::time_point::max() - now;
    if (!bounded) return answer.get();
    if (answer.wait_until(now + services->time_limit) == std::future_status::ready) return answer.get();
    stop->store(true);
    // The future comes from a promise, so dropping it does not wait for the thread. The job runner
    // compares this text to decide that the record has to stay.
    return fail(std::string(kInstallTooLong));
}

}  // namespace velmora::power_jobs
