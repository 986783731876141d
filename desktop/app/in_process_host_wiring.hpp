#pragma once
// The in-process Host of the run-once support and standalone Host modes as the program puts it
// together: its events and main-window moves through the program's windows and session box,
// the sessions' journal, the power requests, the PC's restart, the side tasks, and its commands.
// The program and the web bridge of the browser tests build it here, the same way.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "desktop/commands/invoke.hpp"
#include "desktop/pellwin/in_process_host.hpp"
#include "desktop/pellwin/program_host.hpp"
#include "desktop/pellwin_restart/restart.hpp"
#include "desktop/runtime/launch_mode.hpp"
#include "desktop/windows/session_box.hpp"
#include "desktop/windows/session_windows.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "platform/power/power_requests.hpp"

namespace velmora::chat {
class Hub;
}

namespace velmora::desktop {

struct InProcessHostInputs {
    runtime::Runtime* runtime = nullptr;
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
    // The program's windows and the main window's session box.
    WindowActions* windows = nullptr;
    session_box::BoxState* box = nullptr;
    // The program's asynchronous runtime, where the Host task runs.
    boost::asio::any_io_executor executor;
    runtime::ApiTransport api;
    async::BlockingPool blocking;
    secure_store::KeyStore* keys = nullptr;
    // The conversations of the program's chat windows.
    std::shared_ptr<velmora::chat::Hub> hub;
};

class InProcessHostWiring {
public:
    explicit InProcessHostWiring(const InProcessHostInputs& inputs);
    InProcessHostWiring(const InProcessHostWiring&) = delete;
    InProcessHostWiring& operator=(const InProcessHostWiring&) = delete;

    // start_pellwin, enroll_host, resume_host, stop_host and consent.
    void install(Dispatcher& dispatcher);

private:
    pellwin_restart::RestartPlace restart_place_ = pellwin_restart::RestartPlace::this_machine();
    platform::JournalEventLog event_log_;
    platform::SystemPowerRequests power_;
    pellwin::HostServices host_;
    std::optional<pellwin::ProgramHost> program_host_;
};

}  // namespace velmora::desktop
