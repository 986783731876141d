#include "desktop/app/app.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "desktop/app/app_context.hpp"
#include "desktop/commands/automatic_update_commands.hpp"
#include "desktop/commands/clipboard_transfer_commands.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/permissions.hpp"
#include "desktop/crash_reports/crash_reports.hpp"
#include "desktop/launch/entry.hpp"
#include "desktop/commands/chat_commands.hpp"
#include "desktop/commands/launch_commands.hpp"
#include "desktop/commands/offer_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/session_window_commands.hpp"
#include "desktop/keyboard/capture.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "desktop/shortcuts/migration.hpp"
#include "desktop/windows/delayed_tasks.hpp"
#include "desktop/windows/session_box.hpp"
#include "desktop/windows/shell_operations.hpp"
#include "desktop/windows/shell_windows.hpp"
#include "platform/os/installer_start.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/clipboard/x11_offer_clipboard.hpp"
#include "platform/secure_store/key_files.hpp"
#include "engine/core/markup.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {
namespace {

namespace wv = platform::webview;

wv::SchemeResponse text_response(int status, std::string text) {
    wv::SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body.assign(text.begin(), text.end());
    return r;
}

}  // namespace

std::string init_script() {
    return R"JS(Object.freeze(Object.prototype);
(() => {
  const channel = window.webkit.messageHandlers.)JS" +
           std::string(kCommandChannel) + R"JS(;
  const listeners = new Map();
  const invoke = (cmd, args) => channel.postMessage({ cmd, args: args === undefined ? {} : args });
  // A Blob goes as its bytes: WebKitGTK's program process crashes reading a custom scheme's
  // request whose body is a Blob.
  const invokeRaw = async (cmd, body, headers) => {
    const bytes = body instanceof Blob ? await body.arrayBuffer() : body;
    const response = await fetch(')JS" +
           std::string(kIpcScheme) + R"JS(://localhost/' + encodeURIComponent(cmd), { method: 'POST', body: bytes, headers: headers || {} });
    if (!response.ok) throw new Error(await response.text());
    const type = response.headers.get('content-type') || '';
    return type.startsWith('application/json') ? response.json() : new Uint8Array(await response.arrayBuffer());
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const deliver = (event, payload) => {
    for (const handler of listeners.get(event) || []) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, invokeRaw, listen, deliver }), writable: false, configurable: false,
  });
})();
)JS";
}

bool navigation_allowed(const std::string& uri) {
    // about:blank is where a webview starts; it is no page of anyone's.
    if (uri == "about:blank") return true;
    const auto origin = wv::origin_of(uri);
    return origin && *origin == kAppOrigin;
}

std::string missing_front_end_page(std::string_view folder) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title></head><body>"
           "<h1>Velmora Viewer was built without its front-end</h1>"
           "<p>The folder of the built web front-end (" +
           markup::escaped(folder) +
           ") did not exist when this program was built, so there is nothing to show here. Build the front-end, "
           "then build the program again.</p></body></html>";
}

// The page's side of an event.
static std::string delivery_script(const std::string& event, const std::string& payload_json) {
    return "window.__VELMORA__.deliver(" + json::to_text(json::Value(event)) + ", " + payload_json + "); return null;";
}

// Window operations go to the GTK thread; waits are timers of the task pool, which the
// application's end cancels.
class App::ShellActions final : public ShellWindowOperations {
public:
    ShellActions(App& app, boost::asio::thread_pool& tasks)
        : ShellWindowOperations(app.shell_), app_(app), delayed_(tasks) {}

    void emit(const std::string& label, const std::string& event, const json::Value& payload) override {
        app_.emit(label, event, payload);
    }
    void emit_all(const std::string& event, const json::Value& payload) override {
        emit_all_text(event, json::to_text(payload));
    }
    // A payload already written, for records whose members keep their own order.
    void emit_all_text(const std::string& event, const std::string& payload_json) {
        // The shell outlives the application, so a delivery still queued when it ends is safe.
        app_.shell_.post([shell = &app_.shell_, body = delivery_script(event, payload_json)] {
            for (const std::string& label : shell->window_labels()) {
                shell->call_page_function(label, body, [](Result<std::string>) {});
            }
        });
    }
    void on_window_thread(std::function<void()> task) override {
        // The task runs on the window thread, where the application also ends, so it never outlives it.
        app_.shell_.post([open = open_, task = std::move(task)] {
            if (*open) task();
        });
    }
    std::vector<std::string> window_labels() override { return app_.shell_.window_labels(); }
    bool has_focus(const std::string& label) override { return app_.shell_.has_focus(label); }
    void destroy(const std::string& label) override {
        app_.shell_.post([shell = &app_.shell_, label] { shell->destroy_window(label); });
    }
    void minimise(const std::string& label) override {
        app_.shell_.post([shell = &app_.shell_, label] { shell->minimise(label); });
    }
    void focus(const std::string& label) override {
        app_.shell_.post([shell = &app_.shell_, label] { shell->present(label); });
    }
    void exit(int code) override { app_.shell_.quit(code); }
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        delayed_.after(delay, std::move(task));
    }
    // The waits still pending end without running their tasks.
    void stop() {
        *open_ = false;
        delayed_.stop();
    }

private:
    App& app_;
    DelayedTasks delayed_;
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

WindowActions& App::window_actions() { return *actions_; }

App::App(wv::Shell& shell, AppOptions options)
    : shell_(shell),
      options_(std::move(options)),
      dispatcher_([this](std::function<void()> task) { boost::asio::post(tasks_, std::move(task)); },
                  async_runtime_.executor()) {
    services_.runtime = &runtime_;
    services_.mode = options_.mode;
    services_.session_bar_requested = options_.session_bar_requested;
    services_.open_browser = open_in_browser;
    services_.api = runtime::https_transport();
    services_.quit = [this] { shell_.quit(0); };
    services_.session_box_open = &box_.open;
    services_.session_box_compact = &box_.compact;
    services_.reshape_session_box = [this](bool compact) { session_box::reshape(*actions_, box_, compact); };
    services_.keys = &keys_;
    services_.start_sign_in_listener = [this](const std::string& server, const std::string& login) {
        return sign_in_listener_.start(server, login, [this](const launch::SignInLink& link) {
            shell_.post([shell = &shell_] { shell->present("main"); });
            launch::emit_microsoft_signin(*this, link);
        });
    };
    services_.session_bar_lock = options_.session_bar_lock;
    services_.compact_main_window = [this] {
        return session_box::compact_main_window(*actions_, box_);
    };
    services_.restore_main_window = [this](const runtime::SavedWindowState& saved) {
        session_box::restore_main_window(*actions_, box_, saved);
    };
    services_.clipboard = clipboard_transfer::desktop_clipboard();
    install_shell_commands(dispatcher_, services_);
    crash_reports::install_commands(dispatcher_, options_.mode, keys_);

    shell_.set_software_rendering(options_.software_rendering);
    shell_.register_scheme(std::string(kAppScheme),
                           [this](wv::SchemeRequest r, auto respond) { on_page(std::move(r), std::move(respond)); },
                           false);
    shell_.register_scheme(std::string(kIpcScheme),
                           [this](wv::SchemeRequest r, auto respond) { on_ipc(std::move(r), std::move(respond)); },
                           true);
    shell_.set_message_handler(std::string(kCommandChannel),
                               [this](wv::ScriptMessage m, wv::ScriptReply r) { on_message(std::move(m), std::move(r)); });
    shell_.set_init_script(init_script());
    shell_.set_navigation_guard(navigation_allowed);

    actions_ = std::make_unique<ShellActions>(*this, tasks_);
    window_events_.emplace(WindowEventContext{WindowServices{runtime_, closing_, *actions_,
                                                          [this](const std::string& id, session::Command command) {
                                                              if (!services_.offer_command) return async::Offer::closed;
                                                              return services_.offer_command(id, std::move(command));
                                                          }}, dropped_, options_.mode});
    shell_.set_window_event_handler(
        [this](const std::string& label, const wv::WindowEvent& event) { return handle_window_event(*window_events_, label, event); });
    install_session_window_commands(dispatcher_, window_events_->services);
    install_session_box_commands(dispatcher_, *actions_, box_);

    // The sessions' command channels, for the window code's screen offers.
    services_.offer_command = session_command_offer(runtime_);
    sessions_.runtime = &runtime_;
    sessions_.blocking = async::blocking_pool(tasks_);
    sessions_.api = services_.api;
    sessions_.emit_all = [this](const std::string& event, const json::Value& payload) {
        actions_->emit_all(event, payload);
    };
    sessions_.close_windows = [this](const std::string& id) { popout::close_session_windows(window_events_->services, id); };
    sessions_.show_chat = chat::chat_window_opener(*actions_);
    install_session_commands(dispatcher_, sessions_);
    chat_.mode = options_.mode;
    chat_.hub = sessions_.hub;
    chat_.status_pipe = [this] { return status::program_client_setup(&host_service_manager_); };
    install_chat_commands(dispatcher_, chat_, *actions_);
    recording_ = program_recording_services(runtime_, sessions_.api, sessions_.recordings);
    install_recording_commands(dispatcher_, recording_);
    // Recordings play only in the main window, whose page fetches them (it feeds its video through a
    // media source); the file is read off the window's thread.
    shell_.register_scheme(std::string(recordings::kRecordingScheme),
                           [this, player = recording_.player](wv::SchemeRequest r, auto respond) {
                               boost::asio::post(tasks_, [player, r = std::move(r), respond = std::move(respond)] {
                                   respond(recordings::serve_recording(*player, r, kAppOrigin));
                               });
                           },
                           true);
    keyboard_.runtime = &runtime_;
    keyboard_.native_window = [this](const std::string& label) { return shell_.native_window(label); };
    install_keyboard_commands(dispatcher_, keyboard_);
    install_redemption_commands(dispatcher_, sessions_);
    files_.transfers = transfers::TransferServices{&runtime_, sessions_.blocking, sessions_.emit_all,
                                                   transfers::local_folders()};
    files_.dialogs = platform::dialogs::gtk_file_dialogs([this](std::function<void()> f) { shell_.post(std::move(f)); });
    files_.dropped = &dropped_;
    install_file_commands(dispatcher_, files_);
    clipboard_transfers_.transfers = &files_.transfers;
    clipboard_transfers_.clipboard = services_.clipboard;
    install_clipboard_transfer_commands(dispatcher_, clipboard_transfers_);
    // Remote files offered for pasting stand on this display's clipboard.
    platform::clipboard::offer_on_x11(std::string());
    install_offer_commands(dispatcher_, files_);

    in_process_host_.emplace(InProcessHostInputs{&runtime_, options_.mode, actions_.get(), &box_,
                                                 async_runtime_.executor(), services_.api, sessions_.blocking, &keys_,
                                                 sessions_.hub});
    in_process_host_->install(dispatcher_);
    wire_update_services(updates_, runtime_, sessions_.blocking, sessions_.emit_all,
                         [this](int code) { shell_.quit(code); });
    install_update_commands(dispatcher_, updates_);
    packages_ = program_package_services(sessions_.blocking);
    install_pellwin_update_commands(dispatcher_, packages_);
    install_automatic_update_commands(
        dispatcher_, program_automatic_update_services(
                         runtime_, sessions_.blocking,
                         [this](const std::string& event, const std::string& payload_json) {
                             actions_->emit_all_text(event, payload_json);
                         },
                         [this](int code) { shell_.quit(code); }));

    installed_host_.runtime = &runtime_;
    installed_host_.status_pipe = chat_.status_pipe;
    installed_host_.host_service_registered = [this]() -> Result<bool> {
        for (const os::InstallNames& names : os::kAllNames) {
            auto status = host_service_manager_.query_status(names.host_service);
            if (status) return true;
            if (status.error().code() != platform::kErrorServiceDoesNotExist) return fail(std::move(status.error()));
        }
        return false;
    };
    installed_host_.own_program = running_program;
    installed_host_.start_elevated = [](const std::filesystem::path& program, std::string_view argument) {
        return os::start_elevated(program, argument);
    };
    installed_host_.exit = [this](int code) { shell_.quit(code); };
    installed_host_.dialogs = files_.dialogs;
    installed_host_.api = services_.api;
    installed_host_.blocking = sessions_.blocking;
    install_installed_host_commands(dispatcher_, installed_host_);
}

App::~App() {
    // The keyboard owner thread reports into the members below: it ends with the helper.
    keyboard::stop_helper();
    // The shell outlives the application: its windows report to nobody from here on.
    shell_.set_window_event_handler(nullptr);
    actions_->stop();
    // Waiting commands and session tasks stop before what they use goes.
    async_runtime_.stop();
    // Tasks still running answer into channels whose replies go through the shell's thread.
    tasks_.join();
}

Status App::setup() {
    if (options_.mode == runtime::LaunchMode::viewer) runtime::start_with_saved_sign_in(runtime_, keys_);
    const WindowDefinition* main = window_definition("main");
    if (main == nullptr) return fail("the main window is missing from the app configuration");
    wv::WindowOptions o;
    o.label = std::string(main->label);
    o.title = std::string(main->title);
    o.width = main->width;
    o.height = main->height;
    o.min_width = main->min_width;
    o.min_height = main->min_height;
    o.url = std::string(kAppOrigin) + "/" + std::string(main->page);
    if (auto opened = shell_.open_window(o); !opened) return opened;
    (void)keyboard::start_helper(options_.keyboard_helper,
                                 keyboard::CaptureServices{&runtime_, [this](const std::string& label, const std::string& event,
                                                                             const json::Value& payload) {
                                                               actions_->emit(label, event, payload);
                                                           },
                                                           [this](const std::string& event, const json::Value& payload) {
                                                               actions_->emit_all(event, payload);
                                                           },
                                                           async_runtime_.executor()});
    if (options_.session_bar_requested) *runtime_.session_bar_state.lock() = services_.compact_main_window();
    // The installed Host's launchers of the former names, once a profile; not waited for.
    shortcuts::start_host_shortcut_migration(options_.mode);
    return {};
}

Status App::open_window(const std::string& label, const std::string& query, const std::string& title) {
    wv::WindowOptions o;
    o.label = label;
    o.title = title;
    o.url = std::string(kAppOrigin) + "/index.html" + (query.empty() ? "" : "?" + query);
    return shell_.open_window(o);
}

void App::emit(const std::string& label, const std::string& event, const json::Value& payload) {
    emit_text(label, event, json::to_text(payload));
}

void App::emit_text(const std::string& label, const std::string& event, const std::string& payload_json) {
    const std::string body = delivery_script(event, payload_json);
    // The shell outlives the application, so a delivery still queued when the application ends is safe.
    shell_.post([shell = &shell_, label, body] { shell->call_page_function(label, body, [](Result<std::string>) {}); });
}

wv::SchemeResponse page_response(const AppOptions& options, std::string_view path) {
    if (!options.front_end_built) {
        wv::SchemeResponse r = text_response(200, missing_front_end_page(options.front_end_folder));
        r.content_type = "text/html; charset=utf-8";
        r.headers.emplace_back("Content-Security-Policy", std::string(assets::content_security_policy()));
        return r;
    }
    auto served = options.assets.serve(path);
    if (!served) return text_response(404, "Not found");
    wv::SchemeResponse r;
    r.content_type = served->content_type;
    r.body = std::move(served->body);
    if (served->policy) r.headers.emplace_back("Content-Security-Policy", *served->policy);
    return r;
}

std::optional<wv::SchemeResponse> module_response(const AppOptions& options, const wv::SchemeRequest& req,
                                                  const std::string& page_origin) {
    if (req.method != "GET" || !req.path.ends_with(".wasm")) return std::nullopt;
    wv::SchemeResponse r;
    const auto origin = req.headers.find("origin");
    if (req.window.empty() || page_origin != kAppOrigin || (origin != req.headers.end() && origin->second != kAppOrigin)) {
        r = text_response(403, "Only the program's own pages load its modules");
    } else if (auto served = options.front_end_built ? options.assets.serve(req.path) : std::nullopt;
               served && served->key == req.path) {
        r.content_type = served->content_type;
        r.body = std::move(served->body);
    } else {
        r = text_response(404, "Not found");
    }
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    return r;
}

std::expected<ChannelCall, std::string> read_channel_call(const wv::ScriptMessage& msg, std::string_view own_origin) {
    auto parsed = json::read<json::Value>(msg.json);
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string()) return std::unexpected("A call names its command in \"cmd\"");
    ChannelCall call{*cmd->as_string(), json::Object{}};
    if (!permission_check(call.command, msg.window, msg.page_origin, own_origin)) {
        return std::unexpected(refusal_text(call.command));
    }
    if (const json::Value* args = parsed->find("args")) call.args = *args;
    return call;
}

void dispatch_channel_call(Dispatcher& dispatcher, ChannelCall call, const std::string& window, wv::ScriptReply reply) {
    auto answer = std::make_shared<AnswerChannel>([reply](Reply r) {
        switch (r.kind) {
            case Reply::Kind::json: reply.ok(json::to_text(r.value)); break;
            case Reply::Kind::bytes: {
                json::Array bytes;
                for (std::uint8_t b : r.bytes) bytes.emplace_back(static_cast<unsigned>(b));
                reply.ok(json::to_text(json::Value(std::move(bytes))));
                break;
            }
            case Reply::Kind::error: reply.fail(r.error); break;
        }
    });
    const std::string command = call.command;
    if (!dispatcher.invoke_handler(Call{std::move(call.command), window, std::move(call.args), answer})) {
        reply.fail(not_found_text(command));
    }
}

void App::on_page(wv::SchemeRequest req, std::function<void(wv::SchemeResponse)> respond) {
    respond(page_response(options_, req.path));
}

void App::on_message(wv::ScriptMessage msg, wv::ScriptReply reply) {
    auto call = read_channel_call(msg, kAppOrigin);
    if (!call) {
        reply.fail(call.error());
        return;
    }
    // The shell's own operations run here, on the window thread, on the calling window.
    if (auto done = run_shell_operation(shell_, call->command, msg.window, call->args)) {
        if (*done) reply.ok(json::to_text(**done));
        else reply.fail(std::move(done->error()));
        return;
    }
    dispatch_channel_call(dispatcher_, std::move(*call), msg.window, std::move(reply));
}

void App::on_ipc(wv::SchemeRequest req, std::function<void(wv::SchemeResponse)> respond) {
    // The window's own page decides the origin; a request that names none comes from no page of ours.
    std::string page_origin;
    if (auto uri = shell_.window_uri(req.window)) page_origin = wv::origin_of(*uri).value_or("");
    if (auto module = module_response(options_, req, page_origin)) {
        respond(std::move(*module));
        return;
    }
    dispatch_ipc_request(dispatcher_, std::move(req), page_origin, std::move(respond));
}

void dispatch_ipc_request(Dispatcher& dispatcher, wv::SchemeRequest req, const std::string& page_origin,
                          std::function<void(wv::SchemeResponse)> respond) {
    std::string command = req.path.substr(req.path.starts_with('/') ? 1 : 0);
    const std::string origin = req.headers.contains("origin") ? req.headers["origin"] : "";
    auto cors = [](wv::SchemeResponse r) {
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
        return r;
    };
    if (req.window.empty() || !permission_check(command, req.window, page_origin, kAppOrigin) ||
        (!origin.empty() && origin != kAppOrigin)) {
        respond(cors(text_response(403, refusal_text(command))));
        return;
    }
    Payload payload;
    const auto type = req.headers.find("content-type");
    const bool json_body = type != req.headers.end() && type->second.starts_with("application/json");
    const CommandSpec* spec = find_command(command);
    const bool takes_bytes = spec != nullptr && std::ranges::any_of(spec->args, [](const CommandArg& a) {
                                 return a.kind == ArgKind::bytes;
                             });
    if (json_body && takes_bytes) {
        // Its headers still name the session: the command's own checks come before its refusal of JSON.
        payload = RawBody{std::move(req.body), std::move(req.headers), true};
    } else if (json_body) {
        auto v = json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(req.body.data()), req.body.size()));
        if (!v) {
            respond(cors(text_response(400, v.error().message())));
            return;
        }
        payload = std::move(*v);
    } else {
        payload = RawBody{std::move(req.body), std::move(req.headers)};
    }
    auto answer = std::make_shared<AnswerChannel>([respond, cors](Reply r) {
        wv::SchemeResponse out;
        switch (r.kind) {
            case Reply::Kind::json: {
                const std::string text = json::to_text(r.value);
                out.content_type = "application/json";
                out.body.assign(text.begin(), text.end());
                break;
            }
            case Reply::Kind::bytes: out.body = std::move(r.bytes); break;
            case Reply::Kind::error: out = text_response(400, r.error); break;
        }
        respond(cors(std::move(out)));
    });
    if (!dispatcher.invoke_handler(Call{command, req.window, std::move(payload), answer})) {
        respond(cors(text_response(404, not_found_text(command))));
    }
}

}  // namespace velmora::desktop
