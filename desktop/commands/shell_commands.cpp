#include "desktop/commands/shell_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>
#include <cstring>

#include "engine/core/secret.hpp"
#include "engine/pc_password/seal.hpp"
#include "engine/session/clock.hpp"
#include "desktop/commands/clipboard_commands.hpp"
#include "desktop/commands/launch_commands.hpp"
#include "desktop/commands/sign_in_commands.hpp"
#include "desktop/runtime/host_requests.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "desktop/commands/session_view_commands.hpp"
#include "desktop/windows/session_windows.hpp"
#include "engine/transport/origin.hpp"
#include "engine/transport/path_segment.hpp"

extern char** environ;

namespace velmora::desktop {
namespace {

constexpr std::string_view kViewerRequired = "Technician Viewer required";

std::string server_text(runtime::Runtime& rt) { return *rt.server_url.lock(); }

Reply opened(const ShellServices& s, const std::string& url) {
    if (!s.open_browser) return Reply::fail("No web browser opener is available");
    if (auto r = s.open_browser(url); !r) return Reply::fail(r.error().message());
    return Reply::ok();
}

// Seals the phrase in the call's arguments and wipes it, whatever the outcome.
Result<std::string> seal(Args& args, std::string_view binding) {
    std::string& phrase = args.text_mut("phrase");
    auto sealed = pc_password::seal_password(args.text("hostKey"), args.text("tenantId"), args.text("hostId"),
                                             binding, std::span<char>(phrase.data(), phrase.size()),
                                             session::unix_now());
    secure_wipe(phrase.data(), phrase.size());
    return sealed;
}

bool id_text(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

// The session a session window serves: a screen window's session, or for any other "session-"
// label everything after the prefix, whatever its form.
std::string window_session(std::string_view window) {
    if (!window.starts_with("session-")) return {};
    if (auto screen = screens::parse_screen_label(window)) return screen->session_id;
    return std::string(window.substr(std::string_view("session-").size()));
}

}  // namespace

bool session_window_may_call(std::string_view window, std::string_view method, std::string_view path) {
    const auto id = transport::path_segment(window_session(window));
    if (!id) return false;
    const std::string prefix = "/v1/remote/sessions/" + *id + "/";
    if (!path.starts_with(prefix)) return false;
    const std::string_view rest = path.substr(prefix.size());
    if (method == "POST") return rest == "summary" || rest == "quality" || rest == "actions";
    if (method == "GET" && rest.starts_with("actions/")) return id_text(rest.substr(8));
    return false;
}

bool is_sign_in_poll(std::string_view path) {
    return path.starts_with("/v1/desktop/login/") && path.ends_with("/poll");
}

json::Value configuration_value(const ShellServices& s) {
    json::Value v = json::Object{};
    v["development"] = false;
    v["mode"] = std::string(runtime::launch_mode_name(s.mode));
    v["server"] = server_text(*s.runtime);
    v["sessionBar"] = s.session_bar_requested;
    v["shareScreen"] = true;
    return v;
}

Status open_in_browser(const std::string& url) {
    std::array<char*, 3> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ); rc != 0) {
        return fail(Error::platform("Could not start the web browser: " + std::string(std::strerror(rc)), rc));
    }
    // The opener returns at once; reap it on a thread of its own so no zombie is left.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

void install_shell_commands(Dispatcher& d, ShellServices& s) {
    install_clipboard_commands(d, s);
    install_sign_in_commands(d, s);
    install_launch_commands(d, s);
    install_session_view_commands(d, s);
    d.set_handler(Command::configuration, [&s](Args&, const std::string&) { return Reply::ok(configuration_value(s)); });

    d.set_handler(Command::set_server, [&s](Args& a, const std::string&) {
        std::string server = a.text("server");
        // A trailing slash does not change the origin; the check sees the text without it.
        while (server.ends_with('/')) server.pop_back();
        if (auto parsed = transport::parse_server_origin(server); !parsed) return Reply::fail(parsed.error().message());
        runtime::Runtime& rt = *s.runtime;
        if (rt.host_cancel.lock()->has_value()) return Reply::fail("Disconnect before changing server");
        if (!rt.session_controls.lock()->empty() || !rt.viewer_sessions.lock()->empty()) {
            return Reply::fail("Disconnect before changing server");
        }
        *rt.server_url.lock() = server;
        if (rt.clear_sign_in() == 2) {
            return Reply::fail(
                "The server was changed. This computer could not remove the saved sign-in, so Velmora may be signed "
                "in again when it next starts.");
        }
        return Reply::ok();
    });

    d.set_handler(Command::consent, [&s](Args& a, const std::string&) {
        std::shared_ptr<runtime::ConsentSlot> slot;
        {
            auto table = s.runtime->pending_consents.lock();
            auto it = table->find(a.text("id"));
            if (it == table->end()) return Reply::fail("Consent request expired");
            slot = it->second.lock();
            table->erase(it);
        }
        if (!slot) return Reply::fail("Consent request expired");
        std::lock_guard lock(slot->mutex);
        slot->permissions = a.number("permissions");
        return Reply::ok();
    });

    d.set_handler(Command::open_website, [&s](Args& a, const std::string&) {
        static constexpr std::string_view kPages[] = {"audit", "devices", "sessions", "settings", "approvals", "downloads"};
        const std::string& page = a.text("page");
        if (std::find(std::begin(kPages), std::end(kPages), page) == std::end(kPages)) return Reply::fail("Unknown page");
        const std::string server = server_text(*s.runtime);
        if (auto parsed = transport::parse_server_origin(server); !parsed) return Reply::fail(parsed.error().message());
        return opened(s, server + "/?page=" + page);
    });

    d.set_handler(Command::open_help, [&s](Args& a, const std::string&) {
        const std::string& page = a.text("page");
        if (page != "windows-pellwin" && page != "mac-pellwin-permissions") return Reply::fail("Unknown help page");
        auto parsed = transport::parse_server_origin(server_text(*s.runtime));
        const std::string origin = parsed ? parsed->origin() : std::string(kProductWebsite);
        const std::string url = origin + "/support/" + page + ".html";
        if (!s.open_browser || !s.open_browser(url)) return Reply::fail("Could not open your browser. The guide is at " + url);
        return Reply::ok();
    });

    d.set_handler(Command::open_approvals,
                  [&s](Args&, const std::string&) { return opened(s, server_text(*s.runtime) + "/?page=approvals"); });

    d.set_handler(Command::open_download, [&s](Args& a, const std::string&) {
        auto url = runtime::download_url(server_text(*s.runtime), a.text("file"));
        if (!url) return Reply::fail(url.error().message());
        return opened(s, *url);
    });

    d.set_handler(Command::open_step_up, [&s](Args& a, const std::string&) {
        const std::string server = server_text(*s.runtime);
        if (auto parsed = transport::parse_server_origin(server); !parsed) return Reply::fail(parsed.error().message());
        if (!runtime::is_step_up_link(server, a.text("url"))) {
            return Reply::fail("This is not the server's link to confirm it is you");
        }
        return opened(s, a.text("url"));
    });

    d.set_handler(Command::identity_key, [&s](Args&, const std::string&) {
        auto key = s.runtime->viewer_public_key();
        if (!key) return Reply::fail(key.error().message());
        return Reply::ok(*key);
    });

    d.set_handler(Command::seal_pc_password, [&s](Args& a, const std::string&) {
        std::string& phrase = a.text_mut("phrase");
        if (s.mode != runtime::LaunchMode::viewer) {
            secure_wipe(phrase.data(), phrase.size());
            return Reply::fail(std::string(kViewerRequired));
        }
        auto key = s.runtime->viewer_public_key();
        if (!key) {
            secure_wipe(phrase.data(), phrase.size());
            return Reply::fail(key.error().message());
        }
        auto sealed = seal(a, *key);
        if (!sealed) return Reply::fail(sealed.error().message());
        return Reply::ok(*sealed);
    });

    d.set_handler(Command::seal_pc_password_for_power, [&s](Args& a, const std::string&) {
        std::string& phrase = a.text_mut("phrase");
        auto wipe_and_fail = [&phrase](std::string text) {
            secure_wipe(phrase.data(), phrase.size());
            return Reply::fail(std::move(text));
        };
        if (s.mode != runtime::LaunchMode::viewer) return wipe_and_fail(std::string(kViewerRequired));
        auto key = pc_password::new_power_request_key();
        if (!key) return wipe_and_fail(key.error().message());
        auto label = pc_password::power_request_label(*key);
        if (!label) return wipe_and_fail(label.error().message());
        auto sealed = seal(a, *label);
        if (!sealed) return Reply::fail(sealed.error().message());
        json::Value v = json::Object{};
        v["sealed"] = *sealed;
        v["requestKey"] = *key;
        return Reply::ok(std::move(v));
    });

    d.set_handler(Command::api_request, [&s](Args& a, const std::string& window) {
        if (!s.api) return Reply::fail(unavailable_text("api_request"));
        const std::string& method = a.text("method");
        const std::string& path = a.text("path");
        if (window != "main" && !session_window_may_call(window, method, path)) {
            return Reply::fail("Use the main Velmora window for this");
        }
        std::optional<json::Value> body;
        if (a.has("body")) body = a.json("body");
        auto r = runtime::call_api(*s.runtime, s.api, method, path, body);
        if (!r) return Reply::fail(r.error().message());
        json::Object* reply = r->as_object();
        const auto token = reply != nullptr ? reply->find("token") : json::Object::iterator{};
        if (is_sign_in_poll(path) && reply != nullptr && token != reply->end() && token->second.is_string()) {
            // The token stays with the program: saved, then made the sign-in; the page sees the rest.
            auto& text = const_cast<std::string&>(*token->second.as_string());
            SecretBytes secret(text);
            secure_wipe(text.data(), text.size());
            reply->erase(token);
            if (s.keys == nullptr) return Reply::fail("Sign-in storage unavailable");
            const std::string server = server_text(*s.runtime);
            if (auto saved = runtime::save_sign_in(*s.runtime, *s.keys, server, secret); !saved) {
                return Reply::fail(saved.error().message());
            }
        }
        return Reply::ok(std::move(*r));
    });

    d.set_handler(Command::keyboard_platform, [](Args&, const std::string&) {
        json::Value v = json::Object{};
        v["macKeyboard"] = false;
        return Reply::ok(std::move(v));
    });

    d.set_handler(Command::quit_app, [&s](Args&, const std::string& window) {
        if (window != "main") return Reply::fail("Use the main Velmora window for this");
        // Every session ends with the program; the sign-in stays saved for the next start.
        runtime::end_all_sessions(*s.runtime);
        if (s.quit) s.quit();
        return Reply::ok();
    });

    d.set_handler(Command::installed_session_bar, [&s](Args& a, const std::string&) {
        if (s.mode != runtime::LaunchMode::installed_host) {
            return Reply::fail("Open the installed Host shortcut to manage this PC");
        }
        std::optional<runtime::SavedWindowState> saved;
        {
            auto state = s.runtime->session_bar_state.lock();
            if (a.boolean("show")) {
                // Another process of this login session shows the bar: this one leaves it be.
                if (!s.session_bar_lock || !s.session_bar_lock()) return Reply::ok(false);
                if (!*state && s.compact_main_window) *state = s.compact_main_window();
                return Reply::ok(true);
            }
            saved = std::exchange(*state, std::nullopt);
        }
        if (s.session_bar_requested) {
            // Started as the session bar: hiding it ends this process.
            runtime::end_all_sessions(*s.runtime);
            if (s.quit) s.quit();
        } else if (saved && s.restore_main_window) {
            s.restore_main_window(*saved);
        }
        return Reply::ok(false);
    });

    d.set_handler(Command::session_box_compact, [&s](Args& a, const std::string&) {
        const bool compact = a.boolean("compact");
        if (s.session_box_open == nullptr || !s.session_box_open->load() || s.session_box_compact->load() == compact) {
            return Reply::ok(false);
        }
        s.session_box_compact->store(compact);
        if (s.reshape_session_box) s.reshape_session_box(compact);
        return Reply::ok(true);
    });
}

}  // namespace velmora::desktop
