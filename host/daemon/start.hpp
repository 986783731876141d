#pragma once
// Daemon start: the account and storage checks, the repairs an interrupted
// Safe Mode restart or maintenance swap left, the identity (loaded, or
// obtained by enrolment or registration, retried until the service stops),
// the `Daemon` record and its background tasks, then the main loop and an
// orderly shutdown.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/identity/key_protector.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/environment.hpp"
#include "engine/config/machine_settings.hpp"
#include "host/commands/run_task.hpp"
#include "host/daemon/host_actions_step.hpp"
#include "host/daemon/power_jobs_step.hpp"
#include "host/daemon/power_requests_step.hpp"
#include "host/daemon/renames_step.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/heartbeat.hpp"
#include "host/daemon/housekeeping.hpp"
#include "host/daemon/long_poll.hpp"
#include "host/daemon/session_start.hpp"
#include "host/embedded/config.hpp"
#include "host/os/session_messages.hpp"
#include "host/state/storage.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kPendingKeyUnreadable = "Pending Host key unreadable: ";

// What the run is given besides the three arguments of the service: the system's services and
// the tables of the other modules' steps. Empty entries are the defaults below.
struct RunSetup {
    state::Services services;
    identity::ProtectorStore* protectors = nullptr;
    audit::EventLog* log = nullptr;
    async::BlockingPool pool;
    PassSteps steps;
    AnswerHandlers handlers;
    DaemonTimes times;
    transport::Environment env;  // the HTTP client's resolver
    LongPollTimes long_poll;
    // Default: os::require_local_system.
    std::function<Status()> require_local_system;
    // Installed only, on the blocking pool: the Safe Mode restart's resume (which starts its own
    // task when it has one to continue); none: nothing to resume.
    std::function<Status(const state::HostStorage&)> resume_safe_mode;
    std::function<bool()> is_safe_mode_boot;
    std::function<std::optional<security::WindowsTarget>()> support_target;
    std::optional<std::string> embedded_name;
    // The embedded Host's configuration; none: the process's own (embedded::configured()).
    const embedded::Embedded* embedded = nullptr;
    // The heartbeat's reading of the machine policy and the Windows sessions (when no
    // heartbeat step is given).
    const config::MachineSettings* settings = nullptr;
    SessionListing sessions;
    // Where session bars are found and started; none: no session bars.
    SessionBarStarter* session_bars = nullptr;
    // Whether a support code's target still holds; none: code refreshes are not taken.
    TargetCheck target_check;
    // How a checked session grant is started and run; without its `run`, session requests are
    // not taken. Its event posting is the daemon's own when left empty.
    SessionStartSteps session_start;
    // Where questions to the person at the PC are shown; none: a colleague who needs consent is
    // refused as if the session were not live yet.
    std::shared_ptr<os::PromptBroker> prompts;
    // What scheduled power jobs run with (its prompts default to `prompts`); none: jobs are not
    // taken.
    std::optional<PowerJobSetup> power_jobs;
    // What a server's power request is carried out with; none: power requests are not taken.
    std::shared_ptr<const power::PowerRequestServices> power_requests;
    // What rename orders are carried out with (its log defaults to `log`); none: rename orders are
    // not taken and the heartbeat offers no Host actions.
    std::optional<RenameSetup> renames;
    // How a live session's Host actions are carried out; none: they are not taken.
    std::optional<HostActionSetup> host_actions;
    // What signed commands run with; none: command offers are not taken.
    std::shared_ptr<const commands::CommandRunGround> commands;
};

// Returns when the service stops (success) or start-up fails for good.
boost::asio::awaitable<Status> run(SharedStatus status, async::Receiver<LocalRequest> requests,
                                   async::CancellationToken cancel, RunSetup setup);

}  // namespace velmora::daemon
