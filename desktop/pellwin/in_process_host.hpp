#pragma once
// The Host that the desktop program runs inside its own process in the launch modes `pellwin`
// (run-once support) and `host`: what starts and stops it, and the guards every start passes.
//
// Of the Host, `Runtime` holds only its stop (`host_cancel`, present exactly while a Host
// runs), the start lock and the open consent questions; the Host task owns its configuration,
// its key and everything it runs. Starts are refused at once, never queued: an update under
// way, another start, or a Host already running each has its own text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "engine/security/host_config.hpp"

namespace velmora::pellwin_restart {
struct RestartPlace;
}

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kHostEvent = "host-event";
inline constexpr std::string_view kHostConfigFileName = "host.dpapi";
inline constexpr std::string_view kSupportClosed = "Support closed";
// What the PC sends as its name when it has none of its own.
inline constexpr std::string_view kDefaultPcName = "Windows PC";

// The program as the Host reaches it: events to every window and the main window's few
// moves. The Host runs headless in tests through another implementation; a program without a
// main window leaves the window operations as they are here, doing nothing.
class HostApp {
public:
    virtual ~HostApp() = default;
    virtual void emit_all(const std::string& event, const json::Value& payload) = 0;
    // A consent question: the main window restored, shown, kept above the others and focused.
    virtual void bring_main_forward() {}
    // The question is over: the main window no longer kept above the others.
    virtual void release_main_above() {}
    // A colleague's question: the main window shown above the others without taking the focus.
    virtual void show_main_topmost() {}
    // The main window becomes the session box; its previous form comes back.
    virtual runtime::SavedWindowState compact_main_window() { return {}; }
    virtual void restore_main_window(const runtime::SavedWindowState&) {}
    // The session's chat window, opened without taking the focus.
    virtual void open_chat_window(const std::string&) {}
};

// What runs a started Host until it ends by itself or `stop` is cancelled; its error's message
// reaches the page as the "stopped" event's.
using HostBody = std::function<boost::asio::awaitable<Status>(security::HostConfig config,
                                                              std::shared_ptr<HostApp> app,
                                                              async::CancellationToken stop)>;

struct HostServices {
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<HostApp> app;
    // The program's asynchronous runtime, where the Host task runs.
    boost::asio::any_io_executor executor;
    // Where the server requests and the file work go.
    runtime::ApiTransport api;
    async::BlockingPool blocking;
    secure_store::KeyStore* keys = nullptr;
    // The program's local application-data folder (host.dpapi, grants.dpapi).
    std::function<Result<std::filesystem::path>()> data_folder;
    // The built-in server configuration's JSON text, read anew by each run-once start.
    std::function<std::string()> server_config_text;
    // The marker and the saved connection details of the program's own restart.
    pellwin_restart::RestartPlace* restart = nullptr;
    // The PC's name for enrolment and registration.
    std::function<std::string()> pc_name;
    // Wall time for expiries; the system's unless a test moves it.
    const Clock* clock = &system_clock();
    // Diagnostics the page never sees (a failed resume after the program's restart).
    std::function<void(std::string_view line)> diagnostic;
    HostBody run_host;
};

// The read permit of `update_lock` and `host_start_lock`, held for one whole start; the start
// lock goes back first, the permit second.
struct StartPermit {
    runtime::TryLock::Guard update;
    runtime::TryLock::Guard start;  // declared last, so released first
};

// The texts of the second and third guard: another start under way, a Host running.
struct StartTexts {
    std::string_view starting;
    std::string_view running;
};
inline constexpr StartTexts kHostStartTexts{"Host is already starting", "Host already running"};
inline constexpr StartTexts kPellwinStartTexts{"Pellwin is already starting", "Support is already running"};
inline constexpr std::string_view kUpdateInProgress = "An update is in progress";

// The guards of every start, in this order and without waiting: a read permit of
// `update_lock`, then `host_start_lock`, then no Host running.
Result<StartPermit> pass_start_guards(runtime::Runtime& rt, StartTexts texts);

// Stores a new stop in `host_cancel` (dropping any there without cancelling it) and starts the
// Host task, detached. The caller holds a start permit and found no Host running.
void start_host(HostServices& services, security::HostConfig config);

// Takes the Host's stop out and cancels it, then drops every open consent question (their
// answers then come too late). Does not wait for the Host to end; the "stopped" event follows
// when it has.
void stop_host(runtime::Runtime& rt);

// Starts the Host enrolled before from host.dpapi and makes its server the program's:
// {"hostId", "pellwin": false}. A failure changes nothing.
Result<json::Value> resume_host(HostServices& services);

// The text member `key` of a server's answer; none when the answer is no object, lacks the
// member or holds something else there.
const std::string* member_text(const json::Value& reply, std::string_view key);

// The whole file, or the system's message for why not.
Result<SecretBytes> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora::desktop::pellwin
