// velmora-web-bridge: the desktop program's side of its pages for a browser that is not its
// webview. A test harness drives a browser, routes the app's address to this program and
// relays every command call of a page here, naming the calling window itself (the page never
// does). The pages come from the same asset provider and policy as in the program, and calls
// go through the same channel check, permission table, argument reader and dispatcher.
//
// usage: velmora-web-bridge --front-end DIR --app-address URL [--mode MODE]
//   DIR          the built front-end (its files are compressed and served as the program's are)
//   URL          where the browser shows the app scheme, e.g. http://velmora.localhost: a page
//                there counts as a page of the program's own origin
//   --mode MODE  the launch mode the program runs in: "viewer" (the default), "pellwin" (run-once
//                support), "host" (a standalone Host) or "installed-host" (the installed Host's
//                status window): the configuration says so, so the page shows the view of the
//                person at the PC, and the chat, window events and the session box follow the
//                mode as in the program. In "installed-host" the installed Host's commands and
//                chat ask the Host's status pipe in /run/velmora with the program's checks, so
//                the bridge must be started by that pipe's server from its own folder (or the
//                pipe served by the installed Host service); a restart as administrator is
//                reported, not made
//
// One JSON object per line on standard input, answered by one line with the same "id":
//   {"id":1,"init":true}                          -> {"id":1,"script":"<the initialisation script>"}
//   {"id":2,"page":"/index.html?chat=s1"}         -> {"id":2,"status":200,"type":"text/html",
//                                                     "headers":{"Content-Security-Policy":"..."},
//                                                     "body":"<base64>"}
//   {"id":3,"window":"main","url":"<page address>","message":"{\"cmd\":\"configuration\",\"args\":{}}"}
//                                                 -> {"id":3,"ok":"<JSON text>"} or {"id":3,"error":"<text>"},
//                                                    or {"id":3,"standIn":true} for an allowed call with
//                                                    well-formed arguments that has no handler in this build
//   {"id":4,"link":"velmora://connect?host=..."}  -> {"id":4,"filed":true}: a link handed to the program,
//                                                    filed as the running Viewer files one from its inbox,
//                                                    then "launch-available" (or "microsoft-signin" for a
//                                                    sign-in link) emitted to the main window
//   {"id":5,"window":"main","url":"<page address>","ipc":"next_video","body":"<base64>",
//    "headers":{"content-type":"application/json"}}
//                                                 -> {"id":5,"status":200,"type":"<content type>","body":"<base64>"}:
//                                                    a call of the ipc scheme, answered as the scheme answers
//                                                    it (raw bytes, JSON, or an error text with its status)
//   {"id":6,"window":"main","recording":"/1","headers":{"range":"bytes=0-"}}
//                                                 -> {"id":6,"status":206,"type":"video/webm","headers":{...},
//                                                    "body":"<base64>"}: the recording scheme's answer for
//                                                    the address the page's video element was given
// Lines without an "id" report what the program would have done outside the page:
//   {"event":"browser","url":"..."}   an address opened in the user's web browser
//   {"event":"quit"}                  the program would end
//   {"event":"elevate","program":"…","argument":"…"}
//                                     the program would start itself as administrator
//   {"event":"emit","name":"session-event","payload":{...}}
//                                     an event for the pages: "window" names the one it is for; without
//                                     it, it is for every window's page
//   {"event":"destroy","window":"<label>"}        the program closes that window (its page)
//   {"event":"minimise"|"focus","window":"<label>"}  what the program does to a window
//   {"event":"title","window":"<label>","title":"…"}  the program sets a window's title
//   {"event":"keepAbove","window":"<label>","on":true|false}  a window put above the others or let
//                                     go, once per change (the session box keeps main on top)
//   {"event":"open","window":"<label>","query":"popout=…","title":"…","width":W,"height":H}
//                                     the program creates a window: the harness opens a page for it
//                                     with that label at the app's page and query, and reports it opened
// The harness tells the program about its pages (the windows it shows), answered {"id","done":true}
// or, for a close request, {"id","keptOpen":true|false} (false: the page may close):
//   {"id":6,"opened":"<label>"}   a page for that window is open
//   {"id":7,"closeRequested":"<label>"}   the user asks to close it, as a window's close button does
//   {"id":8,"destroyed":"<label>"}   it closed
//   {"id":13,"dropped":"<label>","paths":["/tmp/a.txt"]}   files dropped on that window: the window's
//                                 page hears of the drop ("files-dropped") as the program tells it
// A window the program creates is reported, and the harness opens a further page with its label:
//   {"event":"open","window":"<label>","query":"chat=...","title":"...","focus":true|false}
// The chat commands are the program's own, on a chat hub whose conversations the harness plays
// the session task for, answered {"id","done":true} or {"id","error":"<text>"}:
//   {"id":9,"conversation":"<session id>","peer":"Client"}   a session's conversation opens
//   {"id":10,"peerSays":"<session id>","text":"..."}         the PC's side said something: recorded,
//                                                           and the chat window shown without focus
//   {"id":11,"conversationEnds":"<session id>"}            the session ended
//   {"id":12,"sent":"<session id>"}  -> {"id":12,"texts":[...]}: the technician's texts queued for the
//                                                           PC since the last ask
//
// The file commands are the program's own; their open and save dialogs are the harness's: each
// one shown goes out as {"event":"dialog","kind":"open"|"save","title":"...","proposed":"..."|null}
// and takes the next answer queued by
//   {"id":14,"dialogAnswers":["/tmp/chosen.json",null]}   (null: the user cancelled)
// or, with none queued, answers as a cancelled dialog does.
// The update commands are the program's own (the automatic update's too, which finds no installed
// Viewer here): check_update and download_update fetch what the
// releases the build trusts serve (a development build's override in /etc/velmora adds the
// development server's), the download is checked by the system's publisher check and staged in
// $TMPDIR, and install_update starts the staged setup program as the program does, then reports
// {"event":"quit","code":0}. The crash report commands list and dismiss the reports under HOME.
// In "pellwin" and "host" modes the in-process Host runs as in the program: the desktop side on
// this process's X display, its sessions in the system journal, its trust as the program's.
// Session commands run as in the program: waiting commands and session tasks on its one
// asynchronous runtime, against the server the program is set to; send_shortcut too, while
// capture_keys fails, as no window of the harness has a native handle to grab the keyboard for. A Viewer starts as the program
// does, signed in with the sign-in it saved under HOME unless the technician signed out.
// The program ends when its standard input does.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/app/app_context.hpp"
#include "desktop/app/in_process_host_wiring.hpp"
#include "desktop/commands/automatic_update_commands.hpp"
#include "desktop/commands/chat_commands.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/clipboard_transfer/services.hpp"
#include "desktop/commands/installed_host_commands.hpp"
#include "desktop/commands/keyboard_commands.hpp"
#include "desktop/commands/launch_commands.hpp"
#include "desktop/commands/pellwin_update_commands.hpp"
#include "desktop/commands/permissions.hpp"
#include "desktop/commands/recording_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/session_view_commands.hpp"
#include "desktop/commands/session_window_commands.hpp"
#include "desktop/commands/update_commands.hpp"
#include "desktop/crash_reports/crash_reports.hpp"
#include "desktop/launch/entry.hpp"
#include "desktop/launch/links.hpp"
#include "desktop/launch/sign_in_listener.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "desktop/windows/delayed_tasks.hpp"
#include "desktop/windows/session_box.hpp"
#include "desktop/windows/window_events.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/guarded.hpp"
#include "engine/json/value.hpp"
#include "host/status/pipe/client.hpp"
#include "platform/services/systemd_manager.hpp"

namespace {

using namespace velmora;
using namespace velmora::desktop;
namespace wv = platform::webview;

class Output {
public:
    void line(const json::Value& v) {
        const std::string text = json::to_text(v);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// The dialogs of the harness: the answers it queued, taken in order.
class HarnessDialogs final : public velmora::platform::dialogs::FileDialogs {
public:
    explicit HarnessDialogs(Output& out) : out_(out) {}

    void queue(std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    void show(velmora::platform::dialogs::DialogRequest request, velmora::platform::dialogs::DialogDone done) override {
        using Kind = velmora::platform::dialogs::DialogRequest::Kind;
        out_.line(json::object({{"event", "dialog"},
                                {"kind", request.kind == Kind::save_file ? "save" : "open"},
                                {"title", request.title},
                                {"proposed", request.proposed_name ? json::Value(*request.proposed_name) : json::Value()}}));
        std::optional<std::string> answer;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(answer));
    }

private:
    Output& out_;
    std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
};

// The program's windows are the harness's pages: what the window code does to them goes out as
// lines, and the windows it knows are the pages the harness reported open. The window thread is
// one strand of the task pool.
class PageWindows final : public WindowActions {
public:
    PageWindows(Output& out, boost::asio::thread_pool& tasks)
        : out_(out), window_thread_(boost::asio::make_strand(tasks)), delayed_(tasks) {}

    void emit(const std::string& label, const std::string& event, const json::Value& payload) override {
        out_.line(json::object({{"event", "emit"}, {"window", label}, {"name", event}, {"payload", payload}}));
    }
    void emit_all(const std::string& event, const json::Value& payload) override {
        out_.line(json::object({{"event", "emit"}, {"name", event}, {"payload", payload}}));
    }
    void destroy(const std::string& label) override { report("destroy", label); }
    void minimise(const std::string& label) override { report("minimise", label); }
    void focus(const std::string& label) override { report("focus", label); }
    void exit(int code) override { out_.line(json::object({{"event", "quit"}, {"code", code}})); }
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        delayed_.after(delay, std::move(task));
    }
    void on_window_thread(std::function<void()> task) override { boost::asio::post(window_thread_, std::move(task)); }
    std::vector<std::string> window_labels() override {
        auto open = open_.lock();
        return {open->begin(), open->end()};
    }
    // The harness does not say which page has the focus; the main window counts as having it.
    bool has_focus(const std::string& label) override { return label == "main"; }

    // A window the program creates is a further page of the harness, which opens it with the
    // window's label and query; the window counts as there from now on, as a shell's does.
    bool has_window(const std::string& label) override { return open_.lock()->contains(label); }
    velmora::Status open_window(const std::string& label, const std::string& query, const std::string& title,
                                popout::LogicalSize size, popout::LogicalSize, bool focus) override {
        if (!open_.lock()->insert(label).second) return velmora::fail("A window labelled " + label + " is already open");
        out_.line(json::object({{"event", "open"}, {"window", label}, {"query", query}, {"title", title},
                                {"width", size.width}, {"height", size.height}, {"focus", focus}}));
        return {};
    }
    // The harness's pages have no place or size on a screen: reads answer nothing, changes do nothing.
    std::vector<MonitorInfo> monitors() override { return {}; }
    std::optional<MonitorInfo> current_monitor(const std::string&) override { return std::nullopt; }
    std::optional<Position> outer_position(const std::string&) override { return std::nullopt; }
    std::optional<std::pair<int, int>> outer_size(const std::string&) override { return std::nullopt; }
    std::optional<std::pair<int, int>> inner_size(const std::string&) override { return std::nullopt; }
    std::optional<bool> minimised(const std::string&) override { return std::nullopt; }
    std::optional<bool> visible(const std::string&) override { return std::nullopt; }
    void set_position(const std::string&, Position) override {}
    void set_size(const std::string&, int, int) override {}
    void set_logical_size(const std::string&, int, int) override {}
    void set_min_size(const std::string&, int, int) override {}
    void maximise(const std::string&) override {}
    void unminimise(const std::string&) override {}
    void show(const std::string&) override {}
    void show_topmost(const std::string& label) override { set_keep_above(label, true); }
    void set_title(const std::string& label, const std::string& title) override {
        out_.line(json::object({{"event", "title"}, {"window", label}, {"title", title}}));
    }
    void set_decorated(const std::string&, bool) override {}
    void set_resizable(const std::string&, bool) override {}
    // The harness takes a minimise as a line to report, as a desktop with a taskbar would.
    bool shows_minimised_windows() override { return true; }
    void set_keep_above(const std::string& label, bool on) override {
        {
            auto above = above_.lock();
            auto [it, added] = above->try_emplace(label, on);
            if (!added && it->second == on) return;
            it->second = on;
        }
        out_.line(json::object({{"event", "keepAbove"}, {"window", label}, {"on", on}}));
    }

    void opened(const std::string& label) { open_.lock()->insert(label); }
    void closed(const std::string& label) { open_.lock()->erase(label); }
    void stop() { delayed_.stop(); }

private:
    void report(std::string_view what, const std::string& label) {
        out_.line(json::object({{"event", std::string(what)}, {"window", label}}));
    }

    Output& out_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> window_thread_;
    DelayedTasks delayed_;
    Guarded<std::set<std::string>> open_;
    Guarded<std::map<std::string, bool>> above_;
};

json::Value answer(const json::Value& id, std::string_view key, json::Value value) {
    json::Value out = json::Object{};
    out["id"] = id;
    out[key] = std::move(value);
    return out;
}

const std::string* text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

constexpr std::string_view kUsage =
    "usage: velmora-web-bridge --front-end DIR --app-address URL [--mode viewer|pellwin|host|installed-host]\n"
    "The desktop program's side of its pages for a browser test: it serves the built front-end DIR as\n"
    "the program does and answers the pages' command calls relayed to it, in the launch mode MODE.\n";

// A refusal: what was wrong, then the usage, on standard error.
int usage(std::string_view why) {
    std::fprintf(stderr, "velmora-web-bridge: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

// The modes a browser can stand in for.
std::optional<runtime::LaunchMode> mode_named(std::string_view name) {
    for (auto mode : {runtime::LaunchMode::viewer, runtime::LaunchMode::pellwin, runtime::LaunchMode::host,
                      runtime::LaunchMode::installed_host}) {
        if (runtime::launch_mode_name(mode) == name) return mode;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string folder, app_address;
    runtime::LaunchMode mode = runtime::LaunchMode::viewer;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if (flag != "--front-end" && flag != "--app-address" && flag != "--mode")
            return usage("unknown option " + std::string(flag));
        if (i + 1 >= argc) return usage(std::string(flag) + " needs a value");
        if (flag == "--front-end") folder = argv[++i];
        else if (flag == "--app-address") app_address = argv[++i];
        else {
            auto named = mode_named(argv[++i]);
            if (!named) return usage("no launch mode " + std::string(argv[i]));
            mode = *named;
        }
    }
    if (folder.empty() || app_address.empty()) return usage("--front-end and --app-address are required");
    const auto app_origin = wv::origin_of(app_address);
    if (!app_origin) return usage("no origin in " + app_address);

    auto table = assets::AssetTable::from_folder(folder);
    if (!table) {
        std::fprintf(stderr, "velmora-web-bridge: %s\n", table.error().message().c_str());
        return 1;
    }
    AppOptions options;
    options.assets = std::move(*table);

    Output out;
    runtime::Runtime rt;
    platform::FileKeyStore keys;
    // A Viewer starts as the program's set-up starts it: with the sign-in it saved, unless it signed out.
    if (mode == runtime::LaunchMode::viewer) runtime::start_with_saved_sign_in(rt, keys);
    session_box::BoxState box;
    ShellServices services;
    services.runtime = &rt;
    services.mode = mode;
    services.open_browser = [&out](const std::string& url) -> Status {
        out.line(json::object({{"event", "browser"}, {"url", url}}));
        return {};
    };
    services.api = runtime::https_transport();
    services.quit = [&out] { out.line(json::object({{"event", "quit"}})); };
    services.session_box_open = &box.open;
    services.session_box_compact = &box.compact;
    services.keys = &keys;
    // This PC's clipboard is the bridge's X display's, as the program's is its own display's.
    services.clipboard = clipboard_transfer::desktop_clipboard();

    boost::asio::thread_pool tasks(2);
    // Before the dispatcher, which runs waiting commands on it.
    runtime::RuntimeThread async_runtime;
    Dispatcher dispatcher([&tasks](std::function<void()> task) { boost::asio::post(tasks, std::move(task)); },
                          async_runtime.executor());
    install_shell_commands(dispatcher, services);
    // The program's crash reports, in the mode's folder under the harness's home.
    crash_reports::install_commands(dispatcher, mode, keys);
    runtime::SessionServices sessions;
    sessions.runtime = &rt;
    sessions.blocking = [&tasks](std::function<void()> task) { boost::asio::post(tasks, std::move(task)); };
    sessions.api = services.api;
    PageWindows windows(out, tasks);
    // The main window turns into the session box as in the program; the harness hears of its
    // title and of its staying on top.
    services.reshape_session_box = [&](bool compact) { session_box::reshape(windows, box, compact); };
    services.compact_main_window = [&] { return session_box::compact_main_window(windows, box); };
    services.restore_main_window = [&](const runtime::SavedWindowState& saved) {
        session_box::restore_main_window(windows, box, saved);
    };
    install_session_box_commands(dispatcher, windows, box);
    // A Microsoft sign-in's result, as the program hands it to its main window.
    auto emit_sign_in = [&windows](const launch::SignInLink& link) {
        auto payload = json::read<json::Value>(launch::sign_in_link_json(link));
        windows.emit("main", "microsoft-signin", payload ? *payload : json::Value());
    };
    // The program's own loopback listener for the browser's hand-back.
    launch::SignInListener sign_in_listener;
    services.start_sign_in_listener = [&](const std::string& server, const std::string& login) {
        return sign_in_listener.start(server, login, emit_sign_in);
    };
    ClosingWindows closing;
    DroppedFiles dropped;
    services.offer_command = session_command_offer(rt);
    WindowEventContext window_events{WindowServices{rt, closing, windows, services.offer_command}, dropped, mode};
    sessions.emit_all = [&windows](const std::string& event, const json::Value& payload) {
        windows.emit_all(event, payload);
    };
    sessions.close_windows = [&window_events](const std::string& id) {
        popout::close_session_windows(window_events.services, id);
    };
    sessions.show_chat = desktop::chat::chat_window_opener(windows);
    // The installed Host's status pipe, found and checked as the program finds and checks it.
    platform::SystemdServiceManager host_service_manager;
    const auto status_pipe = [&host_service_manager] { return status::program_client_setup(&host_service_manager); };
    const desktop::chat::ChatServices chat_services{mode, sessions.hub, status_pipe};
    install_chat_commands(dispatcher, chat_services, windows);
    // The installed Host's window shows the session bar once per login session, as the program does.
    if (mode == runtime::LaunchMode::installed_host) {
        services.session_bar_lock = [] { return launch::hold_session_bar_lock(status::embedded_status()); };
    }
    const auto dialogs = std::make_shared<HarnessDialogs>(out);
    InstalledHostServices installed_host;
    installed_host.runtime = &rt;
    installed_host.dialogs = dialogs;
    installed_host.launch_mode = [mode] { return mode; };
    installed_host.status_pipe = status_pipe;
    installed_host.own_program = running_program;
    installed_host.start_elevated = [&out](const std::filesystem::path& program, std::string_view argument) -> Status {
        out.line(json::object({{"event", "elevate"}, {"program", program.string()}, {"argument", std::string(argument)}}));
        return {};
    };
    installed_host.exit = [&out](int code) { out.line(json::object({{"event", "quit"}, {"code", code}})); };
    installed_host.api = services.api;
    installed_host.blocking = sessions.blocking;
    install_installed_host_commands(dispatcher, installed_host);
    // The conversations the harness opened, with the technician's texts still queued for the PC.
    std::map<std::string, velmora::chat::Outgoing> conversations;
    // The recorder of the sessions: its folder is under the harness's home.
    const RecordingServices recording = program_recording_services(rt, sessions.api, sessions.recordings);
    // The session commands are the program's own, against the server the program is set to.
    install_session_commands(dispatcher, sessions);
    install_recording_commands(dispatcher, recording);
    install_redemption_commands(dispatcher, sessions);
    install_session_view_commands(dispatcher, services);
    KeyboardCommandServices keyboard;
    keyboard.runtime = &rt;
    install_keyboard_commands(dispatcher, keyboard);
    // Pop-out and screen windows open as further pages of the harness.
    install_session_window_commands(dispatcher, window_events.services);
    // The remote file commands, with the harness's dialogs; files also go by a drop on a page.
    FileCommandServices files;
    files.dialogs = dialogs;
    files.transfers = transfers::TransferServices{&rt, sessions.blocking, sessions.emit_all, transfers::local_folders()};
    files.dropped = &dropped;
    install_file_commands(dispatcher, files);
    // The in-process Host of run-once support and of a standalone Host, as the program runs it on
    // this process's display, with its journal, power requests and side tasks.
    InProcessHostWiring in_process_host(InProcessHostInputs{&rt, mode, &windows, &box, async_runtime.executor(),
                                                            services.api, sessions.blocking, &keys, sessions.hub});
    in_process_host.install(dispatcher);
    // The update commands as the program wires them: the releases its development build trusts
    // (the override in /etc/velmora), the system's publisher check, the temporary folder. The
    // program's end is a line, and the product is the one of the mode the bridge runs in.
    UpdateCommandServices update_commands;
    wire_update_services(update_commands, rt, sessions.blocking, sessions.emit_all,
                         [&out](int code) { out.line(json::object({{"event", "quit"}, {"code", code}})); });
    update_commands.services.launch_mode = [mode] { return mode; };
    update_commands.services.product = [mode] { return updates::update_product(updates::kPackageKindMarker, mode); };
    install_update_commands(dispatcher, update_commands);
    // The automatic update's commands as the program has them: this machine's update task and record.
    install_automatic_update_commands(
        dispatcher, program_automatic_update_services(
                        rt, sessions.blocking,
                        [&windows](const std::string& event, const std::string& payload_json) {
                            auto payload = json::read<json::Value>(payload_json);
                            windows.emit_all(event, payload ? *payload : json::Value());
                        },
                        [&out](int code) { out.line(json::object({{"event", "quit"}, {"code", code}})); }));
    // The run-once support package commands as the program wires them, in the bridge's mode.
    updates::PackageServices package_commands = program_package_services(sessions.blocking);
    package_commands.launch_mode = [mode] { return mode; };
    install_pellwin_update_commands(dispatcher, package_commands);
    // A page's window event, handled on the window thread as the program handles its windows'.
    auto window_event = [&](const json::Value& id, const std::string& label, wv::WindowEvent event) {
        windows.on_window_thread([&, id, label, event = std::move(event)] {
            const wv::WindowEvent::Kind kind = event.kind;
            const bool kept = handle_window_event(window_events, label, event);
            if (kind == wv::WindowEvent::Kind::close_requested) out.line(answer(id, "keptOpen", kept));
            else out.line(answer(id, "done", true));
        });
    };

    for (std::string text; std::getline(std::cin, text);) {
        auto request = json::read<json::Value>(text);
        const json::Value* id = request ? request->find("id") : nullptr;
        if (id == nullptr) {
            std::fprintf(stderr, "velmora-web-bridge: a request line without an id\n");
            continue;
        }
        if (request->find("init") != nullptr) {
            out.line(answer(*id, "script", init_script()));
        } else if (const std::string* path = text_member(*request, "page")) {
            const wv::SchemeResponse page = page_response(options, *path);
            json::Value reply = answer(*id, "status", page.status);
            reply["type"] = page.content_type;
            reply["headers"] = json::Object{};
            for (const auto& [name, value] : page.headers) reply["headers"][name] = value;
            reply["body"] = base64::encode(page.body);
            out.line(reply);
        } else if (const std::string* played = text_member(*request, "recording")) {
            wv::SchemeRequest req;
            const std::string* window = text_member(*request, "window");
            req.window = window != nullptr ? *window : "";
            req.path = *played;
            req.method = "GET";
            if (const json::Value* headers = request->find("headers"); headers != nullptr && headers->as_object()) {
                for (const auto& [name, value] : *headers->as_object())
                    if (value.as_string() != nullptr) req.headers[name] = *value.as_string();
            }
            // As the program's scheme: only the main window's page plays recordings.
            const wv::SchemeResponse r = req.window == "main" ? desktop::recordings::serve_recording(*recording.player, req, kAppOrigin)
                                                             : wv::SchemeResponse{403, "text/plain", {}, {}};
            json::Value reply = answer(*id, "status", r.status);
            reply["type"] = r.content_type;
            reply["headers"] = json::Object{};
            for (const auto& [name, value] : r.headers) reply["headers"][name] = value;
            reply["body"] = base64::encode(r.body);
            out.line(reply);
        } else if (const std::string* command = text_member(*request, "ipc")) {
            wv::SchemeRequest req;
            const std::string* window = text_member(*request, "window");
            const std::string* url = text_member(*request, "url");
            const std::string* body = text_member(*request, "body");
            req.window = window != nullptr ? *window : "";
            req.path = "/" + *command;
            req.method = "POST";
            if (body != nullptr) {
                auto bytes = base64::decode(*body);
                if (!bytes) {
                    out.line(answer(*id, "error", "The body is not base64"));
                    continue;
                }
                req.body = std::move(*bytes);
            }
            if (const json::Value* headers = request->find("headers"); headers != nullptr && headers->as_object()) {
                for (const auto& [name, value] : *headers->as_object())
                    if (value.as_string() != nullptr) req.headers[name] = *value.as_string();
            }
            const std::string origin = url != nullptr ? wv::origin_of(*url).value_or("") : "";
            const std::string page_origin = origin == *app_origin ? std::string(kAppOrigin) : origin;
            const json::Value call_id = *id;
            dispatch_ipc_request(dispatcher, std::move(req), page_origin, [&out, call_id](wv::SchemeResponse r) {
                json::Value reply = answer(call_id, "status", r.status);
                reply["type"] = r.content_type;
                reply["body"] = base64::encode(r.body);
                out.line(reply);
            });
        } else if (const json::Value* queued = request->find("dialogAnswers")) {
            if (queued->as_array() == nullptr) {
                out.line(answer(*id, "error", "dialogAnswers is a list of paths and nulls"));
                continue;
            }
            for (const json::Value& a : *queued->as_array()) {
                if (a.as_string() != nullptr) dialogs->queue(*a.as_string());
                else dialogs->queue(std::nullopt);
            }
            out.line(answer(*id, "done", true));
        } else if (const std::string* label = text_member(*request, "opened")) {
            windows.opened(*label);
            out.line(answer(*id, "done", true));
        } else if (const std::string* label = text_member(*request, "closeRequested")) {
            window_event(*id, *label, wv::WindowEvent{wv::WindowEvent::Kind::close_requested, {}, 0, 0});
        } else if (const std::string* label = text_member(*request, "destroyed")) {
            windows.closed(*label);
            window_event(*id, *label, wv::WindowEvent{wv::WindowEvent::Kind::destroyed, {}, 0, 0});
        } else if (const std::string* label = text_member(*request, "dropped")) {
            wv::WindowEvent event{wv::WindowEvent::Kind::files_dropped, {}, 0, 0};
            if (const json::Value* paths = request->find("paths"); paths != nullptr && paths->as_array()) {
                for (const json::Value& path : *paths->as_array())
                    if (path.as_string() != nullptr) event.paths.emplace_back(*path.as_string());
            }
            window_event(*id, *label, std::move(event));
        } else if (const std::string* session = text_member(*request, "conversation")) {
            const std::string* peer = text_member(*request, "peer");
            conversations.insert_or_assign(*session, sessions.hub->open(*session, peer != nullptr ? *peer : "Client"));
            out.line(answer(*id, "done", true));
        } else if (const std::string* session = text_member(*request, "peerSays")) {
            const std::string* said = text_member(*request, "text");
            auto received = sessions.hub->receive(*session, said != nullptr ? *said : "");
            if (received) sessions.show_chat(*session);
            out.line(received ? answer(*id, "done", true) : answer(*id, "error", received.error().message()));
        } else if (const std::string* session = text_member(*request, "conversationEnds")) {
            sessions.hub->close(*session);
            out.line(answer(*id, "done", true));
        } else if (const std::string* session = text_member(*request, "sent")) {
            json::Array texts;
            if (auto it = conversations.find(*session); it != conversations.end()) {
                while (auto text = it->second.try_receive()) texts.emplace_back(std::move(*text));
            }
            out.line(answer(*id, "texts", std::move(texts)));
        } else if (const std::string* link = text_member(*request, "link")) {
            // What the inbox watcher does with a link: filed, then the main window told.
            auto sign_in = launch::file_link(rt, *link);
            out.line(answer(*id, "filed", true));
            if (sign_in) emit_sign_in(*sign_in);
            else windows.emit("main", "launch-available", json::Value());
        } else if (const std::string* message = text_member(*request, "message")) {
            const std::string* window = text_member(*request, "window");
            const std::string* url = text_member(*request, "url");
            wv::ScriptMessage msg;
            msg.window = window != nullptr ? *window : "";
            // The browser shows the app scheme under another address; its pages are the program's own.
            const std::string origin = url != nullptr ? wv::origin_of(*url).value_or("") : "";
            msg.page_origin = origin == *app_origin ? std::string(kAppOrigin) : origin;
            msg.json = *message;
            auto call = read_channel_call(msg, kAppOrigin);
            if (!call) {
                out.line(answer(*id, "error", call.error()));
                continue;
            }
            if (!dispatcher.has_handler(call->command)) {
                // The harness answers this one; its arguments are still read as the dispatcher reads them.
                if (const CommandSpec* spec = find_command(call->command)) {
                    if (auto args = read_args(*spec, call->args); !args) {
                        out.line(answer(*id, "error", args.error()));
                        continue;
                    }
                }
                out.line(answer(*id, "standIn", true));
                continue;
            }
            const json::Value call_id = *id;
            wv::ScriptReply reply{
                [&out, call_id](std::string result) { out.line(answer(call_id, "ok", std::move(result))); },
                [&out, call_id](std::string error) { out.line(answer(call_id, "error", std::move(error))); },
            };
            dispatch_channel_call(dispatcher, std::move(*call), msg.window, std::move(reply));
        } else {
            out.line(answer(*id, "error", "Unknown request"));
        }
    }
    // Session tasks and waiting commands stop before what they use goes.
    windows.stop();
    async_runtime.stop();
    tasks.join();
    return 0;
}
