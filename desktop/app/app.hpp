#pragma once
// The desktop application: the webview shell with the front-end's scheme, the
// raw-bytes command scheme and the command channel, each call checked against
// the permission table before the dispatcher sees it.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/assets/asset_table.hpp"
#include "desktop/chat/chat_window.hpp"
#include "desktop/clipboard_transfer/services.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/installed_host_commands.hpp"
#include "desktop/commands/invoke.hpp"
#include "desktop/commands/keyboard_commands.hpp"
#include "desktop/commands/pellwin_update_commands.hpp"
#include "desktop/commands/recording_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/commands/update_commands.hpp"
#include "desktop/launch/sign_in_listener.hpp"
#include "desktop/app/in_process_host_wiring.hpp"
#include "desktop/session/viewer_runner.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/windows/session_box.hpp"
#include "desktop/windows/window_events.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/systemd_manager.hpp"
#include "platform/webview/webview.hpp"

namespace velmora::desktop {

// The script that runs before anything else in every page: it freezes the root object
// prototype, then sets up the command channel (`window.__VELMORA__.invoke(name, args)`, and
// `invokeRaw(name, bytes, headers)` for raw bodies) and the event bridge.
std::string init_script();

// Whether a navigation may go to `uri`: only to the program's own origin, compared whole.
bool navigation_allowed(const std::string& uri);

// The page served when the program was built without its front-end.
std::string missing_front_end_page(std::string_view folder);

struct AppOptions {
    assets::AssetTable assets;
    bool front_end_built = true;
    std::string front_end_folder;  // for the notice when it was not built
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
    bool session_bar_requested = false;
    bool software_rendering = false;
    // The program to start as the keyboard helper (this program); empty: no helper.
    std::filesystem::path keyboard_helper;
    // Whether this process holds the session bar's lock, taking it when free; none: never.
    std::function<bool()> session_bar_lock;
};

// The app scheme's answer for a request path: the asset with its page policy, the notice
// page when the front-end was not built, or 404.
platform::webview::SchemeResponse page_response(const AppOptions& options, std::string_view path);

// The ipc scheme's answer to a GET of one of the program's WebAssembly modules (the renderer's
// picture converter): the page policy lets the page fetch only through this scheme. Refused for
// a page of another origin; nothing when the request is no such GET.
std::optional<platform::webview::SchemeResponse> module_response(const AppOptions& options,
                                                                 const platform::webview::SchemeRequest& req,
                                                                 const std::string& page_origin);

// One message of the command channel, read and checked: the command's name and its arguments.
struct ChannelCall {
    std::string command;
    json::Value args;
};
// Reads a message and checks its command against the permission table for the window and page
// that sent it; fails with the text the page is answered.
std::expected<ChannelCall, std::string> read_channel_call(const platform::webview::ScriptMessage& msg,
                                                          std::string_view own_origin);
// Hands a checked call to the dispatcher; the reply is answered exactly once.
void dispatch_channel_call(Dispatcher& dispatcher, ChannelCall call, const std::string& window,
                           platform::webview::ScriptReply reply);

// Hands a raw-bytes call of the ipc scheme from a page of `page_origin` to the dispatcher,
// checked as a channel call is; the answer carries raw bytes or JSON, an error as a status.
void dispatch_ipc_request(Dispatcher& dispatcher, platform::webview::SchemeRequest req, const std::string& page_origin,
                          std::function<void(platform::webview::SchemeResponse)> respond);

class App {
public:
    App(platform::webview::Shell& shell, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The set-up step: builds the main window from its definition.
    Status setup();
    // Opens another window of the program's page (session, screen and chat windows).
    Status open_window(const std::string& label, const std::string& query, const std::string& title);

    runtime::Runtime& runtime() { return runtime_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    ShellServices& services() { return services_; }
    platform::webview::Shell& shell() { return shell_; }
    DroppedFiles& dropped_files() { return dropped_; }
    ClosingWindows& closing_windows() { return closing_; }
    WindowActions& window_actions();
    // Where the chat commands find the conversations.
    const chat::ChatServices& chat() const { return chat_; }

    // Sends an event to the front-end of one window.
    void emit(const std::string& label, const std::string& event, const json::Value& payload);
    // The same with the payload as JSON text, for payloads whose members keep a fixed order.
    void emit_text(const std::string& label, const std::string& event, const std::string& payload_json);

private:
    void on_message(platform::webview::ScriptMessage msg, platform::webview::ScriptReply reply);
    void on_ipc(platform::webview::SchemeRequest req, std::function<void(platform::webview::SchemeResponse)> respond);
    void on_page(platform::webview::SchemeRequest req, std::function<void(platform::webview::SchemeResponse)> respond);

    platform::webview::Shell& shell_;
    AppOptions options_;
    runtime::Runtime runtime_;
    runtime::RuntimeThread async_runtime_;  // before the dispatcher, which runs waiting commands on it
    boost::asio::thread_pool tasks_{2};
    Dispatcher dispatcher_;
    ShellServices services_;
    runtime::SessionServices sessions_;
    // The service manager the status pipe client asks who the installed Host is.
    platform::SystemdServiceManager host_service_manager_;
    chat::ChatServices chat_;
    RecordingServices recording_;
    session_box::BoxState box_;
    KeyboardCommandServices keyboard_;
    platform::FileKeyStore keys_;
    DroppedFiles dropped_;
    FileCommandServices files_;
    clipboard_transfer::ClipboardServices clipboard_transfers_;
    ClosingWindows closing_;
    std::optional<InProcessHostWiring> in_process_host_;
    UpdateCommandServices updates_;
    updates::PackageServices packages_;
    InstalledHostServices installed_host_;
    class ShellActions;
    std::unique_ptr<ShellActions> actions_;
    std::optional<WindowEventContext> window_events_;
    // Stopped first when the application ends: its delivery uses the members above.
    launch::SignInListener sign_in_listener_;
};

}  // namespace velmora::desktop
