#pragma once
// The in-process Host put together as the program runs it: the support loop hands each pending
// request to admission and each watcher request to a watcher task of its own, admission starts
// the session task, and the session task runs this display's desktop side under the Host
// session engine. The program and its whole-flow tests assemble it here, the same way.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/pellwin/host_run.hpp"
#include "desktop/pellwin/support_loop.hpp"

namespace velmora::audit {
class EventLog;
}
namespace velmora::chat {
class Hub;
}
namespace velmora::session {
class PowerRequests;
}
namespace velmora::desktop {
class DesktopSwitch;
}

namespace velmora::desktop::pellwin {

struct ProgramHostParts {
    // Where every session event is written before it is posted.
    velmora::audit::EventLog* log = nullptr;
    // The conversations of the program's chat windows.
    std::shared_ptr<velmora::chat::Hub> hub;
    // Keeps the PC awake during a session; none: it is not kept awake.
    velmora::session::PowerRequests* power = nullptr;
    // Which desktop takes the PC's input, for the desktop side's threads.
    std::shared_ptr<velmora::desktop::DesktopSwitch> desktops;
    // The System folder the technician's tools start from: the one shipped beside the program;
    // empty: the machine's.
    std::filesystem::path system_folder;
    // As SessionTaskServices has them; empty: no restart of the PC in a session.
    std::function<Result<std::filesystem::path>()> program_path;
    std::function<Status(std::string_view host_id, std::string_view session_id, std::string_view program,
                         std::span<const std::uint8_t> config_json)>
        restart;
    HostSideTasks side;
    // The waits of the loop and of the questions; empty: the executor's steady timers.
    std::function<boost::asio::awaitable<void>(retry::Duration wait)> sleep;
    // The random part of a back-off; empty: retry::jitter.
    std::function<retry::Duration(retry::Duration max)> jitter;
    // The screens and the load the heartbeat reports; empty: this display's and this PC's.
    std::function<std::vector<std::string>()> screens;
    std::function<os::SystemLoad(std::optional<os::LoadSample>& previous)> vitals;
};

// The side tasks of each Host start as the program runs them: the inventory report with the
// Host's own credentials, and the upload of the crash reports stored for `mode`.
HostSideTasks program_side_tasks(HostServices& host, secure_store::KeyStore& keys, runtime::LaunchMode mode);

// Holds the services of each step, which refer to one another, and makes `host.run_host` run
// them. It must outlive every Host it starts: the program keeps it as long as its runtime.
class ProgramHost {
public:
    ProgramHost(HostServices& host, ProgramHostParts parts);
    ~ProgramHost();
    ProgramHost(const ProgramHost&) = delete;
    ProgramHost& operator=(const ProgramHost&) = delete;

private:
    struct Steps;
    std::unique_ptr<Steps> steps_;
};

}  // namespace velmora::desktop::pellwin
